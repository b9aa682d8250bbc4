#pragma once

class QApplication;
class QLocale;

// Look and feel shared by the program and its tests: the classic Windows style, fonts that draw
// Chinese with Simplified Chinese glyphs whatever the locale, and Qt's own strings (the text
// boxes' context menus, the notice's button) in the language of the desktop's locale. With
// glibc, large blocks of memory go back to the system when freed.
void setUpApplication(QApplication &app);

// Qt's own strings in the language of `locale`, from Qt's translations where they are
// installed, in place of those loaded before; without a translation Qt's English stays. True
// when a translation was loaded.
bool loadQtTranslations(QApplication &app, const QLocale &locale);
