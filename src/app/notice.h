#pragma once

class QString;
class QWidget;

// The program's one message box: modal over `parent`, the text as plain text, one OK button,
// no icon, titled with the application title. Returns once the user has pressed OK.
void showNotice(QWidget *parent, const QString &text);
