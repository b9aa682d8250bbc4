#include "app/notice.h"

#include "app/texts.h"
#include "protocol_qt/protocol_qt.h"

#include <QMessageBox>

void showNotice(QWidget *parent, const QString &text)
{
    QMessageBox box(parent);
    box.setWindowTitle(protocol::qt::fromText(texts::ApplicationTitle));
    box.setIcon(QMessageBox::NoIcon);
    box.setTextFormat(Qt::PlainText); // what the module or the user wrote is never markup
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}
