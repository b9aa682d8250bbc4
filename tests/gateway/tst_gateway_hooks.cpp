// The receive hook: run without a shell for each committed inbox entry, one at a time, its
// group killed after the timeout, what it has not run for remembered in the store; and the
// entry's JSON it reads.

#include "http/json.h"
#include "inbox/hook_runner.h"
#include "inbox/inbox_json.h"
#include "sender_rig.h"
#include "store_fixture.h"

#include <QFile>
#include <QSignalSpy>

#include <signal.h>

using namespace Qt::StringLiterals;
using namespace gateway;
using namespace gateway::test;
using namespace gateway::inbox;
using namespace gateway::store;

// Runs HookRunner against a real store and real child processes. Entries reach the inbox either
// through the emulated module and the receiver or straight through append(). The runner starts a
// command for each pending entry, and the tests then compare the files that command wrote, the
// runner's signals, counters and log lines, and what pending() still finds. A separate table pins
// the bytes of inboxEntryJson(), which the restart test relies on as the expected standard input.
// Each test that runs hooks builds its own rig and temporary folder, so no state passes between
// tests.
Q_DECLARE_METATYPE(gateway::store::InboxEntry)

namespace {

// A file that cannot be opened reads as empty, so a test for whether a file was written has to use
// QFile::exists instead.
QByteArray fileText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The id is left unset here: tests that need the real one take it from the entries append()
// returns.
InboxEntry sms(const QString &from, const QString &text)
{
    InboxEntry e;
    e.kind = InboxKind::Sms;
    e.from = from;
    e.time = u"2026-12-22 10:00:00"_s;
    e.text = text;
    e.received = Start;
    e.module = u"m1"_s;
    // This flag is what makes pending() find the entry; the restart test clears it on one entry to
    // show that such an entry is passed over.
    e.hookPending = true;
    return e;
}

// Stores entries straight through the asynchronous store, as a run that ended before its hooks did.
std::vector<InboxEntry> append(AsyncStore &store, std::vector<InboxEntry> entries)
{
    std::vector<InboxEntry> stored;
    bool answered = false;
    store.appendInbox(std::move(entries), nullptr,
                      [&](const StoreResult<std::vector<InboxEntry>> &r) {
                          answered = true;
                          if (r)
                              stored = r.value();
                      });
    // The store answers through the event loop, so the wait has to run it. A store error leaves
    // the result empty, which the caller's size check or later comparisons then show.
    [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return answered; }, 10000);
    return stored;
}

// Asks the store itself rather than the runner, so it shows what a later start would find. A store
// error also gives an empty list.
std::vector<InboxEntry> pending(AsyncStore &store)
{
    std::vector<InboxEntry> found;
    bool answered = false;
    store.pendingHooks(1000, nullptr, [&](const StoreResult<std::vector<InboxEntry>> &r) {
        answered = true;
        if (r)
            found = r.value();
    });
    [[maybe_unused]] const bool done = QTest::qWaitFor([&] { return answered; }, 10000);
    return found;
}

// A hook that keeps what it was given: standard input, and its VK37_ variables, in files.
QStringList recordingHook(const QString &dir)
{
    // With sh -c, the argument after the script becomes $0, so the folder reaches the script
    // without being pasted into its text. The ${VK37_TEXT+set} test tells an unset variable from
    // an empty one: the text file exists only if the variable was set at all. The id is appended
    // to the order file last, so that file lists the runs in the order they ended.
    return {u"/bin/sh"_s, u"-c"_s,
            u"cat > \"$0/stdin.$VK37_ID\"; "
            "printf '%s|%s|%s|%s' \"$VK37_ID\" \"$VK37_KIND\" \"$VK37_FROM\" \"$VK37_TIME\" "
            "> \"$0/env.$VK37_ID\"; "
            "if [ \"${VK37_TEXT+set}\" = set ]; then printf '%s' \"$VK37_TEXT\" > "
            "\"$0/text.$VK37_ID\"; fi; "
            "echo \"$VK37_ID\" >> \"$0/order\""_s,
            dir};
}

} // namespace

class TestGatewayHooks : public QObject
{
    Q_OBJECT

private slots:
    void jsonOfAnEntry_data();
    void jsonOfAnEntry();
    void smsReachesTheHookAsData();
    void pendingAcrossARestartRunOnceInOrder();
    void timeoutKillsTheGroup();
    void failingHooksLoseNothing();
};

void TestGatewayHooks::jsonOfAnEntry_data()
{
    QTest::addColumn<InboxEntry>("entry");
    QTest::addColumn<QByteArray>("json");
    InboxEntry plain = sms(u"10086"_s, u"hello"_s);
    plain.id = 5;
    QTest::newRow("sms") << plain
                         << QByteArray(R"({"id":5,"kind":"sms","from":"10086",)"
                                       R"("time":"2026-12-22 10:00:00","text":"hello",)"
                                       R"("received":"2027-01-15T08:00:00Z","module":"m1"})");
    InboxEntry odd = plain;
    odd.text = u"a\"b\\c\r\n\t\u0001"_s + QChar(0) + QChar(0xD800) + u"x"_s + QChar(0xDC00) +
               u"中"_s + QString::fromUcs4(U"\U0001F600");
    QTest::newRow("escapes") << odd
                             << QByteArray(R"({"id":5,"kind":"sms","from":"10086",)"
                                           R"("time":"2026-12-22 10:00:00",)"
                                           R"("text":"a\"b\\c\r\n\t\u0001\u0000\ud800x\udc00)"
                                           "\xE4\xB8\xAD\xF0\x9F\x98\x80"
                                           R"(","received":"2027-01-15T08:00:00Z","module":"m1"})");
    InboxEntry cut = plain;
    // The text_cut key is written only when set, between text and received; the plain row above
    // shows it absent otherwise.
    cut.textCut = true;
    QTest::newRow("sms cut") << cut
                             << QByteArray(R"({"id":5,"kind":"sms","from":"10086",)"
                                           R"("time":"2026-12-22 10:00:00","text":"hello",)"
                                           R"("text_cut":true,)"
                                           R"("received":"2027-01-15T08:00:00Z","module":"m1"})");
    // Fields that do not apply are written as null, not left out, and the raw bytes follow as
    // lower-case hex. The bytes hold a NUL and 0xff, so they could not pass as text.
    InboxEntry raw;
    raw.id = 6;
    raw.kind = InboxKind::Unrecognised;
    raw.raw = QByteArray::fromHex("3900ff");
    raw.received = Start;
    raw.module = u"m1"_s;
    raw.textCut = true; // bytes cut: the API's shape says nothing of it
    QTest::newRow("unrecognised")
        << raw
        << QByteArray(R"({"id":6,"kind":"unrecognised","from":null,"time":null,)"
                      R"("text":null,"received":"2027-01-15T08:00:00Z","module":"m1",)"
                      R"("raw":"3900ff"})");
}

void TestGatewayHooks::jsonOfAnEntry()
{
    QFETCH(InboxEntry, entry);
    QFETCH(QByteArray, json);
    QCOMPARE(inboxEntryJson(entry), json);
}

// The SMS comes from the module with a command substitution, quotes and line breaks in it: the
// hook reads them as data, exactly, and nothing of them runs.
void TestGatewayHooks::smsReachesTheHookAsData()
{
    QTemporaryDir out;
    // Both substitutions in the message would create this file if a shell ever evaluated them, so
    // its absence at the end is the proof that none did.
    const QString marker = out.filePath(u"ran"_s);
    SenderRig rig;
    QVERIFY(rig.openStore());
    QVERIFY(rig.startEmulator());
    rig.startSender();
    QVERIFY(rig.linkUp());
    HookRunner hooks(rig.store);
    QStringList log;
    base::Log logTo([&](base::LogPriority, const QString &line) { log << line; });
    hooks.setLog(&logTo);
    hooks.setCommand(recordingHook(out.path()));
    rig.inbox->setHookPending(true);
    // Carries entries committed while the runner is up; start() covers those already pending in
    // the store, as the restart test shows.
    QObject::connect(rig.inbox.get(), &InboxReceiver::committed, &hooks,
                     &HookRunner::entriesCommitted);
    hooks.start();

    const QString text =
        u"$(touch %1) `touch %1` \"double\" 'single'\r\nnext; line\n"_s.arg(marker);
    QString typed = text;
    // Backslashes go first: done later, this step would double the ones added for quotes and line
    // breaks, turning \" into \\".
    typed.replace(u"\\"_s, u"\\\\"_s)
        .replace(u"\""_s, u"\\\""_s)
        .replace(u"\r"_s, u"\\r"_s)
        .replace(u"\n"_s, u"\\n"_s);
    rig.emulator->command(u"sms 10086 \"%1\""_s.arg(typed));
    QSignalSpy finished(&hooks, &HookRunner::hookFinished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(finished.at(0).at(1).toBool());

    const auto entries = rig.inboxEntries();
    QCOMPARE(entries.size(), std::size_t(1));
    const InboxEntry &e = entries.front();
    QCOMPARE(e.text, text);
    const QString id = QString::number(e.id);
    // Spelled out by hand instead of calling inboxEntryJson(), so the hook's input is checked
    // independently of that function. The id and both times are taken from the stored entry
    // because they are only known once the run has stored it.
    const QByteArray expectedJson =
        R"({"id":)" + id.toLatin1() + R"(,"kind":"sms","from":"10086","time":)" +
        http::json::quoted(e.time) + R"(,"text":"$(touch )" + marker.toUtf8() + R"() `touch )" +
        marker.toUtf8() + R"(` \"double\" 'single'\r\nnext; line\n","received":")" +
        http::json::timeText(e.received).toLatin1() + R"(","module":"test-module"})";
    QCOMPARE(fileText(out.filePath(u"stdin."_s + id)), expectedJson);
    QCOMPARE(fileText(out.filePath(u"env."_s + id)), (id + u"|sms|10086|"_s + e.time).toUtf8());
    QCOMPARE(fileText(out.filePath(u"text."_s + id)), text.toUtf8());
    QVERIFY(!QFile::exists(marker));
    QCOMPARE(pending(rig.store).size(), std::size_t(0));
    QVERIFY(log.join(u'\n').contains(u"exited with status 0"_s));
    QVERIFY(!log.join(u'\n').contains(u"double"_s)); // the text is never logged
}

// Entries a run stored but did not run its hook for run at the next start, one at a time, in
// order, each once; a text of 32 KiB or more is not put in the environment.
void TestGatewayHooks::pendingAcrossARestartRunOnceInOrder()
{
    QTemporaryDir out;
    SenderRig rig;
    QVERIFY(rig.openStore());
    std::vector<InboxEntry> entries;
    for (int i = 0; i < 5; ++i)
        entries.push_back(sms(u"1000%1"_s.arg(i), u"text %1"_s.arg(i)));
    // 32 * 1024 one-byte characters is 32768 bytes, exactly the size at which the text is kept out
    // of the environment.
    entries.push_back(sms(u"20000"_s, QString(32 * 1024, u'x')));
    InboxEntry noHook = sms(u"30000"_s, u"stored with no hook"_s);
    noHook.hookPending = false;
    entries.push_back(noHook);
    const auto stored = append(rig.store, entries);
    // Also guards the indexing of stored below, which would run past the end if the append had
    // failed.
    QCOMPARE(stored.size(), entries.size());
    // Five short entries and the long one make six; the seventh was stored without the flag.
    QCOMPARE(pending(rig.store).size(), std::size_t(6));

    {
        // The scope ends this runner before the next one is made on the same store, which stands
        // in for a restart.
        HookRunner hooks(rig.store);
        // Element 2 is the script, after the shell and -c. mkdir fails if the folder exists, so an
        // overlapping run adds a line to the order file and breaks the comparison with expected.
        QStringList overlap = recordingHook(out.path());
        // Two at once would find the other's folder there.
        overlap[2] = u"mkdir \"$0/running\" || echo overlap >> \"$0/order\"; "_s + overlap[2] +
                     u"; rmdir \"$0/running\""_s;
        hooks.setCommand(overlap);
        QSignalSpy idle(&hooks, &HookRunner::idle);
        hooks.start();
        QTRY_VERIFY_WITH_TIMEOUT(idle.size() >= 1, 15000);
    }
    QStringList expected;
    for (std::size_t i = 0; i < 6; ++i)
        expected << QString::number(stored[i].id);
    QCOMPARE(QString::fromUtf8(fileText(out.filePath(u"order"_s))).split(u'\n', Qt::SkipEmptyParts),
             expected);
    // The last short text was passed in the variable and the 32 KiB one was not, yet standard
    // input still carries the long text whole.
    QVERIFY(QFile::exists(out.filePath(u"text."_s + expected[4])));
    QVERIFY(!QFile::exists(out.filePath(u"text."_s + expected[5])));
    QCOMPARE(fileText(out.filePath(u"stdin."_s + expected[5])), inboxEntryJson(stored[5]));
    QCOMPARE(pending(rig.store).size(), std::size_t(0));

    // Started again: nothing runs again.
    HookRunner again(rig.store);
    again.setCommand(recordingHook(out.path()));
    QSignalSpy idle(&again, &HookRunner::idle);
    QSignalSpy finished(&again, &HookRunner::hookFinished);
    again.start();
    QTRY_VERIFY(idle.size() >= 1);
    // Checked only after idle, when the runner has already looked for pending work and found none.
    QCOMPARE(finished.size(), 0);
}

// A hook that outlives its time is killed with everything it started.
void TestGatewayHooks::timeoutKillsTheGroup()
{
    QTemporaryDir out;
    SenderRig rig;
    QVERIFY(rig.openStore());
    const auto stored = append(rig.store, {sms(u"10086"_s, u"slow"_s)});
    HookRunner hooks(rig.store);
    QStringList log;
    base::Log logTo([&](base::LogPriority, const QString &line) { log << line; });
    hooks.setLog(&logTo);
    hooks.setTimeout(std::chrono::milliseconds(300));
    // One try only, so the kill is not followed by a retry and the counts below stay at one.
    hooks.setMaxTries(1);
    const QString pidFile = out.filePath(u"child"_s);
    // The shell starts sleep in the background, writes its pid to $0 and waits. Killing the shell
    // alone would leave the sleep running, which is what the test looks for.
    hooks.setCommand(
        {u"/bin/sh"_s, u"-c"_s, u"sleep 60 & echo $! > \"$0\"; echo started; wait"_s, pidFile});
    QSignalSpy finished(&hooks, &HookRunner::hookFinished);
    hooks.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(!finished.at(0).at(1).toBool());
    QCOMPARE(hooks.failures(), quint64(1));
    const pid_t child = pid_t(fileText(pidFile).trimmed().toLongLong());
    // A missing or garbled pid file reads as 0, and kill() with pid 0 would address the test's own
    // process group.
    QVERIFY(child > 0);
    // Signal 0 only asks whether the process exists. A killed process still counts until it is
    // reaped, hence the repeated check.
    QTRY_VERIFY(::kill(child, 0) != 0); // gone (and reaped by whoever took it)
    const QString all = log.join(u'\n');
    QVERIFY2(all.contains(u"killed after 0.3 s; first line: \"started\""_s), qPrintable(all));
    QCOMPARE(pending(rig.store).size(), std::size_t(0)); // tried; the entry stays in the inbox
}

// A hook that fails is tried again a bounded number of times, the later entries waiting in
// their order, then given up with one line; one that succeeds on a later try is done.
void TestGatewayHooks::failingHooksLoseNothing()
{
    QTemporaryDir out;
    SenderRig rig;
    QVERIFY(rig.openStore());
    const auto stored = append(rig.store, {sms(u"1"_s, u"a"_s), sms(u"2"_s, u"b"_s)});
    HookRunner hooks(rig.store);
    // The wait doubles from one try to the next: 20 ms is logged as 0.02 s, then 0.04 s.
    hooks.setRetryWait(std::chrono::milliseconds(20));
    QStringList log;
    base::Log logTo([&](base::LogPriority, const QString &line) { log << line; });
    hooks.setLog(&logTo);
    const QString order = out.filePath(u"order"_s);
    // Two lines of output and a status of 3: the log must quote the first line and the status, and
    // never the second line.
    hooks.setCommand({u"/bin/sh"_s, u"-c"_s,
                      u"echo $VK37_ID >> \"$0\"; echo \"no luck\"; echo more; exit 3"_s, order});
    QSignalSpy finished(&hooks, &HookRunner::hookFinished);
    QSignalSpy idle(&hooks, &HookRunner::idle);
    hooks.start();
    QTRY_VERIFY_WITH_TIMEOUT(idle.size() >= 1, 10000);
    // With three tries for each of two entries, six runs finish and all six count as failures,
    // while givenUp() counts entries and so reaches 2.
    QCOMPARE(finished.size(), 2 * HookRunner::DefaultMaxTries);
    QCOMPARE(hooks.failures(), quint64(2 * HookRunner::DefaultMaxTries));
    QCOMPARE(hooks.givenUp(), quint64(2));
    const QString first = QString::number(stored[0].id);
    const QString second = QString::number(stored[1].id);
    // All tries of the first entry come before the first try of the second, so a failing entry
    // holds back those after it.
    QCOMPARE(QString::fromUtf8(fileText(order)).split(u'\n', Qt::SkipEmptyParts),
             (QStringList{first, first, first, second, second, second}));
    const QString all = log.join(u'\n');
    QVERIFY2(all.contains(u"hook for inbox entry %1: exited with status 3; first line: "
                          "\"no luck\"; tried again in 0.02 s"_s.arg(first)),
             qPrintable(all));
    QVERIFY(all.contains(u"; tried again in 0.04 s"_s));
    QCOMPARE(log.filter(u"given up"_s),
             (QStringList{u"hook for inbox entry %1: given up after 3 tries; the entry stays in "
                          "the inbox"_s.arg(first),
                          u"hook for inbox entry %1: given up after 3 tries; the entry stays in "
                          "the inbox"_s.arg(second)}));
    QVERIFY(!all.contains(u"more"_s));
    QCOMPARE(pending(rig.store).size(), std::size_t(0));

    // Failing once, then not: done at its second try, nothing given up.
    const QString once = out.filePath(u"failed-once"_s);
    // The first run finds no marker, creates it and exits with 1; the second finds it and exits
    // with 0.
    hooks.setCommand(
        {u"/bin/sh"_s, u"-c"_s, u"[ -e \"$0\" ] || { touch \"$0\"; exit 1; }"_s, once});
    append(rig.store, {sms(u"3"_s, u"c"_s)});
    // The entry passed here is a fresh one without the stored id. The stored one must still stop
    // being pending, so the runner has to take its work from the store and use this call as a
    // signal to look.
    hooks.entriesCommitted({sms(u"3"_s, u"c"_s)});
    // Six runs from before, plus one failed and one successful.
    QTRY_COMPARE(finished.size(), 2 * HookRunner::DefaultMaxTries + 2);
    QVERIFY(finished.last().at(1).toBool());
    QCOMPARE(hooks.givenUp(), quint64(2));
    QTRY_COMPARE(pending(rig.store).size(), std::size_t(0));

    // A program gone since the start cannot start: tried and given up the same way.
    append(rig.store, {sms(u"4"_s, u"d"_s)});
    // A command that cannot be started uses up tries like one that exits with an error, bringing
    // givenUp() from 2 to 3.
    hooks.setCommand({u"/nonexistent/hook"_s});
    hooks.entriesCommitted({sms(u"4"_s, u"d"_s)});
    QTRY_COMPARE(hooks.givenUp(), quint64(3));
    QVERIFY(log.join(u'\n').contains(u"could not start"_s));
    // Two entries, then one, then one: giving up on a hook never removes its entry from the inbox.
    QCOMPARE(rig.inboxEntries().size(), std::size_t(4));
    QTRY_COMPARE(pending(rig.store).size(), std::size_t(0));
}

// Needs an event loop for the store's answers, the signals and the child processes, but no
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(TestGatewayHooks)
#include "tst_gateway_hooks.moc"
