#pragma once

class QApplication;

// Look and feel shared by the program and its tests: the classic Windows style, and fonts
// that draw Chinese with Simplified Chinese glyphs whatever the locale.
void setUpApplication(QApplication &app);
