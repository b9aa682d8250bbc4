#pragma once

// How the emulator is started: where it listens and how it answers the parts it receives.

#include <QChar>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace emulator {

constexpr quint16 DefaultPort = 1234;

struct AnswerPolicy {
    bool silent = false; // never answer
    int failEvery = 0;   // every Nth part gets a failure frame; 0: none does
    std::optional<QChar> failCode = QChar(u'1'); // none: the failure frame carries no sub-code
    int delayMs = 0;                             // before every answer
};

struct Options {
    QHostAddress listen{QHostAddress::LocalHost};
    quint16 tcpPort = DefaultPort; // 0: the system picks a free port
    quint16 udpPort = DefaultPort;
    bool hex = false; // print the bytes of every frame
    AnswerPolicy answers;
};

struct HelpRequested {
};
struct UsageError {
    QString message;
};
using ParsedOptions = std::variant<Options, HelpRequested, UsageError>;

// The program's arguments without the program's name.
ParsedOptions parseOptions(const QStringList &arguments);

// What --help prints: what the emulator does, its options and its commands; program is the
// name the program was called by.
QString usageText(const QString &program);

} // namespace emulator
