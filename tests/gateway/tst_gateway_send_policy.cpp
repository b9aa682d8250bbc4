// What an acknowledgement and a failure frame make of a message, without a store: the store's
// statements write what these decide (tst_gateway_store checks that they do, on both engines).

#include "store/send_policy.h"

#include <QTest>

using namespace Qt::StringLiterals;
using namespace gateway;
using namespace gateway::store;

namespace {

// A fixed clock handed to both policy functions, so expected times such as `Now + 30'000` are
// exact and no row depends on when the test runs.
constexpr TimeMs Now = 1'800'000'000'000;
// Stands for an empty `partInFlight` in an int column; part indexes start at 0, so -1 cannot be
// mistaken for one.
constexpr int NoPart = -1;

} // namespace

// Each `_data` table pairs a message's situation with the expected decision; the test of the same
// name builds a `Message` from the row and calls the policy function once.
class TstGatewaySendPolicy : public QObject
{
    Q_OBJECT

private slots:
    void acknowledged_data();
    void acknowledged();
    void failed_data();
    void failed();
};

void TstGatewaySendPolicy::acknowledged_data()
{
    QTest::addColumn<int>("parts");
    QTest::addColumn<int>("part");
    QTest::addColumn<MessageState>("before");
    QTest::addColumn<int>("attempts");
    // Relative to `Now`: zero or less means the message has expired when the answer is handled.
    QTest::addColumn<TimeMs>("expiresIn");
    QTest::addColumn<AfterAck>("after");
    QTest::addColumn<MessageState>("state");
    QTest::addColumn<int>("inFlight");
    QTest::addColumn<int>("attemptsAfter");
    QTest::addColumn<bool>("keepsError");

    using enum MessageState;
    QTest::newRow("only part: sent, its tries kept")
        << 1 << 0 << Sending << 3 << TimeMs(60'000) << AfterAck::HandNext << Sent << NoPart << 3
        << true;
    QTest::newRow("last part, paused: sent")
        << 3 << 2 << Sending << 1 << TimeMs(60'000) << AfterAck::Pause << Sent << NoPart << 1
        << true;
    // Expiry only stops parts still to go; with none left, the message ends as sent.
    QTest::newRow("last part past the expiry: sent all the same")
        << 2 << 1 << Sending << 2 << TimeMs(-1) << AfterAck::HandNext << Sent << NoPart << 2
        << true;
    // The 4 tries belonged to part 0. Part 1 goes in flight with a count of its own, starting at
    // 1.
    QTest::newRow("parts left: the next in flight, its first try")
        << 3 << 0 << Sending << 4 << TimeMs(60'000) << AfterAck::HandNext << Sending << 1 << 1
        << true;
    QTest::newRow("parts left, paused: queued, no try yet")
        << 3 << 1 << Sending << 2 << TimeMs(60'000) << AfterAck::Pause << Queued << NoPart << 0
        << true;
    // The boundary: `expires` equal to `Now` already counts as expired.
    QTest::newRow("parts left at the expiry: expired")
        << 3 << 0 << Sending << 1 << TimeMs(0) << AfterAck::HandNext << Expired << NoPart << 0
        << true;
    // Expiry is decided before the pause, otherwise this message would go back to the queue.
    QTest::newRow("parts left past the expiry, paused: expired")
        << 3 << 0 << Sending << 1 << TimeMs(-5) << AfterAck::Pause << Expired << NoPart << 0
        << true;
    // The answer of the claim's owner after its lease lapsed: the error the lapse left goes.
    QTest::newRow("uncertain after a lapse, last part: sent, the lapse's error gone")
        << 1 << 0 << Uncertain << 1 << TimeMs(60'000) << AfterAck::HandNext << Sent << NoPart
        << 1 << false;
    // The error is kept only in the rows that start from `Sending`; from `Queued` or `Uncertain`
    // it is dropped.
    QTest::newRow("queued again by an operator, parts left: sending")
        << 2 << 0 << Queued << 0 << TimeMs(60'000) << AfterAck::HandNext << Sending << 1 << 1
        << false;
}

void TstGatewaySendPolicy::acknowledged()
{
    QFETCH(int, parts);
    QFETCH(int, part);
    QFETCH(MessageState, before);
    QFETCH(int, attempts);
    QFETCH(TimeMs, expiresIn);
    QFETCH(AfterAck, after);

    Message m;
    m.parts = parts;
    m.partsAcknowledged = part;
    m.state = before;
    m.attempts = attempts;
    m.expires = Now + expiresIn;
    m.error = u"an earlier try's"_s;
    const AcknowledgedOutcome o = acknowledgedOutcome(m, part, after, Now);

    QTEST(o.state, "state");
    // Holds for every row, the expired ones included: the acknowledged part counts whatever
    // becomes of the rest.
    QCOMPARE(o.partsAcknowledged, part + 1);
    QTEST(o.partInFlight.value_or(NoPart), "inFlight");
    // An empty `attempts` means the count stays as it was, so the row's own input is the fallback.
    QTEST(o.attempts.value_or(attempts), "attemptsAfter");
    QTEST(o.keepsError, "keepsError");
}

void TstGatewaySendPolicy::failed_data()
{
    QTest::addColumn<std::optional<int>>("subCode");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("maxAttempts");
    QTest::addColumn<MessageState>("state");
    QTest::addColumn<TimeMs>("notBefore");

    // Must equal the `notBefore` that `failed()` gives its message: a final failure sets no new
    // time, so the old one shows through.
    constexpr TimeMs Kept = 42;
    using enum MessageState;
    QTest::newRow("sub-code 0 on the first try: failed at once")
        << std::optional<int>(0) << 1 << 5 << Failed << Kept;
    QTest::newRow("first try: again in 30 s")
        << std::optional<int>(1) << 1 << 5 << Queued << Now + 30'000;
    // The wait grows by 30 s with each try made: 3 × 30'000 = 90'000 ms.
    QTest::newRow("no sub-code, third try: again in 90 s")
        << std::optional<int>() << 3 << 5 << Queued << Now + 90'000;
    QTest::newRow("one try short of the most: again in 120 s")
        << std::optional<int>(2) << 4 << 5 << Queued << Now + 120'000;
    QTest::newRow("the last try: failed")
        << std::optional<int>(2) << 5 << 5 << Failed << Kept;
    // With 7 tries against a limit of 5, a check for equality alone would queue it again.
    QTest::newRow("past the most (lowered since): failed")
        << std::optional<int>() << 7 << 5 << Failed << Kept;
    QTest::newRow("one try allowed: failed")
        << std::optional<int>(3) << 1 << 1 << Failed << Kept;
}

void TstGatewaySendPolicy::failed()
{
    QFETCH(std::optional<int>, subCode);
    QFETCH(int, attempts);
    QFETCH(int, maxAttempts);

    Message m;
    m.parts = 2;
    m.state = MessageState::Sending;
    m.attempts = attempts;
    m.notBefore = 42;
    const FailedOutcome o = failedOutcome(m, subCode, maxAttempts, Now);

    QTEST(o.state, "state");
    QTEST(o.notBefore.value_or(m.notBefore), "notBefore");
}

// No application object is created; the policy functions get the time as an argument and need no
// event loop.
QTEST_APPLESS_MAIN(TstGatewaySendPolicy)
#include "tst_gateway_send_policy.moc"
