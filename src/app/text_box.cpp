#include "app/text_box.h"

#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TextBox::TextBox(QWidget *parent) : QPlainTextEdit(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, &TextBox::Change);
}

QString TextBox::text() const
{
    QString raw = document()->toRawText();
    QString result;
    result.reserve(raw.size() + document()->blockCount());
    for (const QChar c : raw) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            result += QStringLiteral("\r\n");
        else
            result += c;
    }
    return result;
}

void TextBox::setText(const QString &text)
{
    setPlainText(toDocumentText(text));
}

void TextBox::appendLine(const QString &line)
{
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.insertText(toDocumentText(line + QStringLiteral("\r\n")));
}

void TextBox::moveCaretToEnd()
{
    QTextCursor caret = textCursor();
    caret.movePosition(QTextCursor::End);
    setTextCursor(caret);
    ensureCursorVisible();
}

// Enter with a modifier would put a line separator inside a paragraph; make every Enter the
// same plain line break.
void TextBox::keyPressEvent(QKeyEvent *event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() != Qt::NoModifier && !isReadOnly()) {
        textCursor().insertText(QStringLiteral("\n"));
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QString TextBox::toDocumentText(QString text)
{
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}
