#pragma once

// The EventStore on a thread of its own, so that the event loop never waits on the database.
// Each call runs there in the order made, and its answer comes back on this object's thread;
// it is dropped when `context` was destroyed meanwhile.

#include "webhook/event_store.h"

#include <QObject>
#include <QPointer>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>

namespace gateway::webhook {

class EventStoreThread : public QObject
{
    Q_OBJECT

public:
    EventStoreThread(QString url, QString holder, QObject *parent = nullptr);
    ~EventStoreThread() override; // waits for the call under way

    bool isShared() const { return m_shared; }
    quint64 commitCount() const;

    // `done` gets the answer, or nullopt and the failure's text.
    template <typename T>
    void run(std::function<T(EventStore &)> op, QObject *context,
             std::function<void(const std::optional<T> &, const QString &)> done)
    {
        QPointer<QObject> guard(context);
        QPointer<EventStoreThread> self(this);
        post([this, op = std::move(op), guard, self, done = std::move(done)] {
            std::optional<T> answer;
            QString failure;
            try {
                answer = op(*m_store);
            } catch (const EventStoreFailure &f) {
                failure = f.text.isEmpty() ? u"the store failed"_qs : f.text;
            }
            QMetaObject::invokeMethod(this, [guard, done, answer, failure] {
                if (guard)
                    done(answer, failure);
            });
        });
    }

    // The same, waiting for the answer (at the start, before anything may write events).
    template <typename T>
    std::optional<T> runNow(std::function<T(EventStore &)> op, QString *failure)
    {
        std::optional<T> answer;
        postAndWait([&] {
            try {
                answer = op(*m_store);
            } catch (const EventStoreFailure &f) {
                *failure = f.text;
            }
        });
        return answer;
    }

private:
    void post(std::function<void()> work);
    void postAndWait(std::function<void()> work);

    QThread m_thread;
    QObject *m_worker = nullptr; // lives on m_thread
    std::unique_ptr<EventStore> m_store;
    bool m_shared = false;
};

} // namespace gateway::webhook
