#pragma once

// The send loop on a real store in a temporary folder, against the real module-emulator program
// on 127.0.0.1, with the waits shortened. The store's clock can be moved on, for the backoffs.

#include "emulator_process.h"
#include "inbox/inbox_receiver.h"
#include "protocol_qt/protocol_qt.h"
#include "sender/sender_on_store_thread.h"
#include "store/async_store.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace gateway::test {
using namespace gateway::sender;
using namespace gateway::store;

using inbox::InboxReceiver;

class SenderRig
{
public:
    SenderRig()
    {
        store.setClock([this] { return QDateTime::currentMSecsSinceEpoch() + clockOffset; });
        store.setProbeInterval(std::chrono::milliseconds(20));
        settings.host = u"127.0.0.1"_s;
        settings.module = u"test-module"_s;
        settings.ackTimeout = std::chrono::seconds(5);
        settings.quietPeriod = std::chrono::milliseconds(300);
        settings.firstReconnectWait = std::chrono::milliseconds(50);
        settings.longestReconnectWait = std::chrono::milliseconds(200);
        settings.connectTimeout = std::chrono::seconds(2);
    }
    ~SenderRig()
    {
        sender.reset();
        store.close();
    }

    QString url() const { return u"sqlite:"_s + dir.filePath(u"s.sqlite"_s); }
    bool openStore(const QString &storeUrl = {})
    {
        return bool(store.open({storeUrl.isEmpty() ? url() : storeUrl}));
    }

    // The emulator with `arguments`; again on the same ports when it ran before.
    bool startEmulator(const QStringList &arguments = {})
    {
        QStringList all = arguments;
        if (tcpPort != 0)
            all << u"--tcp-port"_s << QString::number(tcpPort) << u"--udp-port"_s
                << QString::number(udpPort);
        emulator = std::make_unique<EmulatorProcess>(all);
        if (!emulator->isListening())
            return false;
        tcpPort = emulator->tcpPort();
        udpPort = emulator->udpPort();
        return true;
    }

    // The sender (and the inbox) aimed at the emulator, started.
    void startSender()
    {
        settings.port = settings.udp ? udpPort : tcpPort;
        if (onStoreThread)
            sender = makeSenderOnStoreThread(store, settings);
        else
            sender = SenderOnStoreThread(new ModuleSender(store, settings), {&store});
        sender->setLog(&logTo);
        inbox = std::make_unique<InboxReceiver>(store, settings.module);
        QObject::connect(sender.get(), &ModuleSender::received, inbox.get(), &InboxReceiver::take);
        sender->start();
    }
    // All of it, the link up.
    bool start(const QStringList &emulatorArguments = {})
    {
        if (!openStore() || !startEmulator(emulatorArguments))
            return false;
        startSender();
        return linkUp();
    }

    // The link is up and the start's work in the store is done (a later call answers after it).
    bool linkUp(int timeoutMs = 5000)
    {
        return QTest::qWaitFor(
                   [&] {
                       return sender->linkStatus() == base::LinkState::Up && sender->isRecovered();
                   },
                   timeoutMs) &&
               message(0) == std::nullopt;
    }

    // The link was closed and opened again, and the new connection is the emulator's client
    // (it turns a connection away while the old one is still closing: the sender then comes
    // again).
    bool reconnected() const
    {
        static const QRegularExpression connection(u" (connected|disconnected|turned away: .*)$"_s);
        const QStringList lines = emulator->linesMatching(connection);
        return sender->linkStatus() == base::LinkState::Up && lines.size() >= 3 &&
               lines.back().endsWith(u" connected"_s) && !lines.back().contains(u"turned away"_s);
    }

    std::optional<Message> submit(const QString &to, const QString &text,
                                  Priority priority = Priority::Normal, TimeMs expires = 0)
    {
        NewMessage m;
        m.to = to;
        m.text = text;
        m.priority = priority;
        const auto parts = protocol::qt::splitText(text);
        m.parts = parts ? int(parts->size()) : 11;
        m.expires = expires != 0 ? expires : store.now() + 24 * 3'600'000;
        std::optional<Message> made;
        bool answered = false;
        store.submit({m}, nullptr, [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
            answered = true;
            if (r && r->front().message)
                made = r->front().message;
        });
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return answered; }, 10000);
        return made;
    }

    std::optional<Message> message(qint64 id)
    {
        std::optional<Message> found;
        bool answered = false;
        store.message(id, nullptr, [&](const StoreResult<std::optional<Message>> &r) {
            answered = true;
            if (r)
                found = r.value();
        });
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return answered; }, 10000);
        return found;
    }
    std::optional<MessageState> state(qint64 id)
    {
        const auto m = message(id);
        return m ? std::optional<MessageState>(m->state) : std::nullopt;
    }
    bool waitForState(qint64 id, MessageState wanted, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return state(id) == wanted; }, timeoutMs);
    }

    std::vector<InboxEntry> inboxEntries()
    {
        std::vector<InboxEntry> entries;
        bool answered = false;
        InboxQuery query;
        query.limit = 1000;
        store.inbox(query, nullptr, [&](const StoreResult<InboxPage> &r) {
            answered = true;
            if (r)
                entries = r->entries;
        });
        [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return answered; }, 10000);
        return entries;
    }

    QList<PrintedPart> parts() const { return printedParts(emulator->lines()); }
    bool waitForParts(qsizetype count, int timeoutMs = 10000)
    {
        return QTest::qWaitFor([&] { return parts().size() >= count; }, timeoutMs);
    }

    QTemporaryDir dir;
    AsyncStore store;
    std::atomic<TimeMs> clockOffset = 0; // read by the loop's thread
    SenderSettings settings;
    std::unique_ptr<EmulatorProcess> emulator;
    quint16 tcpPort = 0;
    quint16 udpPort = 0;
    // Before the sender, which logs until it is gone: each line, and each line's priority.
    QStringList log;
    QList<gateway::base::LogPriority> priorities;
    gateway::base::Log logTo{[this](gateway::base::LogPriority priority, const QString &line) {
        log << line;
        priorities << priority;
    }};
    // The priority of the first line that starts with `start`, or nullopt.
    std::optional<gateway::base::LogPriority> priorityOf(QStringView start) const
    {
        for (qsizetype i = 0; i < log.size(); ++i) {
            if (log.at(i).startsWith(start))
                return priorities.at(i);
        }
        return std::nullopt;
    }
    // The sender made on the store's thread, as the gateway's is (else on this one).
    bool onStoreThread = false;
    SenderOnStoreThread sender;
    std::unique_ptr<InboxReceiver> inbox;
};

} // namespace gateway::test
