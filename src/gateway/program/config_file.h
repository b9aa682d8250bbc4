#pragma once

// The configuration file given by --config: the options' own names as keys, one a line.
//
//   # a comment (also ; at the start of a line)
//   module-host = 192.0.2.7
//   on-receive = /usr/local/bin/on-sms --queue "incoming sms"
//
// The value is the rest of the line without the blanks around it, taken as it is: no quotes are
// removed and nothing after a # is dropped (an --on-receive command may hold one); the words of
// on-receive are split later by the rules of command_words.h. Lines end in LF or CR LF; the
// file is UTF-8. A key given twice is an error.
//
// A section is a webhook's or a module's: the lines after "[webhook NAME]" or "[module NAME]"
// until the next section are that webhook's or module's keys (each NAME once of its kind).
// `route` is the one key that may be given more than once (each a route of its own, in order).
//
//   route = +86134 13 -> cm1
//   [webhook billing]
//   url = https://billing.example/sms
//   events = inbox sent failed
//   [module cm1]
//   host = 192.0.2.7

#include <QByteArrayView>
#include <QList>
#include <QString>

#include <variant>

namespace gateway::program {

struct ConfigEntry {
    QString key;
    QString value;
    int line = 0; // 1 for the first
    QString section; // the webhook's or module's NAME for a key in its section; empty before any
    QString sectionKind = {}; // "webhook" or "module"; empty before any section
};

struct ConfigFileError {
    QString message; // names the line: "line 4: ..."
};

std::variant<QList<ConfigEntry>, ConfigFileError> readConfigText(QByteArrayView text);

} // namespace gateway::program
