// Where the keyboard focus starts and the way Tab and Shift+Tab walk the window, pressed as a
// user presses them, with the mode options in each state the connection control leaves them.

#include "app/application.h"
#include "support/loopback_peers.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QStringList tabOrder = {
    u"TxtSendNum"_s,    u"TxtSendInfo"_s, u"TxtRecvInfo"_s,  u"TxtIP"_s,
    u"TxtRemotePort"_s, u"OptUDP"_s,      u"OptTCP"_s,       u"CmdStart"_s,
    u"CmdSend"_s,       u"PicState"_s,    u"TxtLocalPort"_s,
};

QString focusName()
{
    const QWidget *focus = QApplication::focusWidget();
    return focus ? focus->objectName() : u"<nothing>"_s;
}

// The names met from the focus on, pressing the key once per control, until the focus is back
// where it started (or after twice the controls there are, if it never comes back).
QStringList walk(bool backwards)
{
    const QString start = focusName();
    QStringList seen{start};
    for (int i = 0; i < 2 * tabOrder.size(); ++i) {
        QWidget *focus = QApplication::focusWidget();
        if (!focus)
            break;
        QTest::keyClick(focus, Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
        if (focusName() == start)
            break;
        seen << focusName();
    }
    return seen;
}

QStringList reversedFromStart(QStringList order)
{
    std::reverse(order.begin() + 1, order.end());
    return order;
}

} // namespace

class TstFocus : public QObject
{
    Q_OBJECT

public:
    enum Modes { AtStart, UdpChosen, TcpLinkUp, UdpLinkUp, UdpFocusedLast };
    Q_ENUM(Modes)

private slots:
    void initTestCase() { setUpApplication(*qApp); }
    void initialFocus();
    void tabOrder_data();
    void tabOrder();
    void tabInsideTheBoxesTypesNothing();
};

void TstFocus::initialFocus()
{
    FrmMain window;
    QCOMPARE(window.focusWidget(), window.findChild<QWidget *>(u"TxtSendNum"_s));
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QCOMPARE(focusName(), u"TxtSendNum"_s);
}

void TstFocus::tabOrder_data()
{
    QTest::addColumn<Modes>("modes");
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<QStringList>("expected");

    QStringList withoutUdp = ::tabOrder, withoutTcp = ::tabOrder;
    withoutUdp.removeOne(u"OptUDP"_s);
    withoutTcp.removeOne(u"OptTCP"_s);

    QTest::newRow("at start") << AtStart << false << ::tabOrder;
    QTest::newRow("at start, backwards") << AtStart << true << reversedFromStart(::tabOrder);
    // Qt lets Tab reach only the option that last had the focus; both stay in the order.
    QTest::newRow("UDP chosen by a click") << UdpChosen << false << ::tabOrder;
    QTest::newRow("UDP focused by the arrow key") << UdpFocusedLast << false << ::tabOrder;
    QTest::newRow("UDP focused, backwards")
        << UdpFocusedLast << true << reversedFromStart(::tabOrder);
    QTest::newRow("TCP link up: UDP disabled") << TcpLinkUp << false << withoutUdp;
    QTest::newRow("UDP link up: TCP disabled") << UdpLinkUp << false << withoutTcp;
    QTest::newRow("UDP link up, backwards") << UdpLinkUp << true << reversedFromStart(withoutTcp);
}

void TstFocus::tabOrder()
{
    QFETCH(Modes, modes);
    QFETCH(bool, backwards);
    QFETCH(QStringList, expected);

    WindowDriver driver;
    TcpPeer module;
    QVERIFY(QTest::qWaitForWindowActive(&driver.window));
    switch (modes) {
    case AtStart:
        break;
    case UdpChosen:
        driver.click("OptUDP");
        QVERIFY(driver.button("OptUDP")->isChecked());
        break;
    case UdpFocusedLast:
        // Arrow keys move within the group and leave the last option focused.
        driver.button("OptTCP")->setFocus(Qt::TabFocusReason);
        QTest::keyClick(driver.button("OptTCP"), Qt::Key_Right);
        QCOMPARE(focusName(), u"OptUDP"_s);
        break;
    case TcpLinkUp:
        QVERIFY(driver.connectTo(module));
        QVERIFY(!driver.button("OptUDP")->isEnabled());
        break;
    case UdpLinkUp:
        QVERIFY(driver.openUdp(freeUdpPort(), freeUdpPort()));
        QVERIFY(!driver.button("OptTCP")->isEnabled());
        break;
    }
    driver.field("TxtSendNum")->setFocus(Qt::MouseFocusReason);
    QCOMPARE(focusName(), u"TxtSendNum"_s);

    QCOMPARE(walk(backwards).join(u" > "_s), expected.join(u" > "_s));
    QCOMPARE(focusName(), u"TxtSendNum"_s);
}

// The multi-line boxes take no tab characters: Tab moves on and leaves the text as it was.
void TstFocus::tabInsideTheBoxesTypesNothing()
{
    WindowDriver driver;
    for (const char *name : {"TxtSendInfo", "TxtRecvInfo"}) {
        TextBox *box = driver.box(name);
        box->setFocus(Qt::MouseFocusReason);
        const QString before = box->text();
        QTest::keyClick(box, Qt::Key_Tab);
        QVERIFY2(!box->hasFocus(), name);
        QCOMPARE(box->text(), before);
    }
}

QTEST_MAIN(TstFocus)
#include "tst_focus.moc"
