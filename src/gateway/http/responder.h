#pragma once

// Answers that may come later. A route's handler gets the request and a Responder; it may
// answer before it returns, or keep the responder and answer once a commit is done or a long
// poll is over. Until then the connection waits, suspended, and costs no time.
//
// A client that goes away while its request waits ends the exchange: ended() is emitted, the
// responder is no longer open, and answering it does nothing. A handler that waits on something
// connects to ended() to stop waiting:
//
//   router.add("GET", "/v1/messages/{id}", {Scope::Read}, [&](const Request &r, Responder out) {
//       Waiter *waiter = store.wait(r.parameter("id"));   // answers later, or never
//       QObject::connect(out.exchange(), &Exchange::ended, waiter, &QObject::deleteLater);
//       QObject::connect(waiter, &Waiter::done, [out](const QByteArray &message) {
//           out.send(Response::json(200, message));
//       });
//   });

#include "http/request.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace gateway::http {

// One request from its handler's call to its end. The server owns it and deletes it once the
// request is over; offline (no server) it simply keeps the answer it was given.
class Exchange : public QObject
{
    Q_OBJECT

public:
    explicit Exchange(QObject *parent = nullptr);
    ~Exchange() override;

    // Whether an answer would still be taken: none given yet, and the client still there.
    bool isOpen() const { return !m_answer && !m_over; }
    // The answer given, if any.
    const std::optional<Response> &answer() const { return m_answer; }

    // Gives the answer; does nothing when one was given or the exchange is over.
    void send(Response response);

signals:
    // The exchange is over: its answer went out, or its client went away (or the server
    // stopped) before it did. Emitted once.
    void ended();

private:
    friend class Server;
    void end();

    std::optional<Response> m_answer;
    bool m_over = false;
    std::function<void()> m_answered; // set by the server: the answer can go out now
};

// A handle on an exchange, cheap to copy; every call is safe after the exchange is over.
class Responder
{
public:
    Responder() = default;
    explicit Responder(Exchange *exchange) : m_exchange(exchange) {}

    void send(Response response) const;
    void sendError(int status, const QString &what, const QString &field = {}) const;
    bool isOpen() const { return m_exchange && m_exchange->isOpen(); }
    // The exchange, to connect to its ended() signal; nullptr once the server deleted it.
    Exchange *exchange() const { return m_exchange; }

private:
    QPointer<Exchange> m_exchange;
};

} // namespace gateway::http
