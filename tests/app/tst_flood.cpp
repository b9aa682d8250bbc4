// A flood of received SMSs into the real window, over UDP from 127.0.0.1: every one is logged,
// in the order sent, none lost, and meanwhile the window paints its log and, while SMSs wait
// for their handler, runs its timers. Bounded in count (30,000 datagrams) and in time (the
// test's limit).

#include "app/application.h"
#include "app/frm_main.h"
#include "support/loopback_peers.h"
#include "support/window_driver.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

constexpr int Messages = 30'000;

// What the system may charge for one small datagram held in the receive buffer, generously.
constexpr int SystemCostPerDatagram = 2048;

// The SMS numbered `i`; every one has the same size.
QString smsText(int i)
{
    return u"%1"_s.arg(i, 5, 10, QChar(u'0'));
}

QByteArray smsFrame(int i)
{
    return wire(u"00512345"
                "0510:00"_s +
                smsText(i));
}

QString smsLine(int i)
{
    return u"[时间10:00][号码12345]"_s + smsText(i);
}

// The log's paints while the flood is under way (the first SMS logged, not yet the last), each
// as the number of SMSs logged when it came, and the ticks of a timer while SMSs wait in the
// socket for their handler.
class Meanwhile : public QObject
{
public:
    Meanwhile(const vk37::link::Winsock &socket, const ReceiveLog &log) : m_socket(socket), m_log(log) {}

    QList<int> paints;
    int ticks = 0;

    void tick()
    {
        if (m_socket.bytesReceived() > 0)
            ++ticks;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const int logged = m_log.document()->blockCount() - 1;
        if (event->type() == QEvent::Paint && logged > 0 && logged < Messages)
            paints << logged;
        return QObject::eventFilter(watched, event);
    }

private:
    const vk37::link::Winsock &m_socket;
    const ReceiveLog &m_log;
};

QString toText(const QList<int> &numbers)
{
    QStringList texts;
    for (const int n : numbers)
        texts << QString::number(n);
    return texts.join(u' ');
}

} // namespace

class TstFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpApplication(*qApp); }
    void everyDatagramLoggedInOrderWhileTheWindowPaints();
};

void TstFlood::everyDatagramLoggedInOrderWhileTheWindowPaints()
{
    WindowDriver driver;
    UdpPeer module;
    QVERIFY(driver.openUdp(freeUdpPort(), module.port()));
    const vk37::link::Winsock &socket = driver.window.winsock();
    const auto port = quint16(socket.LocalPort());
    ReceiveLog *log = driver.receiveLog();
    const auto logged = [log] { return log->document()->blockCount() - 1; };

    Meanwhile meanwhile(socket, *log);
    log->viewport()->installEventFilter(&meanwhile);
    QTimer ticking;
    connect(&ticking, &QTimer::timeout, &meanwhile, &Meanwhile::tick);
    ticking.start(0);

    // Sent in batches that the system's receive buffer holds whole: the next goes out once the
    // window has read the last one, logged or not, so that a backlog builds up in the window.
    auto *system = driver.window.winsock().findChild<QUdpSocket *>();
    QVERIFY(system);
    const int buffer = system->socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt();
    const int batch = std::clamp(buffer / SystemCostPerDatagram, 50, 5000);
    const qint64 frameSize = smsFrame(0).size();
    int sent = 0;
    while (sent < Messages) {
        for (const int end = std::min(sent + batch, Messages); sent < end; ++sent)
            module.sendTo(port, smsFrame(sent));
        QVERIFY2(driver.waitFor(
                     [&] { return logged() + socket.bytesReceived() / frameSize == sent; }, 10'000),
                 qPrintable(u"%1 sent, %2 logged, %3 bytes waiting"_s.arg(sent).arg(logged()).arg(
                     socket.bytesReceived())));
    }
    QVERIFY(driver.waitFor([&] { return logged() == Messages; }, 60'000));
    ticking.stop();

    const QStringList lines = driver.log().split(u"\r\n"_s);
    QCOMPARE(lines.size(), Messages + 1);
    for (int i = 0; i < Messages; ++i)
        QCOMPARE(lines.at(i), smsLine(i));
    QCOMPARE(lines.last(), QString());
    QCOMPARE(socket.bytesReceived(), 0);
    // The log is painted all through the flood, not once at its end: while each quarter of it
    // was logged. (Paints come a few dozen milliseconds apart, some 2,000 SMSs on a fast
    // machine; a quarter is 7,500.)
    for (int quarter = 0; quarter < 4; ++quarter) {
        const int from = Messages / 4 * quarter;
        const int to = from + Messages / 4;
        QVERIFY2(std::any_of(meanwhile.paints.cbegin(), meanwhile.paints.cend(),
                             [&](int logged) { return logged >= from && logged < to; }),
                 qPrintable(u"no paint while SMS %1 to %2 were logged; paints at %3"_s.arg(from + 1)
                                .arg(to)
                                .arg(toText(meanwhile.paints))));
    }
    QVERIFY(meanwhile.ticks > 0);
}

QTEST_MAIN(TstFlood)
#include "tst_flood.moc"
