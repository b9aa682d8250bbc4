#include "app/application.h"
#include "app/frm_main.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    setUpApplication(app);
    FrmMain window;
    window.show();
    // Take the keyboard at once, so typing goes to TxtSendNum even on a desktop that does not
    // activate new windows by itself.
    window.activateWindow();
    return app.exec();
}
