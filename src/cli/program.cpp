#include "cli/program.h"

#include "cli/exit_status.h"
#include "cli/listen_session.h"
#include "cli/message_text.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/send_session.h"
#include "cli/signal_watcher.h"

using namespace Qt::StringLiterals;

namespace cli {

namespace {

int usageError(Output &output, const QString &message)
{
    output.tell(message + u" (see --help)"_s);
    return BadUsage;
}

// Runs a session until it finishes; a signal goes to it as an interruption.
template <typename Session> int runSession(QCoreApplication &app, Session &session)
{
    SignalWatcher watcher;
    QObject::connect(&watcher, &SignalWatcher::signalled, &session, &Session::interrupt);
    int status = Done;
    QObject::connect(&session, &Session::finished, &app, [&app, &status](int finishedWith) {
        status = finishedWith;
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    session.start();
    app.exec();
    return status;
}

} // namespace

int run(QCoreApplication &app, const QStringList &arguments, QIODevice &in, QIODevice &out,
        QIODevice &err)
{
    Output output(out, err);
    const ParsedArguments parsed = parseArguments(arguments);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        out.write(helpText().toUtf8());
        return Done;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        out.write("vk37-sms " VK37_VERSION "\n");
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
        return usageError(output, u"--log: cannot open \"%1\" for appending: %2"_s.arg(logFile,
                                                                                      logError));
    const Invocation &invocation = std::get<Invocation>(parsed);

    std::vector<protocol::Text> parts;
    if (invocation.command == Command::Send) {
        QString text;
        QString source = u"--text"_s;
        bool complete = true;
        if (invocation.text) {
            text = withWindowLineBreaks(*invocation.text);
        } else {
            source = u"the text from standard input"_s;
            InputText input = readInputText(in);
            if (!input.readError.isEmpty())
                return usageError(output, u"cannot read the text from standard input: %1"_s.arg(
                                              input.readError));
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
        return runSession(app, session);
    }
    ListenSession session(invocation, output);
    return runSession(app, session);
}

} // namespace cli
