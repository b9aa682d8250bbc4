// The window as it stands at start: every control in its place with its text, the colours on
// screen, the window's caption, size and title-bar buttons, resizing, the names a screen reader
// speaks, and the notice's looks.

#include "app/application.h"
#include "support/loopback_peers.h"
#include "support/pixels.h"
#include "support/window_driver.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTest>
#include <QTextLayout>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// What the control shows as its caption or text.
QString shownText(const QWidget *control)
{
    if (auto *box = qobject_cast<const QGroupBox *>(control))
        return box->title();
    if (auto *label = qobject_cast<const QLabel *>(control))
        return label->text();
    if (auto *field = qobject_cast<const QLineEdit *>(control))
        return field->text();
    if (auto *box = qobject_cast<const TextBox *>(control))
        return box->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(control))
        return button->text();
    return u"<no text>"_s;
}

// The window's own controls, leaving out the parts Qt builds inside them (scroll bars,
// viewports), whose names start with "qt_" or are empty.
QStringList controlNames(const QWidget &window)
{
    QStringList names;
    for (const QWidget *child : window.findChildren<QWidget *>()) {
        const QString name = child->objectName();
        if (!name.isEmpty() && !name.startsWith(u"qt_"_s))
            names << name;
    }
    names.sort();
    return names;
}

QString accessibleName(QWidget *control)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(control);
    return face ? face->text(QAccessible::Name) : u"<not accessible>"_s;
}

// The font that draws each part of `text` with the application's font.
QStringList familiesDrawing(const QString &text)
{
    QTextLayout layout(text, QApplication::font());
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    QStringList families;
    for (const QGlyphRun &run : layout.glyphRuns())
        families << run.rawFont().familyName();
    return families;
}

const QStringList allControls = {
    u"FrameNetSet"_s, u"FrameMode"_s,   u"OptTCP"_s,        u"OptUDP"_s,      u"Label4"_s,
    u"TxtIP"_s,       u"Label6"_s,      u"TxtRemotePort"_s, u"Label7"_s,      u"TxtLocalPort"_s,
    u"PicState"_s,    u"CmdStart"_s,    u"FrameSend"_s,     u"Label1"_s,      u"TxtSendNum"_s,
    u"Label2"_s,      u"Label5"_s,      u"Label3"_s,        u"TxtSendInfo"_s, u"CmdSend"_s,
    u"FrameRecv"_s,   u"TxtRecvInfo"_s,
};

} // namespace

class TstLayout : public QObject
{
    Q_OBJECT

private slots:
    // As on an English desktop, where Qt's own strings stay in English.
    void initTestCase()
    {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        setUpApplication(*qApp);
    }

    void controls_data();
    void controls();
    void noOtherControls();
    void startState();
    void textBoxesTakeAnyLength();
    void logTextIsPureBlue();
    void counterIsRedCentredAndSunken();
    void window();
    void resizingMovesNothing();
    void accessibleNames_data();
    void accessibleNames();
    void lampNameFollowsTheLink();
    void noticeLooks();
    void chineseUsesSimplifiedGlyphs();
    void closingWithTheLinkUp_data();
    void closingWithTheLinkUp();
};

void TstLayout::controls_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    const auto row = [](const char *name, const char *className, const char *parent, QRect rect,
                        const QString &text) {
        QTest::newRow(name) << QString::fromLatin1(className) << QString::fromLatin1(parent) << rect
                            << text;
    };
    // Twips / 15; a frame's children count from the frame's outer top-left corner.
    row("FrameNetSet", "QGroupBox", "FrmMain", {16, 16, 201, 177}, u"网络设置"_s);
    row("FrameMode", "QGroupBox", "FrameNetSet", {16, 16, 169, 41}, QString());
    row("OptTCP", "OptionButton", "FrameMode", {16, 16, 73, 17}, u"TCP"_s);
    row("OptUDP", "OptionButton", "FrameMode", {88, 16, 65, 17}, u"UDP"_s);
    row("Label4", "QLabel", "FrameNetSet", {16, 65, 41, 17}, u"IP地址:"_s);
    row("TxtIP", "QLineEdit", "FrameNetSet", {80, 64, 105, 19}, u"192.168.1.24"_s);
    row("Label6", "QLabel", "FrameNetSet", {16, 89, 65, 17}, u"远程端口:"_s);
    row("TxtRemotePort", "QLineEdit", "FrameNetSet", {80, 88, 105, 19}, u"1234"_s);
    row("Label7", "QLabel", "FrameNetSet", {16, 113, 65, 17}, u"本地端口:"_s);
    row("TxtLocalPort", "QLineEdit", "FrameNetSet", {80, 112, 105, 19}, u"1000"_s);
    row("PicState", "PictureBox", "FrameNetSet", {40, 148, 17, 17}, QString());
    row("CmdStart", "QPushButton", "FrameNetSet", {80, 144, 81, 25}, u"连接网络"_s);
    row("FrameSend", "QGroupBox", "FrmMain", {16, 200, 201, 201}, u"发送短信"_s);
    row("Label1", "QLabel", "FrameSend", {16, 24, 65, 17}, u"对方号码:"_s);
    row("TxtSendNum", "QLineEdit", "FrameSend", {88, 23, 97, 19}, u"13912345678"_s);
    row("Label2", "QLabel", "FrameSend", {16, 48, 65, 17}, u"短信内容:"_s);
    row("Label5", "QLabel", "FrameSend", {120, 50, 33, 17}, u"字数"_s);
    row("Label3", "QLabel", "FrameSend", {152, 48, 33, 17}, u"2"_s);
    row("TxtSendInfo", "TextBox", "FrameSend", {16, 72, 169, 89}, u"你好"_s);
    row("CmdSend", "QPushButton", "FrameSend", {56, 168, 81, 25}, u"发送"_s);
    row("FrameRecv", "QGroupBox", "FrmMain", {232, 16, 265, 385}, u"接收到的短信"_s);
    row("TxtRecvInfo", "ReceiveLog", "FrameRecv", {8, 24, 249, 353}, QString());
}

void TstLayout::controls()
{
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    WindowDriver driver;
    auto *control = driver.get<QWidget>(QTest::currentDataTag());
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), className);
    QCOMPARE(control->parentWidget()->objectName(), parentName);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(shownText(control), text);
    QVERIFY(control->isEnabled());
    QVERIFY(control->isVisible());
    // No font anywhere: every control draws with the application's font.
    QVERIFY(!control->testAttribute(Qt::WA_SetFont));
    QCOMPARE(control->font(), QApplication::font());
}

void TstLayout::noOtherControls()
{
    WindowDriver driver;
    QStringList expected = allControls;
    expected.sort();
    QCOMPARE(controlNames(driver.window), expected);
}

void TstLayout::startState()
{
    WindowDriver driver;
    QVERIFY(driver.button("OptTCP")->isChecked());
    QVERIFY(!driver.button("OptUDP")->isChecked());
    QCOMPARE(driver.caption(), u"连接网络"_s);
    QCOMPARE(driver.get<QLabel>("Label3")->text(), u"2"_s);
    QCOMPARE(driver.log(), QString());
    QVERIFY(!driver.get<QLabel>("PicState")->pixmap().isNull());
    QVERIFY(driver.lampOff());
    QCOMPARE(driver.window.winsock().State(), vk37::link::SocketState::Closed);
    QCOMPARE(driver.window.winsock().Protocol(), vk37::link::SocketProtocol::Tcp);
    for (const char *name : {"TxtIP", "TxtRemotePort", "TxtLocalPort", "TxtSendNum"})
        QVERIFY2(!driver.field(name)->isReadOnly(), name);
    for (const char *name : {"TxtSendInfo", "TxtRecvInfo"})
        QVERIFY2(!driver.box(name)->isReadOnly(), name);
    const QString number = driver.field("TxtSendNum")->text();
    QCOMPARE(number.size(), 11);
    for (const QChar c : number)
        QVERIFY(c.isDigit());
}

// A paste longer than Qt's default limit for a single-line box stays whole.
void TstLayout::textBoxesTakeAnyLength()
{
    WindowDriver driver;
    const QString longText(40000, QLatin1Char('7'));
    QApplication::clipboard()->setText(longText);
    for (const char *name : {"TxtIP", "TxtRemotePort", "TxtLocalPort", "TxtSendNum"}) {
        QLineEdit *field = driver.field(name);
        field->setFocus();
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
        QVERIFY2(field->text() == longText, name);
    }
}

// Drawn in blue over the box's white: every pixel of the text is a blend of the two, and the
// strokes themselves are pure blue.
void TstLayout::logTextIsPureBlue()
{
    WindowDriver driver;
    ReceiveLog *log = driver.receiveLog();
    QVERIFY(QTest::qWaitForWindowActive(&driver.window));
    log->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(log, u"HELLO ll |||"_s);
    driver.field("TxtSendNum")->setFocus(Qt::TabFocusReason); // no caret in the picture
    const QImage text = onScreen(driver.window, log->viewport()).copy(0, 0, 200, 40);

    const Ink ink = inkOn(text, Qt::white,
                          [](const QColor &c) { return c.blue() == 255 && c.red() == c.green(); });
    QVERIFY2(ink.firstRejected.isEmpty(), qPrintable(ink.firstRejected));
    QVERIFY(ink.colours.contains(qRgb(0, 0, 255)));
    // The other boxes keep the desktop's text colour.
    QCOMPARE(driver.box("TxtSendInfo")->palette().color(QPalette::Text),
             QApplication::palette().color(QPalette::Text));
}

// The counter draws red, centred in its box whatever the number of digits, inside a sunken
// border like a text box's, and keeps its size.
void TstLayout::counterIsRedCentredAndSunken()
{
    WindowDriver driver;
    auto *counter = driver.get<QLabel>("Label3");
    QCOMPARE(counter->frameShadow(), QFrame::Sunken);
    QCOMPARE(counter->frameShape(), QFrame::WinPanel);
    QCOMPARE(counter->alignment(), Qt::AlignCenter);
    const QRect before = counter->geometry();

    const QColor background = QApplication::palette().color(QPalette::Window);
    for (const QString &text : {u"1"_s, u"2"_s, u"700"_s}) {
        TextBox *box = driver.box("TxtSendInfo");
        box->setFocus();
        QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
        QApplication::clipboard()->setText(QString(text.toInt(), QLatin1Char('x')));
        QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(counter->text(), text);
        QCOMPARE(counter->geometry(), before);

        // Inside the border: the background, and the digits in red blended with it.
        const QImage inside = onScreen(driver.window, counter).copy(counter->contentsRect());
        const Ink ink = inkOn(inside, background, [&](const QColor &c) {
            return c.red() >= background.red() && c.green() == c.blue();
        });
        QVERIFY2(ink.firstRejected.isEmpty(), qPrintable(text + u": "_s + ink.firstRejected));
        QVERIFY(ink.colours.contains(qRgb(255, 0, 0)));
        const int leftGap = ink.bounds.left();
        const int rightGap = inside.width() - 1 - ink.bounds.right();
        QVERIFY2(qAbs(leftGap - rightGap) <= 2,
                 qPrintable(u"%1: %2 px left, %3 px right"_s.arg(text).arg(leftGap).arg(rightGap)));
        QVERIFY(ink.bounds.top() > 0 && ink.bounds.bottom() < inside.height() - 1);
    }
}

void TstLayout::window()
{
    WindowDriver driver;
    QCOMPARE(driver.window.windowTitle(), u"VK37l例子程序(可拆包,V1.2)"_s);
    QCOMPARE(driver.window.windowHandle()->title(), driver.window.windowTitle());
    QCOMPARE(driver.window.size(), QSize(511, 411));

    const Qt::WindowFlags flags = driver.window.windowHandle()->flags();
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));
    // Sizable: nothing holds the size.
    QCOMPARE(driver.window.minimumSize(), QSize(0, 0));
    QCOMPARE(driver.window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));

    const QIcon icon = driver.window.windowIcon();
    QVERIFY(icon.availableSizes().contains(QSize(32, 32)));
    QVERIFY(!icon.pixmap(32, 32).isNull());
}

void TstLayout::resizingMovesNothing()
{
    WindowDriver driver;
    QHash<QString, QRect> before;
    for (const QString &name : allControls)
        before[name] = driver.get<QWidget>(qPrintable(name))->geometry();

    for (const QSize size : {QSize(900, 700), QSize(200, 150), QSize(511, 411)}) {
        driver.window.resize(size);
        QTRY_COMPARE(driver.window.size(), size);
        for (const QString &name : allControls)
            QCOMPARE(driver.get<QWidget>(qPrintable(name))->geometry(), before[name]);
    }
}

void TstLayout::accessibleNames_data()
{
    QTest::addColumn<QString>("name");
    // The text boxes take the caption of the label that names them, without the colon.
    QTest::newRow("TxtSendNum") << u"对方号码"_s;
    QTest::newRow("TxtSendInfo") << u"短信内容"_s;
    QTest::newRow("TxtIP") << u"IP地址"_s;
    QTest::newRow("TxtRemotePort") << u"远程端口"_s;
    QTest::newRow("TxtLocalPort") << u"本地端口"_s;
    QTest::newRow("TxtRecvInfo") << u"接收到的短信"_s;
    QTest::newRow("PicState") << u"网络状态：未连接"_s;
    // The rest are named by their captions.
    QTest::newRow("CmdStart") << u"连接网络"_s;
    QTest::newRow("CmdSend") << u"发送"_s;
    QTest::newRow("OptTCP") << u"TCP"_s;
    QTest::newRow("OptUDP") << u"UDP"_s;
    QTest::newRow("Label1") << u"对方号码:"_s;
    QTest::newRow("Label3") << u"2"_s;
    QTest::newRow("Label5") << u"字数"_s;
    QTest::newRow("FrameNetSet") << u"网络设置"_s;
    QTest::newRow("FrameSend") << u"发送短信"_s;
    QTest::newRow("FrameRecv") << u"接收到的短信"_s;
    // The frame of the mode options shows no caption, but is still named.
    QTest::newRow("FrameMode") << u"通信协议"_s;
}

void TstLayout::accessibleNames()
{
    QFETCH(QString, name);
    WindowDriver driver;
    QCOMPARE(accessibleName(driver.get<QWidget>(QTest::currentDataTag())), name);
}

// Opening the UDP port on loopback turns the lamp on without sending anything.
void TstLayout::lampNameFollowsTheLink()
{
    WindowDriver driver;
    auto *lamp = driver.get<QLabel>("PicState");
    QVERIFY(driver.openUdp(freeUdpPort(), freeUdpPort()));
    QCOMPARE(accessibleName(lamp), u"网络状态：已连接"_s);
    driver.click("CmdStart");
    QVERIFY(driver.lampOff());
    QCOMPARE(accessibleName(lamp), u"网络状态：未连接"_s);
}

// A notice (here: sending while the link is down) is titled with the application title, has
// no icon and one OK button with no picture on it.
void TstLayout::noticeLooks()
{
    WindowDriver driver;
    driver.setField("TxtIP", u"127.0.0.1"_s);
    driver.notices.expect(u"网络连接已经断开，请重新连接！"_s);
    driver.click("CmdSend");
    QCOMPARE(driver.notices.seen.size(), 1);
    SeenNotice seen = driver.notices.seen.first();
    QCOMPARE(seen.text, u"网络连接已经断开，请重新连接！"_s);
    QCOMPARE(seen.title, u"VK37-Embed"_s);
    QCOMPARE(seen.icon, QMessageBox::NoIcon);
    QVERIFY(seen.iconPixmapNull);
    QCOMPARE(seen.buttonCount, 1);
    QCOMPARE(seen.buttonText.remove(QLatin1Char('&')), u"OK"_s);
    QVERIFY(seen.buttonIconNull);
    QCOMPARE(seen.textFormat, Qt::PlainText);
    QCOMPARE(driver.window.windowTitle(), u"VK37l例子程序(可拆包,V1.2)"_s);
}

// Whatever the locale, Chinese is drawn from the Simplified Chinese face, Latin text from the
// first family.
void TstLayout::chineseUsesSimplifiedGlyphs()
{
    QCOMPARE(QApplication::style()->name(), u"windows"_s);
    const QStringList installed = QFontDatabase::families();
    for (const QString &family : {u"Noto Sans CJK SC"_s, u"DejaVu Sans"_s}) {
        if (!installed.contains(family))
            QSKIP(qPrintable(u"the font \"%1\" is not installed (Debian: fonts-noto-cjk, "
                             "fonts-dejavu-core)"_s.arg(family)));
    }
    QCOMPARE(familiesDrawing(u"网络设置"_s), QStringList{"Noto Sans CJK SC"});
    QCOMPARE(familiesDrawing(u"TCP"_s), QStringList{"DejaVu Sans"});
}

void TstLayout::closingWithTheLinkUp_data()
{
    QTest::addColumn<bool>("udp");
    QTest::newRow("TCP connected") << false;
    QTest::newRow("UDP port open") << true;
}

// Closing asks nothing and sends nothing; the window goes, and its socket with it.
void TstLayout::closingWithTheLinkUp()
{
    QFETCH(bool, udp);
    TcpPeer tcpPeer;
    UdpPeer udpPeer;
    auto driver = std::make_unique<WindowDriver>();
    if (udp)
        QVERIFY(driver->openUdp(freeUdpPort(), udpPeer.port()));
    else
        QVERIFY(driver->connectTo(tcpPeer));

    QVERIFY(driver->window.testAttribute(Qt::WA_QuitOnClose));
    QVERIFY(QApplication::quitOnLastWindowClosed());
    QVERIFY(driver->window.close());
    QVERIFY(!driver->window.isVisible());
    QCOMPARE(driver->notices.texts(), QStringList());
    driver.reset();
    if (!udp) {
        QTRY_COMPARE(tcpPeer.client()->state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(tcpPeer.received, QByteArray());
    }
    QVERIFY(loopbackBarrier()); // a stray datagram would have come by now
    QVERIFY(udpPeer.received.isEmpty());
}

QTEST_MAIN(TstLayout)
#include "tst_layout.moc"
