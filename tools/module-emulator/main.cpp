// vk37-module-emulator: plays the SMS module's side of the link on TCP and UDP. --help tells all.

#include "module-emulator/emulator.h"
#include "module-emulator/options.h"
#include "module-emulator/stdin_reader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// The whole line, whatever it holds: a NUL that slipped into it would not end it.
void writeLine(std::FILE *stream, const QString &line)
{
    const QByteArray bytes = line.toUtf8().append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    // Output to a pipe or a file is normally held back in blocks; the flush lets a reader see each
    // line as it happens.
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"vk37-module-emulator"_s);

    // Messages name the program as it was called.
    QStringList arguments = QCoreApplication::arguments();
    // The argument list can be empty, and a path that ends in a slash has no file name; both cases
    // fall back to the fixed name below.
    QString program = arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    if (program.isEmpty())
        program = u"vk37-module-emulator"_s;
    if (!arguments.isEmpty())
        arguments.removeFirst();
    const emulator::ParsedOptions parsed = emulator::parseOptions(arguments);
    // The exit code tells the outcomes apart: 0 for help, 2 for wrong options, 1 when a port
    // cannot be had. Only help goes to standard output; the two errors go to standard error.
    if (std::holds_alternative<emulator::HelpRequested>(parsed)) {
        const QByteArray help = emulator::usageText(program).toUtf8();
        std::fwrite(help.constData(), 1, static_cast<std::size_t>(help.size()), stdout);
        return 0;
    }
    if (const auto *error = std::get_if<emulator::UsageError>(&parsed)) {
        writeLine(stderr, u"%1: %2 (see --help)"_s.arg(program, error->message));
        return 2;
    }

    emulator::ModuleEmulator module(std::get<emulator::Options>(parsed));
    // Connected before start, which already prints the line that tells the ports.
    QObject::connect(&module, &emulator::ModuleEmulator::printed, [](const QString &line) {
        writeLine(stdout, QDateTime::currentDateTime().toString(u"HH:mm:ss.zzz") + u' ' + line);
    });

    QString error;
    if (!module.start(&error)) {
        writeLine(stderr, u"%1: %2"_s.arg(program, error));
        return 1;
    }

    // Created only after start has succeeded, so no command reaches an emulator without open
    // ports.
    emulator::StdinReader input;
    // With module as the context object the command runs in the module's thread, even if the
    // signal comes from another one.
    QObject::connect(&input, &emulator::StdinReader::lineRead, &module,
                     [&module](const QString &line) { module.runCommand(line); });
    QObject::connect(&input, &emulator::StdinReader::lineRefused, &module,
                     &emulator::ModuleEmulator::inputLineRefused);
    QObject::connect(&input, &emulator::StdinReader::ended, &module,
                     &emulator::ModuleEmulator::inputEnded);
    QObject::connect(&module, &emulator::ModuleEmulator::quitRequested, &app, [&app, &input] {
        input.blockSignals(true); // nothing more is read once quit has been typed
        // quitRequested is emitted from inside runCommand; the queued call lets that return to the
        // event loop before the loop is told to stop.
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });

    return app.exec();
}
