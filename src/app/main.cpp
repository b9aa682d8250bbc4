#include "app/application.h"
#include "app/frm_main.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    setUpApplication(app);
    FrmMain window;
    window.show();
    return app.exec();
}
