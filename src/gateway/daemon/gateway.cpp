#include "daemon/gateway.h"

#include "api/api.h"
#include "daemon/gateway_view_over_components.h"

#include "http/listen_address.h"
#include "http/router.h"
#include "http/server.h"
#include "http/tokens.h"
#include "inbox/hook_runner.h"
#include "inbox/inbox_receiver.h"
#include "page/page_files.h"
#include "program/exit_status.h"
#include "link/address_text.h"
#include "sender/module_pool.h"
#include "store/async_store.h"
#include "store/private_files.h"
#include "webhook/webhooks.h"

#include <QFile>

using namespace Qt::StringLiterals;
using gateway::base::FilePath;
using gateway::base::LogPriority;
using gateway::base::PhoneNumber;
using gateway::base::SystemText;
using gateway::inbox::HookRunner;
using gateway::inbox::InboxReceiver;

namespace gateway::daemon {

namespace {

std::vector<sender::PoolModule> poolModules(const program::Configuration &c)
{
    std::vector<sender::PoolModule> modules;
    for (const program::ModuleSection &m : c.pool()) {
        sender::PoolModule p;
        sender::SenderSettings &s = p.sender;
        s.host = m.host;
        s.port = m.port;
        s.udp = m.udp;
        s.localPort = m.localPort;
        s.module = m.name;
        s.ackTimeout = c.ackTimeout;
        s.maxAttempts = c.maxAttempts;
        s.minInterval = m.minInterval.value_or(c.minInterval);
        s.claimWithSubmissions = true;
        for (const program::SendLimit &limit : m.limits)
            p.limits.push_back({limit.minutes(), limit.count});
        modules.push_back(std::move(p));
    }
    return modules;
}

std::vector<sender::PoolRoute> poolRoutes(const program::Configuration &c)
{
    std::vector<sender::PoolRoute> routes;
    for (const program::Route &r : c.routes)
        routes.push_back({r.prefixes, r.modules});
    return routes;
}

QString poolText(const program::Configuration &c)
{
    QStringList texts;
    for (const program::ModuleSection &m : c.pool())
        texts << u"%1 as %2"_s.arg(vk37::link::endpoint(m.host, m.port) +
                                       (m.udp ? u"/udp"_s : u"/tcp"_s),
                                   m.name);
    return texts.join(u", "_s);
}

QList<webhook::EndpointConfig> webhookEndpoints(const program::Configuration &c)
{
    QList<webhook::EndpointConfig> endpoints;
    for (const program::WebhookSection &section : c.webhooks)
        endpoints.append({section.name, section.url, section.events, section.secretFile,
                          section.caFile, section.timeout});
    return endpoints;
}

std::optional<QByteArray> readPem(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    return file.readAll();
}

} // namespace

// Declared in the order they are made; the server goes first, the store last.
struct Gateway::Components {
    std::unique_ptr<store::StoreLock> storeLock; // an SQLite store's, for the process's life
    store::AsyncStore store;
    http::Router router;
    std::unique_ptr<http::TokenFile> tokens;
    std::unique_ptr<sender::ModulePool> pool;
    std::unique_ptr<InboxReceiver> inbox;
    std::unique_ptr<HookRunner> hooks;
    std::unique_ptr<GatewayViewOverComponents> loop;
    std::unique_ptr<api::Api> api;
    std::unique_ptr<webhook::Webhooks> webhooks;
    std::unique_ptr<http::Server> server;
};

Gateway::Gateway(program::Configuration configuration, base::Log &log,
                 program::SystemdNotifier &systemd, QObject *parent)
    : QObject(parent), m_configuration(std::move(configuration)), m_log(log), m_systemd(systemd),
      m_components(std::make_unique<Components>())
{
    m_healthTimer.setInterval(HealthInterval);
    connect(&m_healthTimer, &QTimer::timeout, this, &Gateway::probeHealth);
    m_purgeTimer.setInterval(PurgeInterval);
    connect(&m_purgeTimer, &QTimer::timeout, this, &Gateway::purge);
}

Gateway::~Gateway()
{
    if (m_components->server)
        m_components->server->close();
    m_components.reset();
}

bool Gateway::start()
{
    m_log.notice(u"vk37-smsd %1 starting: module %2", SystemText{QString::fromUtf8(VK37_VERSION)},
                 SystemText{poolText(m_configuration)});
    if (!openStore() || !loadTokens())
        return false;
    if (!startWebhooks())
        return false;
    startModule();
    bindRoutes();
    if (!listen())
        return false;

    m_lastHealthAnswer.start();
    m_healthTimer.start();
    m_purgeTimer.start();
    purge();
    const bool watchdog = m_systemd.startWatchdog([this] { return isSound(); });
    const QString serving = u"serving on %1, module %2"_s.arg(m_configuration.listen.toString(),
                                                              m_components->pool->moduleText());
    m_systemd.ready(serving);
    m_log.notice(u"ready: %1%2", SystemText{serving},
                 SystemText{watchdog ? u" (watchdog on)"_s : QString()});
    return true;
}

bool Gateway::openStore()
{
    store::AsyncStore &store = m_components->store;
    const program::DatabaseUrl &database = m_configuration.database;
    const bool sqlite = database.kind == program::DatabaseUrl::Kind::Sqlite;
    store.setMaxQueued(m_configuration.maxQueued);
    if (sqlite) {
        // An SQLite store is one gateway's: a second on the same file would take the first
        // one's parts in flight for its own.
        qint64 holder = 0;
        QString error;
        m_components->storeLock = store::StoreLock::take(database.sqlitePath, &holder, &error);
        if (!m_components->storeLock) {
            if (holder != 0)
                m_log.error(u"the store %1 is in use by another vk37-smsd (PID %2): an SQLite "
                            "store is one gateway's",
                            FilePath{database.sqlitePath},
                            SystemText{holder > 0 ? QString::number(holder) : u"unknown"_s});
            else
                m_log.error(u"the store %1 cannot be opened: %2", FilePath{database.sqlitePath},
                            SystemText{error});
            return false;
        }
    }
    store::StoreOptions options;
    options.url = sqlite ? u"sqlite:"_s + database.sqlitePath : database.postgresqlUrl;
    options.name = m_configuration.name;
    if (const auto opened = store.open(options); !opened) {
        if (sqlite)
            m_log.error(u"the store %1 cannot be opened: %2", FilePath{database.sqlitePath},
                        SystemText{opened.error().text});
        else
            m_log.error(u"the store %1 cannot be opened: %2", SystemText{database.displayText()},
                        SystemText{opened.error().text});
        return false;
    }
    if (sqlite)
        m_log.info(u"store open: %1", FilePath{database.sqlitePath});
    else
        m_log.info(u"store open: %1, shared by the fleet as %2", SystemText{database.displayText()},
                   SystemText{m_configuration.name});
    // Told once when it goes, once when it is back (the asynchronous store reconnects meanwhile).
    connect(&store, &store::AsyncStore::storeDown, this,
            [this, sqlite](const store::StoreError &error) {
                if (sqlite)
                    m_log.error(u"the store cannot write: %1; submissions are refused until it can",
                                SystemText{error.text});
                else
                    m_log.error(
                        u"the store cannot be reached: %1; submissions are refused and nothing "
                        "is handed to the module until it can",
                        SystemText{error.text});
                m_systemd.setStatus(u"the store cannot write"_s);
            });
    connect(&store, &store::AsyncStore::storeUp, this, [this, sqlite] {
        if (sqlite)
            m_log.notice(u"the store writes again");
        else
            m_log.notice(u"the store is reached again");
        m_systemd.setStatus(u"serving"_s);
    });
    return true;
}

bool Gateway::loadTokens()
{
    m_components->tokens = std::make_unique<http::TokenFile>(m_configuration.tokenFile);
    m_components->tokens->setLog(&m_log);
    // The file's path and how many tokens it holds are logged by the loading; never a token.
    if (!m_components->tokens->load()) {
        m_log.error(u"the token file %1 cannot be used: %2", FilePath{m_configuration.tokenFile},
                    SystemText{m_components->tokens->errorString()});
        return false;
    }
    m_components->router.setTokens(m_components->tokens->table());
    return true;
}

bool Gateway::startWebhooks()
{
    Components &r = *m_components;
    const program::DatabaseUrl &database = m_configuration.database;
    const bool sqlite = database.kind == program::DatabaseUrl::Kind::Sqlite;
    r.webhooks = std::make_unique<webhook::Webhooks>(
        sqlite ? u"sqlite:"_s + database.sqlitePath : database.postgresqlUrl, m_configuration.name);
    r.webhooks->setLog(&m_log);
    bool storeFailed = false;
    if (const QString refusal = r.webhooks->configure(
            webhookEndpoints(m_configuration), m_configuration.webhookMaxAge, true, &storeFailed);
        !refusal.isEmpty()) {
        // An unusable secret or CA file is bad configuration; a store that fails, a failure.
        m_startFailure = storeFailed ? program::Failure : program::BadUsage;
        m_log.error(u"%1", SystemText{refusal});
        return false;
    }
    // Each commit that may have written events (they are the store's triggers').
    connect(&r.store, &store::AsyncStore::messageChanged, r.webhooks.get(),
            &webhook::Webhooks::eventsMayBeWaiting);
    connect(&r.store, &store::AsyncStore::inboxAppended, r.webhooks.get(),
            &webhook::Webhooks::eventsMayBeWaiting);
    return true;
}

void Gateway::startModule()
{
    Components &r = *m_components;
    r.pool = std::make_unique<sender::ModulePool>(r.store);
    r.pool->setLog(&m_log);
    r.pool->configure(poolModules(m_configuration), poolRoutes(m_configuration),
                      m_configuration.blockedAfter);
    r.inbox = std::make_unique<InboxReceiver>(r.store, m_configuration.name);
    r.hooks = std::make_unique<HookRunner>(r.store);
    r.hooks->setCommand(m_configuration.onReceive);
    r.inbox->setHookPending(!m_configuration.onReceive.isEmpty());
    connect(r.pool.get(), &sender::ModulePool::received, r.inbox.get(), &InboxReceiver::take);
    connect(r.inbox.get(), &InboxReceiver::committed, r.hooks.get(), &HookRunner::entriesCommitted);
    connect(r.pool.get(), &sender::ModulePool::stopped, this, &Gateway::moduleStopped);
    connect(r.pool.get(), &sender::ModulePool::recoveredUnderOtherNames, this,
            [this](const QStringList &names, int count) {
                m_log.warning(u"%1 part(s) were in flight under another name (%2), not this "
                              "gateway's (%3), and are uncertain now: the name changed, as it "
                              "does by default with --module-host or --module-port; give --name "
                              "to keep it when the module moves",
                              count, SystemText{names.join(u", "_s)},
                              SystemText{m_configuration.name});
            });
    // Their lines name messages and entries by id, never a number or a text.
    r.inbox->setLog(&m_log);
    r.hooks->setLog(&m_log);
    connect(r.pool.get(), &sender::ModulePool::linkStatusChanged, this,
            [this](const QString &module, base::LinkState status) {
                if (status != base::LinkState::Up)
                    return;
                const sender::ModulePool::Member *m = m_components->pool->member(module);
                if (!m)
                    return;
                if (m_components->pool->isPool())
                    m_log.notice(u"link up to %1 (%2)", SystemText{m->sender->moduleText()},
                                 SystemText{module});
                else
                    m_log.notice(u"link up to %1", SystemText{m->sender->moduleText()});
            });
    r.pool->start();
    r.hooks->start();
}

void Gateway::bindRoutes()
{
    Components &r = *m_components;
    r.loop = std::make_unique<GatewayViewOverComponents>(*r.pool, *r.inbox, *r.hooks);
    api::ApiSettings settings;
    settings.maxAge = m_configuration.maxAge;
    settings.version = QString::fromUtf8(VK37_VERSION);
    settings.name = m_configuration.name;
    r.api = std::make_unique<api::Api>(r.store, *r.loop, settings);
    r.api->addRoutes(r.router);
    r.webhooks->addRoutes(r.router);
    r.api->setMoreMetrics([webhooks = r.webhooks.get()](QObject *context, auto done) {
        webhooks->metrics(context, std::move(done));
    });
    page::addRoutes(r.router);
}

bool Gateway::listen()
{
    const http::ListenAddress &where = m_configuration.listen;
    if (const QString refusal =
            http::listenRefusal(where, m_configuration.tls(), m_configuration.plainHttp);
        !refusal.isEmpty()) {
        m_log.error(u"not listening on %1: %2", SystemText{where.toString()}, SystemText{refusal});
        return false;
    }
    http::ServerOptions options;
    options.listen = where;
    if (m_configuration.tls()) {
        QString error;
        for (auto [path, pem] :
             {std::pair{&m_configuration.tlsCertificate, &options.tlsCertificate},
              std::pair{&m_configuration.tlsKey, &options.tlsKey}}) {
            const std::optional<QByteArray> read = readPem(*path, &error);
            if (!read) {
                m_log.error(u"cannot read %1: %2", FilePath{*path}, SystemText{error});
                return false;
            }
            *pem = *read;
        }
    }
    m_components->server = std::make_unique<http::Server>(m_components->router);
    m_components->server->setLog(&m_log);
    connect(m_components->server.get(), &http::Server::responded, m_components->api.get(),
            &api::Api::countResponse);
    if (!m_components->server->listen(options)) {
        m_log.error(u"cannot listen on %1: %2", SystemText{where.toString()},
                    SystemText{m_components->server->errorString()});
        return false;
    }
    return true;
}

bool Gateway::isSound() const
{
    // True while the last answer is less than three intervals old, so a slow probe or two pass but
    // a store that stops answering does not. start() hands this test to the watchdog.
    return m_lastHealthAnswer.isValid() &&
           m_lastHealthAnswer.elapsed() < std::chrono::milliseconds(3 * HealthInterval).count();
}

bool Gateway::isStopping() const
{
    return m_stopping;
}

void Gateway::probeHealth()
{
    if (m_healthAsked)
        return; // the last probe is still unanswered: the thread is busy, or hangs
    m_healthAsked = true;
    m_components->store.checkHealth(this, [this](const store::StoreResult<void> &) {
        // Answered, whether or not it could write: the thread is alive. A store that cannot
        // write is the asynchronous store's storeDown, and /healthz's 503, not a reason to be
        // restarted.
        m_healthAsked = false;
        m_lastHealthAnswer.restart();
    });
}

void Gateway::purge()
{
    const auto keep = std::chrono::duration_cast<std::chrono::milliseconds>(m_configuration.keep);
    m_components->store.purge(keep, this, [this](const store::StoreResult<store::Purged> &result) {
        if (!result) {
            m_log.warning(u"finished messages not purged: %1", SystemText{result.error().text});
            return;
        }
        const store::Purged &p = result.value();
        if (p.messages + p.inboxEntries + p.keys > 0)
            m_log.info(u"purged: %1 finished messages, %2 inbox entries, %3 idempotency keys",
                       p.messages, p.inboxEntries, p.keys);
    });
}

void Gateway::stop(int signalNumber, bool atOnce)
{
    Q_UNUSED(signalNumber);
    if (m_finished)
        return;
    if (atOnce || !m_components->pool) {
        m_finished = true;
        m_systemd.stopping(u"stopping at once"_s);
        emit finished(program::Done);
        return;
    }
    if (std::exchange(m_stopping, true))
        return;
    m_components->api->setAcceptingSubmissions(false);
    m_systemd.stopping(u"stopping: waiting for the answer to the part in flight"_s);
    m_healthTimer.stop();
    m_purgeTimer.stop();
    m_components->pool->stop();
}

void Gateway::moduleStopped()
{
    if (m_finished)
        return;
    m_finished = true;
    m_components->hooks->stop();
    if (m_components->server)
        m_components->server->close();
    m_components->webhooks.reset();
    m_components->store.close();
    m_log.notice(u"every part stopped: exiting");
    emit finished(program::Done);
}

void Gateway::reconfigure(const program::Configuration &running, const QStringList &applied)
{
    m_configuration = running;
    Components &r = *m_components;
    if (!r.pool)
        return;
    // Modules added start, modules removed stop after their part in flight; the pacing of each.
    r.pool->configure(poolModules(running), poolRoutes(running), running.blockedAfter);
    r.store.setMaxQueued(running.maxQueued);
    r.api->setMaxAge(running.maxAge);
    r.hooks->setCommand(running.onReceive);
    r.inbox->setHookPending(!running.onReceive.isEmpty());
    // The token file's path waits for a restart, but its lines are read again: a token added
    // or taken away counts from now on. A file that does not read keeps the tokens there were.
    if (r.tokens->load())
        r.router.setTokens(r.tokens->table());
    else
        m_log.error(u"the token file %1 was not read again, its tokens kept: %2",
                    FilePath{r.tokens->path()}, SystemText{r.tokens->errorString()});
    if (applied.contains(u"keep"_s))
        purge();
    {
        // Every SIGHUP reads the secret files again (a secret rotated keeps the configuration
        // as it was). A secret or CA file that cannot be used keeps the endpoints there were.
        if (const QString refusal =
                r.webhooks->configure(webhookEndpoints(running), running.webhookMaxAge);
            !refusal.isEmpty())
            m_log.error(u"the webhooks were not changed: %1", SystemText{refusal});
    }
}

} // namespace gateway::daemon
