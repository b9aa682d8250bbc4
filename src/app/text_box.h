#pragma once

#include <QPlainTextEdit>

// A multi-line text box whose text reads with CR LF line breaks, each counting two code units,
// as the module and the program's users expect; the document itself keeps Qt's paragraphs.
class TextBox : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit TextBox(QWidget *parent = nullptr);

    // The whole text, every line break as CR LF; no-break spaces and the like kept as typed.
    QString text() const;
    // Shows CR LF, a lone CR and a lone LF each as one line break.
    void setText(const QString &text);

signals:
    // After every edit, however made; once per edit.
    void Change();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // The document's text, Qt's paragraph separators and all, before CR LF is put in.
    virtual QString rawText() const;

    // `text` with CR LF, a lone CR and a lone LF each as the document's one line break.
    static QString toDocumentText(QString text);
};
