// module-emulator: plays the SMS module's side of the link on TCP and UDP. --help tells all.

#include "module-emulator/emulator.h"
#include "module-emulator/options.h"
#include "module-emulator/stdin_reader.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

void writeLine(std::FILE *stream, const QString &line)
{
    std::fputs(line.toUtf8().append('\n').constData(), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("module-emulator"));

    // Messages name the program as it was called: installed, it is vk37-module-emulator.
    QStringList arguments = QCoreApplication::arguments();
    QString program = arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    if (program.isEmpty())
        program = u"module-emulator"_s;
    if (!arguments.isEmpty())
        arguments.removeFirst();
    const emulator::ParsedOptions parsed = emulator::parseOptions(arguments);
    if (std::holds_alternative<emulator::HelpRequested>(parsed)) {
        std::fputs(emulator::usageText(program).toUtf8().constData(), stdout);
        return 0;
    }
    if (const auto *error = std::get_if<emulator::UsageError>(&parsed)) {
        writeLine(stderr, u"%1: %2 (see --help)"_s.arg(program, error->message));
        return 2;
    }

    emulator::ModuleEmulator module(std::get<emulator::Options>(parsed));
    QObject::connect(&module, &emulator::ModuleEmulator::printed, [](const QString &line) {
        writeLine(stdout, QDateTime::currentDateTime().toString(u"HH:mm:ss.zzz") + u' ' + line);
    });

    QString error;
    if (!module.start(&error)) {
        writeLine(stderr, u"%1: %2"_s.arg(program, error));
        return 1;
    }

    // Never destroyed before the process ends: on some systems its reading thread outlives main.
    auto *input = new emulator::StdinReader;
    QObject::connect(input, &emulator::StdinReader::lineRead, &module,
                     [&module](const QString &line) { module.runCommand(line); });
    QObject::connect(input, &emulator::StdinReader::ended, &module,
                     &emulator::ModuleEmulator::inputEnded);
    QObject::connect(&module, &emulator::ModuleEmulator::quitRequested, &app, [&app, input] {
        input->blockSignals(true); // nothing more is read once quit has been typed
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });

    return app.exec();
}
