#include "support/window_driver.h"

#include "app/image_list.h"
#include "support/loopback_peers.h"

#include <QRadioButton>
#include <QTest>

namespace {

bool showsImage(const QLabel *label, int index)
{
    const QImage shown = label->pixmap().toImage();
    return !shown.isNull() && shown == ImageList().ListImage(index).toImage();
}

} // namespace

WindowDriver::WindowDriver()
{
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
}

void WindowDriver::click(const char *name) const
{
    QAbstractButton *target = button(name);
    const QPoint where = qobject_cast<QRadioButton *>(target) ? QPoint(6, target->height() / 2)
                                                              : target->rect().center();
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, where);
}

bool WindowDriver::lampOn() const
{
    return showsImage(get<QLabel>("PicState"), 2);
}

bool WindowDriver::lampOff() const
{
    return showsImage(get<QLabel>("PicState"), 1);
}

void WindowDriver::aimAtLoopback(quint16 remotePort) const
{
    setField("TxtIP", QStringLiteral("127.0.0.1"));
    setField("TxtRemotePort", QString::number(remotePort));
}

bool WindowDriver::connectTo(TcpPeer &peer) const
{
    aimAtLoopback(peer.port());
    click("CmdStart");
    return QTest::qWaitFor([&] { return peer.hasClient() && lampOn(); }, 5000);
}

bool WindowDriver::openUdp(quint16 localPort, quint16 remotePort) const
{
    if (!button("OptUDP")->isChecked())
        click("OptUDP");
    aimAtLoopback(remotePort);
    setField("TxtLocalPort", QString::number(localPort));
    click("CmdStart");
    return lampOn();
}
