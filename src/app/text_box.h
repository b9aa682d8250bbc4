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
    // The text becomes text() + line + CR LF, at a cost that does not grow with the text.
    void appendLine(const QString &line);
    // The caret at the end of the text, nothing selected, the last line in view.
    void moveCaretToEnd();

signals:
    // After every edit, however made; once per edit.
    void Change();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    static QString toDocumentText(QString text);
};
