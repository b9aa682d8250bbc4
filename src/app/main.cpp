#include "app/application.h"
#include "app/frm_main.h"

#include <QApplication>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    setUpApplication(app);
    // The desktop entry the window belongs to, so the desktop shows the entry's name and icon.
    QApplication::setDesktopFileName(u"vk37-embed"_s);
    FrmMain window;
    window.show();
    // Take the keyboard at once, so typing goes to TxtSendNum even on a desktop that does not
    // activate new windows by itself.
    window.activateWindow();
    return app.exec();
}
