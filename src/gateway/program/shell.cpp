/*
 * Turns a parse result into an exit status or keeps a running configuration up to date.
 * finishWithoutRunning() comes first: a status means the program ends there, nullopt that it goes
 * on. After that ProgramShell acts on signals: a stop is only logged and passed on through
 * stopRequested(), while SIGHUP goes to reload(), which parses the stored arguments and
 * environment again. m_running is both what reload() compares against and what it replaces, so it
 * changes only after a successful parse.
 */
#include "program/shell.h"

#include "program/exit_status.h"

#include <QIODevice>

#include <csignal>

using namespace Qt::StringLiterals;

namespace gateway::program {

using base::Log;
using base::SystemText;

std::optional<int> finishWithoutRunning(const ParsedConfiguration &parsed, QIODevice &out,
                                        QIODevice &err, Log::Form form)
{
    if (std::holds_alternative<HelpRequested>(parsed)) {
        out.write(helpText().toUtf8());
        return Done;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        out.write("vk37-smsd " VK37_VERSION "\n");
        return Done;
    }
    if (const auto *error = std::get_if<UsageError>(&parsed)) {
        // "<3>" is the error priority in the prefix form the journal understands; a terminal gets
        // the program's name instead.
        const QByteArray prefix = form == Log::Form::Journal ? "<3>" : "vk37-smsd: ";
        err.write(prefix + error->message.toUtf8() + " (see --help)\n");
        return BadUsage;
    }
    return std::nullopt;
}

ProgramShell::ProgramShell(const QStringList &arguments, Environment environment,
                           Configuration running, Log &log, SystemdNotifier &systemd,
                           QObject *parent)
    : QObject(parent), m_arguments(arguments), m_environment(std::move(environment)),
      m_running(std::move(running)), m_log(log), m_systemd(systemd),
      m_signals({SIGTERM, SIGINT, SIGHUP})
{
    m_log.setShowNumbers(m_running.logNumbers);
    connect(&m_signals, &vk37::posix::SignalWatcher::signalled, this, &ProgramShell::takeSignal);
}

void ProgramShell::takeSignal(int signalNumber)
{
    if (signalNumber == SIGHUP) {
        reload();
        return;
    }
    // SIGHUP has returned above, so a reload before the first SIGTERM does not make that one count
    // as a repeat.
    const bool again = std::exchange(m_stopping, true);
    m_log.notice(u"%1: %2", SystemText{vk37::posix::signalName(signalNumber)},
                 SystemText{again ? u"stopping at once"_s : u"stopping"_s});
    emit stopRequested(signalNumber, again);
}

void ProgramShell::reload()
{
    m_systemd.reloading();
    const ParsedConfiguration parsed =
        withProgramsChecked(parseConfiguration(m_arguments, m_environment));
    const auto *reread = std::get_if<Configuration>(&parsed);
    if (!reread) {
        const auto *error = std::get_if<UsageError>(&parsed);
        m_log.error(u"configuration not read again, the running one kept: %1",
                    SystemText{error ? error->message : u"not a configuration"_s});
        // The failed path ends the reload too, or systemd would go on seeing one under way.
        m_systemd.reloaded(u"configuration not read again"_s);
        return;
    }
    const ReloadPlan plan = planReload(m_running, *reread);
    // The next SIGHUP is planned against plan.next, not against *reread.
    m_running = plan.next;
    m_log.setShowNumbers(m_running.logNumbers);
    const auto names = [](const QStringList &options) {
        return SystemText{options.isEmpty() ? u"nothing"_s : options.join(u", "_s)};
    };
    if (plan.needsRestart.isEmpty())
        m_log.notice(u"configuration read again: applied %1", names(plan.applied));
    else
        m_log.warning(u"configuration read again: applied %1; needs a restart: %2",
                      names(plan.applied), names(plan.needsRestart));
    // Emitted before systemd hears of the end, so directly connected receivers have already run by
    // then.
    emit reconfigured(m_running, plan.applied);
    m_systemd.reloaded(u"configuration read again"_s);
}

} // namespace gateway::program
