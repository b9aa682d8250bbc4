#pragma once

// A fleet for the tests: gateways beside their modules on one PostgreSQL database, gateway i
// named "module-i" with emulator i as its module, all on loopback with ports the system picks.
// Every process is ended by its own handle when the fleet goes, also when a test fails.

#include "emulator_process.h"
#include "gateway_process.h"

#include <QJsonObject>
#include <QList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

class Fleet
{
public:
    explicit Fleet(const QString &databaseUrl) : m_databaseUrl(databaseUrl) {}

    static QString nameOf(int i) { return u"module-%1"_s.arg(i); }

    // `count` emulators (emulator i with emulatorArguments(i)) and a gateway beside each,
    // started one after the other with `gatewayArguments`; false (with what went wrong in
    // `error()`) when one does not come up.
    bool start(int count, const std::function<QStringList(int)> &emulatorArguments = {},
               const QStringList &gatewayArguments = {});
    // Gateway i started again on the same state, name and module.
    bool restart(int i);
    QString error() const { return m_error; }

    int size() const { return int(m_gateways.size()); }
    GatewayProcess &gateway(int i) { return *m_gateways.at(std::size_t(i)); }
    EmulatorProcess &emulator(int i) { return *m_emulators.at(std::size_t(i)); }

    // The fleet's queue as gateway `via` tells it (GET /v1/status); empty when it does not
    // answer.
    QJsonObject queue(int via);
    // Every message of the store as gateway `via` lists it, oldest first.
    std::optional<QList<QJsonObject>> messages(int via);

    // A part on the wire: the recipient and the part's text.
    using Part = std::pair<QString, QString>;
    // Every part the emulators printed, with the emulators that printed it.
    std::map<Part, QList<int>> partsOnTheWire() const;
    qsizetype partCount() const;

private:
    QStringList argumentsOf(int i) const;

    QString m_databaseUrl;
    QStringList m_gatewayArguments;
    std::vector<std::unique_ptr<EmulatorProcess>> m_emulators;
    std::vector<std::unique_ptr<GatewayProcess>> m_gateways;
    QString m_error;
};

// A submission's body: {"to": to, "text": text}, and "module" when `module` is not empty.
QByteArray submissionBody(const QString &to, const QString &text, const QString &module = {});
