// What the gateway tells systemd, read from a notification socket the test plays: READY=1 with
// its status, RELOADING=1, STOPPING=1, and watchdog pings only while the gateway is sound.

#include "program/systemd_notifier.h"

#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace gateway::program;
using namespace std::chrono_literals;

namespace {

// systemd's end: a datagram socket whose path is in NOTIFY_SOCKET while it lives.
class FakeNotifySocket : public QObject
{
    Q_OBJECT

public:
    // The socket is bound before NOTIFY_SOCKET is set, so whoever reads the variable finds an
    // address that already receives. Tests create this object before the notifier for the same
    // reason.
    FakeNotifySocket()
    {
        m_path = m_directory.filePath(u"notify"_s).toUtf8();
        // A datagram socket keeps one notification per message, so each entry in received is one
        // complete send. SOCK_NONBLOCK is what lets readAll empty the queue and return instead of
        // hanging on the last recv.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, m_path.constData(), sizeof address.sun_path);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            qFatal("cannot bind the notification socket");
        m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &FakeNotifySocket::readAll);
        qputenv("NOTIFY_SOCKET", m_path);
    }
    // Removing the variable keeps later tests from sending to a socket that is gone. The socket
    // file itself disappears with m_directory.
    ~FakeNotifySocket() override
    {
        qunsetenv("NOTIFY_SOCKET");
        ::close(m_fd);
    }

    // One entry per datagram in order of arrival. Tests may clear it to look only at what comes
    // later.
    QList<QByteArray> received;

signals:
    void arrived();

private:
    void readAll()
    {
        char buffer[4096];
        ssize_t size = 0;
        // One activation may stand for several datagrams, so the loop runs until recv returns -1
        // because the queue is empty. A size of 0 is an empty datagram and is recorded too, hence
        // >= and not >.
        while ((size = ::recv(m_fd, buffer, sizeof buffer, 0)) >= 0) {
            received.append(QByteArray(buffer, size));
            emit arrived();
        }
    }

    // A fresh directory for each object gives each socket its own path, so tests running side by
    // side do not collide.
    QTemporaryDir m_directory;
    QByteArray m_path;
    int m_fd = -1;
    QSocketNotifier *m_notifier = nullptr;
};

// Plays the environment systemd gives a watched service: 200ms becomes WATCHDOG_USEC=200000. The
// process id must be our own, or the notifier takes the interval as meant for someone else.
void setWatchdog(std::chrono::microseconds interval)
{
    qputenv("WATCHDOG_USEC", QByteArray::number(qint64(interval.count())));
    qputenv("WATCHDOG_PID", QByteArray::number(qint64(::getpid())));
}

void clearWatchdog()
{
    qunsetenv("WATCHDOG_USEC");
    qunsetenv("WATCHDOG_PID");
}

} // namespace

class TstGatewaySystemd : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this after each test function, also after a failed one that returned early, so
    // the watchdog variables never leak into the next test.
    void cleanup() { clearWatchdog(); }
    void lifecycle();
    void statusStaysOneLine();
    void watchdogPingsWhileSound();
    void watchdogForAnotherProcess();
    void nothingWithoutSystemd();
};

void TstGatewaySystemd::lifecycle()
{
    FakeNotifySocket systemd;
    SystemdNotifier notifier;
    QVERIFY(SystemdNotifier::isListening());

    notifier.ready(u"serving 127.0.0.1:8037, module 127.0.0.1:1234/tcp"_s);
    notifier.setStatus(u"link down"_s);
    notifier.reloading();
    notifier.reloaded(u"configuration read again"_s);
    notifier.stopping(u"stopping: waiting for the answer to a part"_s);
    // The datagrams are read only when the event loop runs, which QTRY_COMPARE does while it
    // waits. Waiting for the full count first makes the at() calls below valid.
    QTRY_COMPARE(systemd.received.size(), 5);
    QCOMPARE(systemd.received.at(0),
             "READY=1\nSTATUS=serving 127.0.0.1:8037, module 127.0.0.1:1234/tcp");
    QCOMPARE(systemd.received.at(1), "STATUS=link down");
    // Only the beginning is compared because the time that follows differs on each run.
    QVERIFY2(systemd.received.at(2).startsWith("RELOADING=1\nMONOTONIC_USEC="),
             systemd.received.at(2).constData());
    QCOMPARE(systemd.received.at(3), "READY=1\nSTATUS=configuration read again");
    QCOMPARE(systemd.received.at(4),
             "STOPPING=1\nSTATUS=stopping: waiting for the answer to a part");
}

void TstGatewaySystemd::statusStaysOneLine()
{
    FakeNotifySocket systemd;
    SystemdNotifier notifier;
    // A second line would be read as another assignment, such as READY=1 sent too early.
    notifier.setStatus(u"error\nREADY=1"_s);
    QTRY_COMPARE(systemd.received.size(), 1);
    QCOMPARE(systemd.received.at(0), "STATUS=error READY=1");
}

void TstGatewaySystemd::watchdogPingsWhileSound()
{
    FakeNotifySocket systemd;
    setWatchdog(200ms);
    QCOMPARE(SystemdNotifier::watchdogInterval(), std::chrono::microseconds(200ms));

    SystemdNotifier notifier;
    bool sound = true;
    // The spy counts each turn of the watchdog timer, with or without a ping, which lets the test
    // wait for turns instead of sleeping.
    QSignalSpy checked(&notifier, &SystemdNotifier::watchdogChecked);
    // The flag is captured by reference, so assigning to it later changes what the next check
    // answers.
    QVERIFY(notifier.startWatchdog([&sound] { return sound; }));

    QTRY_VERIFY(systemd.received.size() >= 2);
    // A ping may only follow a check, so there can never be more pings than checks.
    QVERIFY(systemd.received.size() <= checked.size());
    for (const QByteArray &datagram : systemd.received)
        QCOMPARE(datagram, "WATCHDOG=1");

    // The store stops answering: two turns of the timer without a ping, then a status sent
    // after them arrives with nothing before it.
    sound = false;
    // This is the index of the first check made after the flag fell. The loop below starts there
    // and expects each verdict to be false.
    const int turns = int(checked.size());
    QTRY_VERIFY(checked.size() >= turns + 2);
    systemd.received.clear();
    notifier.setStatus(u"store not answering"_s);
    QTRY_COMPARE(systemd.received.size(), 1);
    QCOMPARE(systemd.received.at(0), "STATUS=store not answering");
    for (qsizetype i = turns; i < checked.size(); ++i)
        QCOMPARE(checked.at(i).at(0).toBool(), false);

    // Sound again: the pings resume; stopping ends them.
    sound = true;
    QTRY_VERIFY(systemd.received.contains("WATCHDOG=1"));
    notifier.stopping(u"stopping"_s);
    // No event loop runs between stopping() and this count, so it is exact. The wait for the
    // STOPPING datagram then gives a timer still running the chance to add a check.
    const int afterStop = int(checked.size());
    QTRY_VERIFY(systemd.received.contains("STOPPING=1\nSTATUS=stopping"));
    QCOMPARE(checked.size(), afterStop);
}

void TstGatewaySystemd::watchdogForAnotherProcess()
{
    FakeNotifySocket systemd;
    qputenv("WATCHDOG_USEC", "200000");
    // Any id but our own will do. The interval is then reported as 0 and startWatchdog refuses,
    // although the socket is there and the check would say true.
    qputenv("WATCHDOG_PID", QByteArray::number(qint64(::getpid()) + 1));
    SystemdNotifier notifier;
    QCOMPARE(SystemdNotifier::watchdogInterval(), std::chrono::microseconds(0));
    QVERIFY(!notifier.startWatchdog([] { return true; }));
}

void TstGatewaySystemd::nothingWithoutSystemd()
{
    // The test may itself run under a service manager, so the variable is removed instead of
    // assumed absent.
    qunsetenv("NOTIFY_SOCKET");
    // With a valid interval set, the refusal below can only come from the lack of a socket.
    setWatchdog(200ms);
    SystemdNotifier notifier;
    QVERIFY(!SystemdNotifier::isListening());
    notifier.ready(u"serving"_s);
    notifier.stopping(u"stopping"_s);
    QVERIFY(!notifier.startWatchdog([] { return true; }));
}

// The notifier's timer and the socket need an event loop but no display, so a core application is
// enough.
QTEST_GUILESS_MAIN(TstGatewaySystemd)
#include "tst_gateway_systemd.moc"
