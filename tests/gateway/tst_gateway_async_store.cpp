// The store as the main thread sees it: answers on the main thread after their commit, group
// commit of a turn's submissions, closing with work under way, and a store that cannot write
// (a full file system, a read-only one) going down and up again.

#include "small_file_system.h"
#include "store/async_store.h"
#include "store_fixture.h"

#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Qt::StringLiterals;

using namespace gateway;
using namespace gateway::test;
using namespace gateway::store;

Q_DECLARE_METATYPE(gateway::store::StoreError)
Q_DECLARE_METATYPE(gateway::store::Message)

namespace {

// The same folder again at a second place, read-only there.
class ReadOnlyView
{
public:
    explicit ReadOnlyView(const QString &source)
    {
        const QByteArray from = QFile::encodeName(source);
        const QByteArray to = QFile::encodeName(dir.path());
        if (::mount(from.constData(), to.constData(), nullptr, MS_BIND, nullptr) != 0) {
            failure = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        mounted = true;
        if (::mount(nullptr, to.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
            0)
            failure = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~ReadOnlyView()
    {
        if (mounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }

    QTemporaryDir dir;
    bool mounted = false;
    QString failure;
};

NewMessage longMessage(int i)
{
    NewMessage m = newMessage(QString::number(13800000000 + i), Priority::Normal, 10);
    m.text = QString(700, QChar(u'a' + i % 26));
    m.expires = QDateTime::currentMSecsSinceEpoch() + 24 * Hour;
    return m;
}

} // namespace

class TestGatewayAsyncStore : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void groupCommit_data();
    void groupCommit();
    void sameKeyInOneTurnIsInProgress();
    void answersFollowTheCallsOrder();
    void destroyedContextDropsItsAnswer();
    void storeThatDoesNotAnswer();
    void closeWaitsForWorkUnderWay();
    void destroyedWithCallsInFlight();
    void openFailureIsTyped();
    void sendLoopAndInboxSignals();
    void fullFileSystem();
    void readOnlyFile();

private:
    QTemporaryDir m_dir;
    int m_files = 0;
    QString newUrl() { return u"sqlite:"_s + m_dir.filePath(QString::number(++m_files)); }
};

void TestGatewayAsyncStore::initTestCase()
{
    qRegisterMetaType<StoreError>();
    qRegisterMetaType<Message>();
    QVERIFY(m_dir.isValid());
}

void TestGatewayAsyncStore::groupCommit_data()
{
    QTest::addColumn<int>("calls");
    QTest::addColumn<int>("itemsPerCall");
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("two") << 2 << 1;
    QTest::newRow("64 calls") << 64 << 1;
    QTest::newRow("16 calls of 4 recipients each") << 16 << 4;
}

void TestGatewayAsyncStore::groupCommit()
{
    QFETCH(int, calls);
    QFETCH(int, itemsPerCall);

    AsyncStore store;
    STORE_OK(store.open({newUrl()}));
    QSignalSpy changed(&store, &AsyncStore::messageChanged);
    const quint64 before = store.commitCount();

    int answered = 0;
    QSet<qint64> ids;
    const QThread *mainThread = QThread::currentThread();
    for (int c = 0; c < calls; ++c) {
        std::vector<NewMessage> batch;
        for (int i = 0; i < itemsPerCall; ++i)
            batch.push_back(newMessage(QString::number(c * 10 + i)));
        store.submit(batch, this,
                     [&, itemsPerCall](const StoreResult<std::vector<SubmitOutcome>> &r) {
                         QCOMPARE(QThread::currentThread(), mainThread);
                         // The answer comes after the commit, never before.
                         QCOMPARE(store.commitCount(), before + 1);
                         QVERIFY(r);
                         QCOMPARE(int(r->size()), itemsPerCall);
                         for (const SubmitOutcome &o : r.value()) {
                             QCOMPARE(o.status, SubmitOutcome::Created);
                             ids.insert(o.message->id);
                         }
                         ++answered;
                     });
    }
    QCOMPARE(answered, 0); // nothing answers within the turn that asked
    QTRY_COMPARE(answered, calls);
    QCOMPARE(store.commitCount(), before + 1);
    QCOMPARE(ids.size(), calls * itemsPerCall);
    QCOMPARE(changed.size(), calls * itemsPerCall);

    // The next turn's submission is a commit of its own.
    bool again = false;
    store.submit({newMessage(u"x"_s)}, this,
                 [&](const StoreResult<std::vector<SubmitOutcome>> &r) { again = r.ok(); });
    QTRY_VERIFY(again);
    QCOMPARE(store.commitCount(), before + 2);
}

void TestGatewayAsyncStore::sameKeyInOneTurnIsInProgress()
{
    AsyncStore store;
    STORE_OK(store.open({newUrl()}));
    const NewMessage m = keyed(newMessage(u"1"_s), u"key"_s);
    std::vector<SubmitOutcome::Status> outcomes;
    const auto record = [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
        QVERIFY(r);
        outcomes.push_back(r->at(0).status);
    };
    store.submit({m}, this, record);
    store.submit({m}, this, record);
    QTRY_COMPARE(outcomes.size(), 2u);
    store.submit({m}, this, record);
    QTRY_COMPARE(outcomes.size(), 3u);
    QCOMPARE(outcomes,
             (std::vector<SubmitOutcome::Status>{SubmitOutcome::Created, SubmitOutcome::InProgress,
                                                 SubmitOutcome::Existing}));
}

void TestGatewayAsyncStore::answersFollowTheCallsOrder()
{
    AsyncStore store;
    STORE_OK(store.open({newUrl()}));
    QStringList order;
    store.submit({newMessage(u"1"_s)}, this,
                 [&](const StoreResult<std::vector<SubmitOutcome>> &) { order << "submit"; });
    store.status(this, [&](const StoreResult<QueueStatus> &r) {
        QVERIFY(r);
        order << u"status %1"_s.arg(r->count(MessageState::Queued));
    });
    QTRY_COMPARE(order.size(), 2);
    // Submissions are posted at the end of the turn: the status asked in the same turn ran first.
    QCOMPARE(order, (QStringList{"status 0", "submit"}));

    store.status(this, [&](const StoreResult<QueueStatus> &r) {
        order << u"status %1"_s.arg(r->count(MessageState::Queued));
    });
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order.last(), u"status 1"_s);
}

void TestGatewayAsyncStore::destroyedContextDropsItsAnswer()
{
    AsyncStore store;
    STORE_OK(store.open({newUrl()}));
    auto *context = new QObject;
    bool dropped = true;
    store.status(context, [&](const StoreResult<QueueStatus> &) { dropped = false; });
    store.submit({newMessage(u"1"_s)}, context,
                 [&](const StoreResult<std::vector<SubmitOutcome>> &) { dropped = false; });
    delete context;
    // A later call's answer: the earlier ones have come back by then.
    bool barrier = false;
    store.submit({newMessage(u"2"_s)}, this,
                 [&](const StoreResult<std::vector<SubmitOutcome>> &) { barrier = true; });
    QTRY_VERIFY(barrier);
    QVERIFY(dropped);
    // What it asked for was done all the same.
    std::optional<qint64> queued;
    store.status(
        this, [&](const StoreResult<QueueStatus> &r) { queued = r->count(MessageState::Queued); });
    QTRY_VERIFY(queued);
    QCOMPARE(*queued, 2);
}

// A store held on one operation (the test's own connection holds the file's write lock): a
// caller with a deadline is answered by then, the operation under way "may still be done", a
// submission not yet begun withdrawn and never stored; the asynchronous store takes the store for
// down, and up again once a write succeeds.
void TestGatewayAsyncStore::storeThatDoesNotAnswer()
{
    const QString url = newUrl();
    AsyncStore store;
    STORE_OK(store.open({url}));
    QSignalSpy down(&store, &AsyncStore::storeDown);
    QSignalSpy up(&store, &AsyncStore::storeUp);
    store.setAnswerDeadline(this, std::chrono::milliseconds(300));
    const QString connection = u"holder"_s;
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(u"QSQLITE"_s, connection);
        holder.setDatabaseName(url.mid(7));
        QVERIFY(holder.open());
        QSqlQuery lock(holder);
        QVERIFY(lock.exec(u"BEGIN EXCLUSIVE"_s));

        std::optional<StoreError> underWay;
        std::optional<StoreError> waiting;
        store.checkHealth(this, [&](const StoreResult<void> &r) {
            QVERIFY(!r);
            underWay = r.error();
        });
        store.submit({newMessage(u"1"_s)}, this,
                     [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
                         QVERIFY(!r);
                         waiting = r.error();
                     });
        QTRY_VERIFY(underWay && waiting);
        QCOMPARE(underWay->kind, StoreError::Unavailable);
        QVERIFY(underWay->unanswered);
        QCOMPARE(underWay->text, u"the store did not answer within 0.3 s"_s);
        QCOMPARE(waiting->kind, StoreError::Unavailable);
        QVERIFY(!waiting->unanswered);
        QTRY_COMPARE(down.size(), 1);
        QCOMPARE(down.at(0).at(0).value<StoreError>().text,
                 u"the store has not answered for 0.3 s"_s);
        QVERIFY(!store.isUp());
        QVERIFY(lock.exec(u"COMMIT"_s));
    }
    QSqlDatabase::removeDatabase(connection);
    QTRY_COMPARE(up.size(), 1);
    std::optional<qint64> queued;
    store.status(
        this, [&](const StoreResult<QueueStatus> &r) { queued = r->count(MessageState::Queued); });
    QTRY_VERIFY(queued);
    QCOMPARE(*queued, 0);
}

void TestGatewayAsyncStore::closeWaitsForWorkUnderWay()
{
    const QString url = newUrl();
    AsyncStore store;
    STORE_OK(store.open({url}));
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        store.submit({newMessage(QString::number(i))}, this,
                     [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
                         QVERIFY(r);
                         ++answered;
                     });
    }
    store.markHookDone(1, this, [](const StoreResult<void> &) {});
    store.close();
    QVERIFY(!store.isOpen());
    QTRY_COMPARE(answered, 10);

    // Calls on a closed face answer that it is not open.
    std::optional<StoreError> error;
    store.status(this, [&](const StoreResult<QueueStatus> &r) { error = r.error(); });
    QTRY_VERIFY(error);
    QCOMPARE(error->kind, StoreError::Unavailable);

    AsyncStore reopened;
    STORE_OK(reopened.open({url}));
    std::optional<qint64> queued;
    reopened.status(
        this, [&](const StoreResult<QueueStatus> &r) { queued = r->count(MessageState::Queued); });
    QTRY_VERIFY(queued);
    QCOMPARE(*queued, 10);
}

void TestGatewayAsyncStore::destroyedWithCallsInFlight()
{
    const QString url = newUrl();
    bool called = false;
    {
        AsyncStore store;
        STORE_OK(store.open({url}));
        for (int i = 0; i < 50; ++i) {
            store.submit({newMessage(QString::number(i))}, this,
                         [&](const StoreResult<std::vector<SubmitOutcome>> &) { called = true; });
            store.status(this, [&](const StoreResult<QueueStatus> &) { called = true; });
            store.claimNext(u"m"_s, this,
                            [&](const StoreResult<std::optional<Message>> &) { called = true; });
        }
    }
    // The face is gone: its answers with it; what it was given is stored.
    QCoreApplication::processEvents();
    QVERIFY(!called);
    StoreFile file;
    file.path = url.mid(7);
    QCOMPARE(file.column(u"SELECT count(*) FROM messages"_s).at(0).toInt(), 50);
}

void TestGatewayAsyncStore::openFailureIsTyped()
{
    StoreFile file;
    QVERIFY(file.open());
    file.close();
    file.exec(u"UPDATE store_meta SET value = '999' WHERE key = 'schema_version'"_s);
    AsyncStore store;
    auto opened = store.open({file.url()});
    QVERIFY(!opened);
    QCOMPARE(opened.error().kind, StoreError::SchemaTooNew);
    QVERIFY(!store.isOpen());
    // The same face opens another store afterwards.
    STORE_OK(store.open({newUrl()}));
    QVERIFY(store.isOpen());
}

void TestGatewayAsyncStore::sendLoopAndInboxSignals()
{
    AsyncStore store;
    STORE_OK(store.open({newUrl()}));
    QSignalSpy changed(&store, &AsyncStore::messageChanged);
    QSignalSpy appended(&store, &AsyncStore::inboxAppended);
    const QString module = u"127.0.0.1:1234"_s;

    std::optional<Message> inFlight;
    store.submit({newMessage(u"1"_s), newMessage(u"2"_s)}, this, {});
    store.claimNext(module, this, [&](const StoreResult<std::optional<Message>> &r) {
        QVERIFY(r);
        inFlight = r.value();
    });
    // Submissions go at the end of the turn: claimed in the same turn, nothing was due yet.
    QTRY_COMPARE(changed.size(), 2);
    QVERIFY(!inFlight);
    store.claimNext(module, this,
                    [&](const StoreResult<std::optional<Message>> &r) { inFlight = r.value(); });
    QTRY_VERIFY(inFlight);
    QCOMPARE(changed.size(), 3);
    std::optional<Acknowledged> ack;
    store.acknowledge(inFlight->id, 0, module, AfterAck::HandNext, this,
                      [&](const StoreResult<Acknowledged> &r) { ack = r.value(); });
    QTRY_VERIFY(ack);
    QCOMPARE(ack->acknowledged->state, MessageState::Sent);
    QVERIFY(ack->handedOver);
    QCOMPARE(changed.size(), 5); // the sent one and the one handed over
    QCOMPARE(changed.at(3).at(0).value<Message>().state, MessageState::Sent);
    QCOMPARE(changed.at(4).at(0).value<Message>().state, MessageState::Sending);

    InboxEntry e;
    e.module = module;
    store.appendInbox({e, e, e}, this, {});
    QTRY_COMPARE(appended.size(), 1);
    QCOMPARE(appended.at(0).at(0).toLongLong(), 3);
}

void TestGatewayAsyncStore::fullFileSystem()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    SmallFileSystem fs("1m");
    if (!fs.mounted)
        QSKIP(qPrintable(u"cannot mount a tmpfs: "_s + fs.failure));

    AsyncStore store;
    store.setProbeInterval(std::chrono::milliseconds(20));
    STORE_OK(store.open({u"sqlite:"_s + fs.dir.filePath("store.sqlite")}));
    QSignalSpy down(&store, &AsyncStore::storeDown);
    QSignalSpy up(&store, &AsyncStore::storeUp);

    // Everything the file system has left, taken by a file.
    QFile filler(fs.dir.filePath(u"filler"_s));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    filler.close();

    // Batches until one no longer fits (the journal had some room left).
    int created = 0;
    std::optional<StoreError> refused;
    for (int batch = 0; batch < 100 && !refused; ++batch) {
        std::vector<NewMessage> items;
        for (int i = 0; i < 16; ++i)
            items.push_back(longMessage(i));
        bool answered = false;
        store.submit(items, this, [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
            answered = true;
            if (r)
                created += int(r->size());
            else
                refused = r.error();
        });
        QTRY_VERIFY(answered);
    }
    QVERIFY(refused);
    QCOMPARE(refused->kind, StoreError::Unavailable);
    QTRY_COMPARE(down.size(), 1);
    QCOMPARE(down.at(0).at(0).value<StoreError>().kind, StoreError::Unavailable);
    QVERIFY(!store.isUp());
    QCOMPARE(up.size(), 0);

    // Writes that change nothing commit on a full disk (the hook's mark of an entry that is not
    // there; an update of messages may not, its triggers wanting a statement journal): they tell
    // nothing of it. Still down after them and after the check behind them.
    std::optional<bool> marked;
    store.markHookDone(424242, this, [&](const StoreResult<void> &r) { marked = bool(r); });
    std::optional<bool> checked;
    store.checkHealth(this, [&](const StoreResult<void> &r) { checked = bool(r); });
    QTRY_VERIFY(checked);
    QVERIFY(marked);
    QVERIFY(*marked);
    QVERIFY(!*checked);
    QCOMPARE(up.size(), 0);
    QVERIFY(!store.isUp());

    // Room again: the store's own check finds it up.
    QVERIFY(QFile::remove(filler.fileName()));
    QTRY_COMPARE(up.size(), 1);
    QVERIFY(store.isUp());
    QCOMPARE(down.size(), 1);

    // Writing goes on, and nothing was stored that was not answered.
    bool stored = false;
    store.submit({longMessage(99)}, this, [&](const StoreResult<std::vector<SubmitOutcome>> &r) {
        QVERIFY(r);
        stored = r->at(0).status == SubmitOutcome::Created;
    });
    QTRY_VERIFY(stored);
    std::optional<qint64> queued;
    store.status(this, [&](const StoreResult<QueueStatus> &r) {
        QVERIFY(r);
        queued = r->count(MessageState::Queued);
    });
    QTRY_VERIFY(queued);
    QCOMPARE(*queued, created + 1);
    store.close();
}

void TestGatewayAsyncStore::readOnlyFile()
{
    StoreFile file;
    QVERIFY(file.open());
    STORE_OK(file.store->submit({newMessage(u"1"_s)}, Start, 10));
    file.close();

    QString path;
    std::unique_ptr<ReadOnlyView> view;
    if (::geteuid() == 0) {
        // Root writes through any mode bits: a read-only mount it is.
        view = std::make_unique<ReadOnlyView>(file.dir.path());
        if (!view->failure.isEmpty())
            QSKIP(qPrintable(u"cannot mount read-only: "_s + view->failure));
        path = view->dir.filePath(u"store.sqlite"_s);
    } else {
        QVERIFY(QFile::setPermissions(file.path, QFile::ReadOwner));
        QVERIFY(QFile::setPermissions(file.dir.path(), QFile::ReadOwner | QFile::ExeOwner));
        path = file.path;
    }

    AsyncStore store;
    auto opened = store.open({u"sqlite:"_s + path});
    QVERIFY(!opened);
    QCOMPARE(opened.error().kind, StoreError::Unavailable);
    QVERIFY(!store.isOpen());

    if (!view)
        QFile::setPermissions(file.dir.path(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QTEST_GUILESS_MAIN(TestGatewayAsyncStore)
#include "tst_gateway_async_store.moc"
