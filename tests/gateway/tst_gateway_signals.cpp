// SIGTERM, SIGINT and SIGHUP as a Qt signal on the event loop, in the order they came.

#include "posix/signal_watcher.h"

#include <QSignalSpy>
#include <QTest>

#include <csignal>

using namespace Qt::StringLiterals;
using vk37::posix::SignalWatcher;
using vk37::posix::signalName;

class TstGatewaySignals : public QObject
{
    Q_OBJECT

private slots:
    void signalsArriveInOrder();
    void defaultsComeBack();
    void names();
};

void TstGatewaySignals::signalsArriveInOrder()
{
    SignalWatcher watcher({SIGTERM, SIGINT, SIGHUP});
    QVERIFY(watcher.isWatching());
    QSignalSpy told(&watcher, &SignalWatcher::signalled);

    // Raised on this thread, the handler runs before raise() returns; the event loop tells them.
    ::raise(SIGHUP);
    ::raise(SIGTERM);
    ::raise(SIGHUP);
    ::raise(SIGINT);
    QCOMPARE(told.size(), 0);
    QTRY_COMPARE(told.size(), 4);
    QCOMPARE(told.at(0).at(0).toInt(), SIGHUP);
    QCOMPARE(told.at(1).at(0).toInt(), SIGTERM);
    QCOMPARE(told.at(2).at(0).toInt(), SIGHUP);
    QCOMPARE(told.at(3).at(0).toInt(), SIGINT);
}

void TstGatewaySignals::defaultsComeBack()
{
    {
        SignalWatcher watcher({SIGHUP});
        struct sigaction current = {};
        ::sigaction(SIGHUP, nullptr, &current);
        QVERIFY(current.sa_handler != SIG_DFL);
    }
    struct sigaction current = {};
    ::sigaction(SIGHUP, nullptr, &current);
    QVERIFY(current.sa_handler == SIG_DFL);
}

void TstGatewaySignals::names()
{
    QCOMPARE(signalName(SIGTERM), u"SIGTERM"_s);
    QCOMPARE(signalName(SIGINT), u"SIGINT"_s);
    QCOMPARE(signalName(SIGHUP), u"SIGHUP"_s);
    QCOMPARE(signalName(SIGUSR1), u"signal %1"_s.arg(SIGUSR1));
}

QTEST_GUILESS_MAIN(TstGatewaySignals)
#include "tst_gateway_signals.moc"
