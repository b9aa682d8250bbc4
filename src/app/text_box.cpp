#include "app/text_box.h"

#include <QKeyEvent>
#include <QTextDocument>

using namespace Qt::StringLiterals;

TextBox::TextBox(QWidget *parent) : QPlainTextEdit(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, &TextBox::Change);
}

QString TextBox::rawText() const
{
    // toRawText, unlike toPlainText, leaves no-break spaces as they are.
    return document()->toRawText();
}

QString TextBox::text() const
{
    const QString raw = rawText();
    QString result;
    result.reserve(raw.size() + document()->blockCount());
    for (const QChar c : raw) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            result += u"\r\n"_s;
        else
            result += c;
    }
    return result;
}

void TextBox::setText(const QString &text)
{
    setPlainText(toDocumentText(text));
}

// Enter with a modifier would put a line separator inside a paragraph; make every Enter the
// same plain line break.
void TextBox::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() != Qt::NoModifier && !isReadOnly()) {
        textCursor().insertText(u"\n"_s);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QString TextBox::toDocumentText(QString text)
{
    // CR LF goes first: replacing the CR alone first would turn one CR LF into two line breaks.
    text.replace(u"\r\n"_s, u"\n"_s);
    text.replace(u'\r', u'\n');
    return text;
}
