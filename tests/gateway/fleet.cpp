/*
 * Runs gateway and emulator pairs on one database and gathers what the gateways report over HTTP
 * and what the emulators printed. start() brings up the emulators first, since gateway i is given
 * the TCP port of emulator i, and gateway 0 before the others, since its token file is copied to
 * them. The index i picks the same pair in both vectors.
 */
#include "fleet.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

QStringList Fleet::argumentsOf(int i) const
{
    return QStringList{u"--name"_s, nameOf(i), u"--database"_s, m_databaseUrl} + m_gatewayArguments;
}

bool Fleet::start(int count, const std::function<QStringList(int)> &emulatorArguments,
                  const QStringList &gatewayArguments)
{
    m_gatewayArguments = gatewayArguments;
    for (int i = 0; i < count; ++i) {
        m_emulators.push_back(std::make_unique<EmulatorProcess>(
            emulatorArguments ? emulatorArguments(i) : QStringList{}));
        if (!m_emulators.back()->isListening()) {
            m_error =
                u"emulator %1 did not start: %2"_s.arg(i).arg(m_emulators.back()->errorOutput());
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        // The copy comes before the start, which reads the token from that file. QFile::copy()
        // does not overwrite, so gateway i must not have a token file yet.
        m_gateways.push_back(std::make_unique<GatewayProcess>());
        // One client, one token on every gateway (idempotency keys are each token's own).
        if (i > 0 && !QFile::copy(gateway(0).tokenFilePath(), gateway(i).tokenFilePath())) {
            m_error = u"the token file of gateway 0 could not be copied"_s;
            return false;
        }
        if (!restart(i))
            return false;
    }
    return true;
}

bool Fleet::restart(int i)
{
    GatewayProcess &g = gateway(i);
    // QProcess does not start anew while its process runs, so a gateway that is still up must be
    // ended first.
    if (g.start(emulator(i).tcpPort(), argumentsOf(i), 20000))
        return true;
    m_error = u"gateway %1 did not come up; its log:\n%2"_s.arg(i).arg(g.logLines().join(u'\n'));
    return false;
}

QJsonObject Fleet::queue(int via)
{
    const auto status = gateway(via).request("GET", "/v1/status");
    if (!status || status->status != 200)
        return {};
    return jsonObject(*status).value(u"queue"_s).toObject();
}

std::optional<QList<QJsonObject>> Fleet::messages(int via)
{
    QList<QJsonObject> all;
    QByteArray after = "0";
    for (;;) {
        const auto page = gateway(via).request("GET", "/v1/messages?limit=1000&after=" + after);
        if (!page || page->status != 200)
            return std::nullopt;
        const QJsonObject body = jsonObject(*page);
        const QJsonArray messages = body.value(u"messages"_s).toArray();
        for (const QJsonValue &m : messages)
            all << m.toObject();
        // With 2300 messages the pages hold 1000, 1000 and 300, and the third ends the loop. With
        // exactly 1000, a second, empty page does.
        if (messages.size() < 1000) // the end for now
            return all;
        after = QByteArray::number(body.value(u"next"_s).toInteger());
    }
}

std::map<Fleet::Part, QList<int>> Fleet::partsOnTheWire() const
{
    // An emulator that printed the same part twice is listed twice, as in {0, 0}, so a list longer
    // than one shows a repeated part.
    std::map<Part, QList<int>> parts;
    for (int i = 0; i < int(m_emulators.size()); ++i)
        for (const PrintedPart &part : printedParts(m_emulators[std::size_t(i)]->lines()))
            parts[{part.recipient, part.text}] << i;
    return parts;
}

qsizetype Fleet::partCount() const
{
    // Repeats count here too.
    qsizetype count = 0;
    for (const auto &emulator : m_emulators)
        count += printedParts(emulator->lines()).size();
    return count;
}

QByteArray submissionBody(const QString &to, const QString &text, const QString &module)
{
    QJsonObject body{{u"to"_s, to}, {u"text"_s, text}};
    if (!module.isEmpty())
        body.insert(u"module"_s, module);
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}
