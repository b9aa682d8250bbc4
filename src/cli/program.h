#pragma once

// The whole of vk37-sms between its arguments and its exit status.

#include <QCoreApplication>
#include <QIODevice>

namespace cli {

// Reads the application's arguments, checks them, and runs the command in the application's
// event loop; the exit status. `in` is read only for a send without --text.
int run(QCoreApplication &app, QIODevice &in, QIODevice &out, QIODevice &err);

} // namespace cli
