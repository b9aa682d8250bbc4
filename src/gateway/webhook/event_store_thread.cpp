/*
 * Hands closures to an object living on a second thread, whose event loop runs them one by one in
 * the order posted; the two ways of posting differ only in whether the caller waits.
 */
#include "webhook/event_store_thread.h"

namespace gateway::webhook {

EventStoreThread::EventStoreThread(QString url, QString holder, QObject *parent)
    : QObject(parent), m_store(std::make_unique<EventStore>(std::move(url), std::move(holder)))
{
    // Copied before the thread starts, so isShared() need not reach into the store while a call
    // runs.
    m_shared = m_store->isShared();
    m_thread.setObjectName(QStringLiteral("vk37-webhooks"));
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
}

EventStoreThread::~EventStoreThread()
{
    // The connection is closed on the thread that used it.
    QMetaObject::invokeMethod(m_worker, [this] { m_store.reset(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

quint64 EventStoreThread::commitCount() const
{
    return m_store ? m_store->commitCount() : 0;
}

void EventStoreThread::postAndWait(std::function<void()> work)
{
    // Called from m_thread itself this would deadlock: the caller would block the loop that has to
    // run the work.
    QMetaObject::invokeMethod(m_worker, std::move(work), Qt::BlockingQueuedConnection);
}

void EventStoreThread::post(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_worker, std::move(work));
}

} // namespace gateway::webhook
