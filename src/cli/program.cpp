#include "cli/program.h"

#include "cli/exit_status.h"
#include "cli/listen_session.h"
#include "cli/message_text.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/send_session.h"
#include "posix/signal_watcher.h"
#include "protocol_qt/protocol_qt.h"

#include <csignal>
#include <optional>

using namespace Qt::StringLiterals;

namespace cli {

namespace {

int usageError(Output &output, const QString &message)
{
    output.tell(message + u" (see --help)"_s);
    return BadUsage;
}

// Runs a session until it finishes; a signal goes to it as an interruption. Then what the
// reader of standard output has not taken yet is waited for, unless a signal ended the run or
// comes meanwhile: then it is dropped, and the status says the run was interrupted.
template <typename Session> int runSession(QCoreApplication &app, Session &session, Output &output)
{
    vk37::posix::SignalWatcher watcher({SIGINT, SIGTERM});
    output.setInterruptFd(watcher.pendingFd());
    std::optional<int> signalled;
    QObject::connect(&watcher, &vk37::posix::SignalWatcher::signalled, &session,
                     [&session, &signalled](int signalNumber) {
                         signalled = signalNumber;
                         session.interrupt(signalNumber);
                     });
    int status = Done;
    QObject::connect(&session, &Session::finished, &app, [&app, &status](int finishedWith) {
        status = finishedWith;
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    session.start();
    app.exec();

    if (!signalled && !output.flush())
        signalled = watcher.takeSignal().value_or(SIGTERM);
    if (signalled && output.dropUnwritten() > 0 && status == Done)
        status = interruptedStatus(*signalled);
    output.setInterruptFd(-1);
    return status;
}

} // namespace

int run(QCoreApplication &app, const QStringList &arguments, QIODevice &in)
{
    Output output(1, 2);
    const int status = run(app, arguments, in, output);
    output.flush();
    // The module's answers come first; a message acknowledged whose answers could not all be
    // printed ends with a status of its own.
    return status == Done && output.hasFailed() ? OutputFailure : status;
}

int run(QCoreApplication &app, const QStringList &arguments, QIODevice &in, Output &output)
{
    const ParsedArguments parsed = parseArguments(arguments);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        output.print(helpText().chopped(1));
        return Done;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        output.print(u"vk37-sms " VK37_VERSION ""_s);
        return Done;
    }
    // The log first: once it is open, every line the run prints goes there, refusals too.
    const QString logFile = std::holds_alternative<UsageError>(parsed)
                                ? std::get<UsageError>(parsed).logFile
                                : std::get<Invocation>(parsed).logFile;
    QString logError;
    const bool logOpen = logFile.isEmpty() || output.openLog(logFile, &logError);
    if (const auto *error = std::get_if<UsageError>(&parsed))
        return usageError(output, error->message);
    if (!logOpen)
        return usageError(output,
                          u"--log: cannot open \"%1\" for appending: %2"_s.arg(logFile, logError));
    const Invocation &invocation = std::get<Invocation>(parsed);

    std::vector<protocol::Text> parts;
    if (invocation.command == Command::Send) {
        QString text;
        QString source = u"--text"_s;
        bool complete = true;
        if (invocation.text) {
            text = protocol::qt::withWindowLineBreaks(*invocation.text);
        } else {
            source = u"the text from standard input"_s;
            InputText input = readInputText(in);
            if (!input.readError.isEmpty())
                return usageError(
                    output, u"cannot read the text from standard input: %1"_s.arg(input.readError));
            if (!input.text)
                return usageError(output, u"the text from standard input is not UTF-8 (no "
                                          "--text given)"_s);
            text = std::move(*input.text);
            complete = input.complete;
        }
        auto split = messageParts(text, source, complete);
        if (const auto *error = std::get_if<QString>(&split))
            return usageError(output, *error);
        parts = std::move(std::get<std::vector<protocol::Text>>(split));
    }

    if (invocation.command == Command::Send) {
        SendSession session(invocation, parts, output);
        return runSession(app, session, output);
    }
    ListenSession session(invocation, output);
    return runSession(app, session, output);
}

} // namespace cli
