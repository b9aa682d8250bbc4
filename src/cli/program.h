#pragma once

// The whole of vk37-sms between its arguments and its exit status.

#include <QCoreApplication>
#include <QIODevice>

namespace cli {

// Checks the arguments (argumentsFromBytes of the process's own) and runs the command in the
// application's event loop, writing to standard output and error; the exit status. `in` is read
// only for a send without --text.
int run(QCoreApplication &app, const QStringList &arguments, QIODevice &in);

class Output;
// The same with the output given.
int run(QCoreApplication &app, const QStringList &arguments, QIODevice &in, Output &output);

} // namespace cli
