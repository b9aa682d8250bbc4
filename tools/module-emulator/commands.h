#pragma once

// The commands typed on the emulator's standard input, one a line.
//
//   sms NUMBER TEXT            an incoming SMS from NUMBER, stamped with the local time now
//   sms-at TIME NUMBER TEXT    the same with the time field given
//   ack                        an acknowledgement frame
//   fail [C]                   a failure frame with sub-code C, or with none
//   raw HEX                    bytes given in hex
//   help, quit
//
// NUMBER, TIME and C are words, or texts in double quotes. TEXT is the rest of the line after
// one blank, as it stands, or one text in double quotes (to keep blanks at its ends). Everywhere
// a backslash escapes, as quoting.h tells. Blank lines and lines that begin with # are ignored.
// An error that shows what was typed shows it quoted, control characters escaped.

#include "module-emulator/quoting.h"

#include <QByteArray>
#include <QChar>
#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>
#include <variant>

namespace emulator {

struct Command {
    enum class Kind { Nothing, Help, Quit, Sms, Acknowledgement, Failure, Raw };
    Kind kind = Kind::Nothing;
    QString number;               // Sms: the sender
    std::optional<QString> time;  // Sms: given by sms-at; otherwise the time when it goes out
    QString text;                 // Sms
    std::optional<QChar> subCode; // Failure: none for a failure frame without one
    QByteArray bytes;             // Raw
};

using CommandError = TextError;

using ParsedCommand = std::variant<Command, CommandError>;

// One line, without its line break (a trailing CR is dropped).
ParsedCommand parseCommand(QStringView line);

// The commands as --help and the help command list them.
QString commandsHelp();

// The time field of an incoming SMS as the module's users read it: 2026-12-22 10:00:00.
QString smsTime(const QDateTime &localTime);

} // namespace emulator
