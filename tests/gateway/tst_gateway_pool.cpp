// A pool: one gateway in front of several emulated modules on 127.0.0.1. Each message goes out
// once, its parts through one module, one recipient's messages in order across modules; idle
// modules share the work; routes, limits (surviving a restart), a blocked module, pause and
// resume, and modules added and removed by SIGHUP.

#include "emulator_process.h"
#include "gateway_process.h"

#include <QJsonArray>
#include <QTest>

#include <csignal>
#include <map>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// The modules cm1, cm2, ... each an emulator of its own, and the gateway before them.
struct Pool {
    explicit Pool(int count, const QList<QStringList> &emulatorArguments = {})
    {
        for (int i = 0; i < count; ++i)
            emulators.push_back(std::make_unique<EmulatorProcess>(
                i < emulatorArguments.size() ? emulatorArguments.at(i) : QStringList()));
    }

    bool listening() const
    {
        return std::all_of(emulators.begin(), emulators.end(),
                           [](const auto &e) { return e->isListening(); });
    }
    QString moduleOption(int i, const QString &more = {}) const
    {
        return u"cm%1=127.0.0.1:%2"_s.arg(i + 1).arg(emulators.at(i)->tcpPort()) + more;
    }
    // --module for each (with `more` after the address of the one it names).
    QStringList moduleOptions(const std::map<int, QString> &more = {}) const
    {
        QStringList options;
        for (int i = 0; i < int(emulators.size()); ++i)
            options << u"--module"_s << moduleOption(i, more.contains(i) ? more.at(i) : QString());
        return options;
    }
    bool start(const QStringList &arguments = {}, const std::map<int, QString> &more = {})
    {
        return listening() && gateway.startPool(moduleOptions(more) + arguments) &&
               gateway.waitForLog(QRegularExpression(u"link up to "_s), qsizetype(emulators.size()));
    }
    // Parts each emulator was handed.
    QList<PrintedPart> parts(int i) const { return printedParts(emulators.at(i)->lines()); }
    qsizetype partCount(int i) const { return parts(i).size(); }

    std::optional<qint64> submit(const QString &to, const QString &text, const QString &pin = {})
    {
        QJsonObject body{{u"to"_s, to}, {u"text"_s, text}};
        if (!pin.isEmpty())
            body.insert(u"module"_s, pin);
        const auto reply = gateway.request("POST", "/v1/messages",
                                           QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (!reply || reply->status != 201)
            return std::nullopt;
        return jsonObject(*reply).value(u"id"_s).toInteger();
    }
    // Submitted, then waited for until sent.
    bool send(const QString &to, const QString &text, const QString &pin = {})
    {
        const auto id = submit(to, text, pin);
        if (!id)
            return false;
        const auto final = gateway.waitFinal(*id);
        return final && final->value(u"state"_s).toString() == u"sent"_s;
    }
    QJsonObject module(const QString &name)
    {
        const auto reply = gateway.request("GET", "/v1/modules");
        if (!reply || reply->status != 200)
            return {};
        for (const QJsonValue &m : jsonObject(*reply).value(u"modules"_s).toArray())
            if (m[u"name"_s].toString() == name)
                return m.toObject();
        return {};
    }

    std::vector<std::unique_ptr<EmulatorProcess>> emulators;
    GatewayProcess gateway;
};

// A text of `parts` parts of 70 code units each, each beginning with its mark: "m07.2".
QString markedText(int message, int parts)
{
    QString text;
    for (int p = 1; p <= parts; ++p)
        text += u"m%1.%2"_s.arg(message, 2, 10, QChar(u'0')).arg(p).leftJustified(70, u'x');
    return text;
}

} // namespace

class TstGatewayPool : public QObject
{
    Q_OBJECT

private slots:
    void spreadsOneAtATime();
    void eachPartOnceInOrder();
    void routesAndPins();
    void limitsSurviveARestart();
    void blockedModulePassedOver();
    void pauseAndResume();
    void hangupAddsAndRemoves();
};

// Three idle modules, messages arriving one at a time: each module takes a third of them.
void TstGatewayPool::spreadsOneAtATime()
{
    Pool pool(3);
    QVERIFY(pool.start());
    constexpr int Messages = 30;
    for (int i = 0; i < Messages; ++i)
        QVERIFY(pool.send(u"1380013%1"_s.arg(i, 4, 10, QChar(u'0')), u"one at a time %1"_s.arg(i)));
    qsizetype total = 0;
    for (int i = 0; i < 3; ++i) {
        const qsizetype count = pool.partCount(i);
        QVERIFY2(count >= Messages / 3 - 2 && count <= Messages / 3 + 2,
                 qPrintable(u"cm%1 took %2 of %3"_s.arg(i + 1).arg(count).arg(Messages)));
        total += count;
    }
    QCOMPARE(total, qsizetype(Messages));

    // /metrics: the gateway's sums as ever, and each module's series by its label.
    const auto metrics = pool.gateway.request("GET", "/metrics");
    QVERIFY(metrics);
    QVERIFY(metrics->body.contains("\nvk37_smsd_parts_sent_total 30\n"));
    for (int i = 0; i < 3; ++i) {
        const QByteArray module = "module=\"cm" + QByteArray::number(i + 1) + '"';
        QVERIFY(metrics->body.contains("\nvk37_smsd_module_parts_sent_total{" + module + "} " +
                                       QByteArray::number(pool.partCount(i)) + '\n'));
        QVERIFY(metrics->body.contains("\nvk37_smsd_module_sent{" + module + ",window=\"day\"} " +
                                       QByteArray::number(pool.partCount(i)) + '\n'));
        QVERIFY(metrics->body.contains("\nvk37_smsd_module_link_up{" + module + "} 1\n"));
    }
}

// A burst of three-part messages to four recipients over three modules answering after 20 ms:
// every part handed over once, a message's parts through one module, and each recipient's
// messages one after another in the order they were submitted, whichever module took each.
void TstGatewayPool::eachPartOnceInOrder()
{
    const QStringList slow = {u"--delay"_s, u"20"_s};
    Pool pool(3, {slow, slow, slow});
    QVERIFY(pool.start());
    constexpr int Messages = 24;
    const QStringList recipients = {u"13800000001"_s, u"13800000002"_s, u"13800000003"_s,
                                    u"13800000004"_s};
    QList<qint64> ids;
    for (int i = 0; i < Messages; ++i) {
        const auto id = pool.submit(recipients.at(i % recipients.size()), markedText(i, 3));
        QVERIFY(id);
        ids << *id;
    }
    for (const qint64 id : std::as_const(ids)) {
        const auto final = pool.gateway.waitFinal(id, 30);
        QVERIFY(final);
        QCOMPARE(final->value(u"state"_s).toString(), u"sent"_s);
    }

    struct Seen {
        int module = -1;
        QString firstStamp, lastStamp;
        QList<int> parts;
    };
    std::map<int, Seen> seen; // by message
    QList<int> usedModules;
    for (int m = 0; m < 3; ++m) {
        const EmulatorProcess &e = *pool.emulators.at(m);
        const QStringList lines = e.lines();
        const QStringList stamps = e.stamps();
        for (qsizetype l = 0; l < lines.size(); ++l) {
            const auto part = printedPart(lines.at(l));
            if (!part)
                continue;
            const int message = part->text.mid(1, 2).toInt();
            const int number = part->text.mid(4, 1).toInt();
            Seen &s = seen[message];
            QVERIFY2(s.module == -1 || s.module == m,
                     qPrintable(u"message %1's parts went through two modules"_s.arg(message)));
            s.module = m;
            if (s.parts.isEmpty())
                s.firstStamp = stamps.at(l);
            s.lastStamp = stamps.at(l);
            s.parts << number;
            QCOMPARE(part->recipient, recipients.at(message % recipients.size()));
            if (!usedModules.contains(m))
                usedModules << m;
        }
    }
    QCOMPARE(int(seen.size()), Messages);
    for (const auto &[message, s] : seen)
        QCOMPARE(s.parts, (QList<int>{1, 2, 3})); // each once, in order
    QVERIFY2(usedModules.size() == 3, "a burst keeps every module busy");
    // One recipient's next message only after its last one's last part was answered.
    for (int i = 0; i + int(recipients.size()) < Messages; ++i)
        QVERIFY2(seen[i].lastStamp < seen[i + int(recipients.size())].firstStamp,
                 qPrintable(u"message %1 began before message %2 was done"_s.arg(
                     i + recipients.size()).arg(i)));
}

// route = 861 -> cm2: a recipient starting with 861 goes only through cm2, others through any;
// a message pinned to cm1 goes through cm1 whatever the route says.
void TstGatewayPool::routesAndPins()
{
    Pool pool(2);
    QVERIFY(pool.start({u"--route"_s, u"861 -> cm2"_s}));
    for (int i = 0; i < 4; ++i)
        QVERIFY(pool.send(u"8613800%1"_s.arg(i), u"routed %1"_s.arg(i)));
    QCOMPARE(pool.partCount(0), 0);
    QCOMPARE(pool.partCount(1), 4);
    for (int i = 0; i < 4; ++i)
        QVERIFY(pool.send(u"1390000%1"_s.arg(i), u"anywhere %1"_s.arg(i)));
    // cm1, idle longest, took the first, then every other one.
    QCOMPARE(pool.partCount(0), 2);
    QCOMPARE(pool.partCount(1), 6);
    QVERIFY(pool.send(u"86138009"_s, u"pinned"_s, u"cm1"_s));
    QCOMPARE(pool.partCount(0), 3);
    QCOMPARE(pool.parts(0).last().recipient, u"86138009"_s);
    QCOMPARE(pool.module(u"cm2"_s).value(u"routes"_s).toArray(), QJsonArray{u"861"_s});

    // A pin to a module the pool does not have is refused.
    const auto refused = pool.gateway.request(
        "POST", "/v1/messages", R"({"to": "10086", "text": "x", "module": "cm9"})");
    QVERIFY(refused);
    QCOMPARE(refused->status, 422);
    QCOMPARE(jsonObject(*refused).value(u"error"_s).toString(),
             u"module must be one of this gateway's modules (cm1, cm2)"_s);
}

// cm1 may send 2 parts an hour, cm2 1: the fourth message waits, and says why; the counts are
// the store's, and a restart keeps them.
void TstGatewayPool::limitsSurviveARestart()
{
    Pool pool(2);
    const QStringList options = {u"--module"_s, pool.moduleOption(0, u",limit=2/h"_s),
                                 u"--module"_s, pool.moduleOption(1, u",limit=1/h,limit=5/d"_s)};
    QVERIFY(pool.listening());
    QVERIFY(pool.gateway.startPool(options));
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(u"link up to "_s), 2));
    for (int i = 0; i < 3; ++i)
        QVERIFY(pool.send(u"1380000000%1"_s.arg(i), u"within the limits %1"_s.arg(i)));
    QCOMPARE(pool.partCount(0), 2);
    QCOMPARE(pool.partCount(1), 1);
    const auto waiting = pool.submit(u"13800000009"_s, u"over the limits"_s);
    QVERIFY(waiting);
    const auto check = [&] {
        const auto reply = pool.gateway.request("GET", "/v1/messages/" + QByteArray::number(*waiting));
        QVERIFY(reply);
        const QJsonObject m = jsonObject(*reply);
        QCOMPARE(m.value(u"state"_s).toString(), u"queued"_s);
        QCOMPARE(m.value(u"waiting"_s).toString(), u"every module at its limit"_s);
        const QJsonObject cm1 = pool.module(u"cm1"_s);
        QCOMPARE(cm1.value(u"state"_s).toString(), u"at_limit"_s);
        QCOMPARE(cm1.value(u"limits"_s).toArray(),
                 (QJsonArray{QJsonObject{{u"window"_s, u"hour"_s}, {u"limit"_s, 2}, {u"used"_s, 2}}}));
        QCOMPARE(cm1.value(u"sent"_s).toObject().value(u"hour"_s).toInt(), 2);
        const QJsonObject cm2 = pool.module(u"cm2"_s);
        QCOMPARE(cm2.value(u"limits"_s).toArray(),
                 (QJsonArray{QJsonObject{{u"window"_s, u"hour"_s}, {u"limit"_s, 1}, {u"used"_s, 1}},
                             QJsonObject{{u"window"_s, u"day"_s}, {u"limit"_s, 5}, {u"used"_s, 1}}}));
    };
    check();
    if (QTest::currentTestFailed())
        return;

    pool.gateway.signal(SIGTERM);
    QVERIFY(pool.gateway.waitForExit());
    QVERIFY(pool.gateway.startPool(options));
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(u"link up to "_s), 2));
    check();
    // Nothing more went out (the status answered after both links came up).
    QCOMPARE(pool.partCount(0) + pool.partCount(1), 3);
}

// cm1 answers every part with a failure: after its last two parts failed it is blocked, and the
// messages go through cm2 alone.
void TstGatewayPool::blockedModulePassedOver()
{
    Pool pool(2, {{u"--fail-code"_s, u"1"_s}});
    QVERIFY(pool.start({u"--blocked-after"_s, u"2"_s}));
    // cm1 (never used) takes the first, which fails and waits for its retry; cm2 the second;
    // cm1 the third, which fails too.
    const auto first = pool.submit(u"13800000001"_s, u"fails on cm1"_s);
    QVERIFY(first);
    QVERIFY(pool.emulators.at(0)->waitForLines(QRegularExpression(u" part #1 "_s)));
    QVERIFY(pool.send(u"13800000002"_s, u"through cm2"_s));
    const auto third = pool.submit(u"13800000003"_s, u"fails on cm1 too"_s);
    QVERIFY(third);
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(
        u"warning: module cm1 is blocked: its last 2 parts were answered with failures"_s)));
    const QJsonObject cm1 = pool.module(u"cm1"_s);
    QCOMPARE(cm1.value(u"state"_s).toString(), u"blocked"_s);
    QVERIFY(!cm1.value(u"last_error"_s).toString().isEmpty());
    QVERIFY(!cm1.value(u"last_error_at"_s).isNull());
    const qsizetype failed = pool.partCount(0);
    QCOMPARE(failed, 2);
    for (int i = 0; i < 4; ++i)
        QVERIFY(pool.send(u"1390000000%1"_s.arg(i), u"passed over cm1 %1"_s.arg(i)));
    QCOMPARE(pool.partCount(0), failed);
    QCOMPARE(pool.partCount(1), 5);
}

// An operator pauses cm1: cm2 takes everything; resumed, cm1 (idle longest) takes the next.
void TstGatewayPool::pauseAndResume()
{
    Pool pool(2);
    QVERIFY(pool.start());
    const auto paused = pool.gateway.request("POST", "/v1/modules/cm1/pause");
    QVERIFY(paused);
    QCOMPARE(paused->status, 200);
    QCOMPARE(jsonObject(*paused).value(u"state"_s).toString(), u"paused"_s);
    for (int i = 0; i < 3; ++i)
        QVERIFY(pool.send(u"1380000000%1"_s.arg(i), u"while cm1 pauses %1"_s.arg(i)));
    QCOMPARE(pool.partCount(0), 0);
    QCOMPARE(pool.partCount(1), 3);

    const auto resumed = pool.gateway.request("POST", "/v1/modules/cm1/resume");
    QVERIFY(resumed);
    QCOMPARE(resumed->status, 200);
    QCOMPARE(jsonObject(*resumed).value(u"state"_s).toString(), u"idle"_s);
    QVERIFY(pool.send(u"13800000005"_s, u"cm1 again"_s));
    QCOMPARE(pool.partCount(0), 1);

    const auto unknown = pool.gateway.request("POST", "/v1/modules/cm9/pause");
    QVERIFY(unknown);
    QCOMPARE(unknown->status, 404);
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(u"notice: module cm1 paused"_s)));
}

// SIGHUP with another file: cm3 added and started, cm1 removed and its queue taken by the others;
// a file naming an unknown module in a route keeps the pool as it was.
void TstGatewayPool::hangupAddsAndRemoves()
{
    Pool pool(3);
    QVERIFY(pool.listening());
    const auto section = [&](int i) {
        return u"[module cm%1]\nhost = 127.0.0.1\nport = %2\n"_s.arg(i + 1)
            .arg(pool.emulators.at(i)->tcpPort())
            .toUtf8();
    };
    const QString config = pool.gateway.writeConfig(section(0) + section(1));
    QVERIFY(pool.gateway.startPool({u"--config"_s, config}));
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(u"link up to "_s), 2));

    pool.gateway.writeConfig("route = 139 -> cm2 cm3\n" + section(1) + section(2));
    pool.gateway.signal(SIGHUP);
    QVERIFY(pool.gateway.waitForLog(
        QRegularExpression(u"notice: configuration read again: applied module, route$"_s)));
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(u"notice: module cm1 removed"_s)));
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(u"link up to "_s), 3));
    for (int i = 0; i < 4; ++i)
        QVERIFY(pool.send(u"1390000000%1"_s.arg(i), u"after the reload %1"_s.arg(i)));
    QCOMPARE(pool.partCount(0), 0);
    QCOMPARE(pool.partCount(1), 2);
    QCOMPARE(pool.partCount(2), 2);

    pool.gateway.writeConfig("route = 139 -> cm1\n" + section(1) + section(2));
    pool.gateway.signal(SIGHUP);
    QVERIFY(pool.gateway.waitForLog(QRegularExpression(
        u"error: configuration not read again, the running one kept: route \\(.* line 1\\) names "
        "an unknown module \"cm1\"$"_s)));
    const auto reply = pool.gateway.request("GET", "/v1/modules");
    QVERIFY(reply);
    QStringList names;
    for (const QJsonValue &m : jsonObject(*reply).value(u"modules"_s).toArray())
        names << m[u"name"_s].toString();
    QCOMPARE(names, (QStringList{u"cm2"_s, u"cm3"_s}));
}

QTEST_GUILESS_MAIN(TstGatewayPool)
#include "tst_gateway_pool.moc"
