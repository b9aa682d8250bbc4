// A text cut into its parts once: NewMessage::withText (the way in of every message the gateway
// stores), the cuts as the store keeps them, and the parts the send loop hands over from them.
// The cases are text_parts.json's, which the page's counter is tested against too; the CLI's
// count follows the same rule.

#include "cli/message_text.h"
#include "protocol/outgoing.h"
#include "protocol_qt/protocol_qt.h"
#include "store/message.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace gateway;
using namespace gateway::store;

using Ends = std::vector<qsizetype>;

class TstGatewayMessageText : public QObject
{
    Q_OBJECT

private slots:
    void cutOnce_data();
    void cutOnce();
    void sentAsStored_data();
    void sentAsStored();
};

void TstGatewayMessageText::cutOnce_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<Ends>>("ends");
    QTest::addColumn<int>("needed");

    QFile file(QStringLiteral(VK37_SOURCE_DIR "/tests/gateway/text_parts.json"));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    QVERIFY2(!doc.isNull(), qPrintable(error.errorString()));
    const QJsonArray cases = doc.object().value(u"cases"_s).toArray();
    QVERIFY(!cases.isEmpty());
    for (const QJsonValue c : cases) {
        const QJsonObject o = c.toObject();
        QString text;
        for (const QJsonValue piece : o.value(u"text"_s).toArray())
            text += piece[0].toString().repeated(piece[1].toInt());
        std::optional<Ends> ends;
        int needed = o.value(u"needed"_s).toInt();
        if (!o.value(u"ends"_s).isNull()) {
            ends.emplace();
            for (const QJsonValue end : o.value(u"ends"_s).toArray())
                ends->push_back(end.toInteger());
            needed = int(ends->size());
        }
        QTest::newRow(qPrintable(o.value(u"what"_s).toString())) << text << ends << needed;
    }
}

void TstGatewayMessageText::cutOnce()
{
    QFETCH(QString, text);
    QFETCH(std::optional<Ends>, ends);
    QFETCH(int, needed);

    const QString normalised = protocol::qt::withWindowLineBreaks(text);
    QCOMPARE(cli::partsNeeded(normalised), needed);
    const std::optional<NewMessage> m = NewMessage::withText(text);
    QCOMPARE(m.has_value(), ends.has_value());
    if (!m)
        return;
    QCOMPARE(m->text, normalised);
    QCOMPARE(m->parts, needed);
    QCOMPARE(m->partEnds, *ends);

    // As the store keeps the cuts and reads them back, and as the module is given the parts.
    Message stored;
    stored.text = m->text;
    stored.parts = m->parts;
    stored.partEnds = partEndsFromText(partEndsText(m->partEnds)).value();
    QCOMPARE(stored.partEnds, *ends);
    const auto parts = storedParts(stored);
    QVERIFY(parts);
    QCOMPARE(*parts, *protocol::qt::splitText(text));
}

void TstGatewayMessageText::sentAsStored_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("parts");
    QTest::addColumn<Ends>("ends");
    QTest::addColumn<QStringList>("sent"); // none: the message fails, not sent

    QTest::newRow("the stored cuts, not today's rule")
        << u"hello"_s << 2 << Ends{3, 5} << QStringList{u"hel"_s, u"lo"_s};
    QTest::newRow("an old row: cut as it is sent") << u"y"_s.repeated(71) << 2 << Ends{}
                                                   << QStringList{u"y"_s.repeated(70), u"y"_s};
    QTest::newRow("an old row that now cuts otherwise")
        << u"y"_s.repeated(71) << 1 << Ends{} << QStringList{};
    QTest::newRow("cuts short of the text") << u"hello"_s << 1 << Ends{4} << QStringList{};
    QTest::newRow("cuts not the parts counted")
        << u"hello"_s << 1 << Ends{2, 5} << QStringList{};
    QTest::newRow("a part longer than seventy")
        << u"y"_s.repeated(72) << 2 << Ends{1, 72} << QStringList{};
    QTest::newRow("cuts going back") << u"hello"_s << 3 << Ends{3, 2, 5} << QStringList{};
}

void TstGatewayMessageText::sentAsStored()
{
    QFETCH(QString, text);
    QFETCH(int, parts);
    QFETCH(Ends, ends);
    QFETCH(QStringList, sent);

    Message m;
    m.text = text;
    m.parts = parts;
    m.partEnds = ends;
    const auto cut = storedParts(m);
    QCOMPARE(cut.has_value(), !sent.isEmpty());
    if (!cut)
        return;
    QStringList got;
    for (const std::u16string &part : *cut)
        got << protocol::qt::fromText(part);
    QCOMPARE(got, sent);
}

QTEST_APPLESS_MAIN(TstGatewayMessageText)
#include "tst_gateway_message_text.moc"
