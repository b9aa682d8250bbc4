#pragma once

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

class LongClusters;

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
    // The text becomes text() + line + CR LF, at a cost that grows with the line alone: not
    // with the text before it, and linearly with the line whatever it holds. The scroll bar
    // and the page follow when the event loop next has its turn (at most some sixty times a
    // second), once for all the lines that came meanwhile.
    void appendLine(const QString &line);
    // The caret at the end of the text, nothing selected, at once; the last line comes into
    // view when the event loop next has its turn.
    void moveCaretToEnd();

    // Once appendLine takes the text past either bound (code units as text() counts them, or
    // lines), it drops the oldest whole lines down to three quarters of both, never any part
    // of the line just appended, even one holding line breaks. Zero: no bound, as at the start.
    void setAppendBounds(qsizetype codeUnits, qsizetype lines);

signals:
    // After every edit, however made; once per edit.
    void Change();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Copies and drags carry the exact text, pastes keep long clusters out of the layout.
    QMimeData *createMimeDataFromSelection() const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    static QString toDocumentText(QString text);
    void breakAnywhereIfNeeded(const QString &line);
    void dropOldestLines(qsizetype appendedFrom);
    void scheduleCatchUp();
    void catchUp();

    // The text of clusters too long to lay out, with the document's stand-ins for it.
    LongClusters *m_longClusters;
    qsizetype m_boundCodeUnits = 0;
    qsizetype m_boundLines = 0;
    QTimer m_catchUp;
    QElapsedTimer m_lastCatchUp;
    bool m_caretToShow = false;
};
