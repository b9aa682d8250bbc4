/*
 * Takes the first answer to a request, stores it and tells the server, or drops it once the
 * exchange is over.
 */
#include "http/responder.h"

using namespace Qt::StringLiterals;

namespace gateway::http {

Exchange::Exchange(QObject *parent) : QObject(parent) {}

Exchange::~Exchange() = default;

void Exchange::send(Response response)
{
    if (!isOpen())
        return;
    if (!isValidStatus(response.status))
        response = Response::error(500, u"the answer had no valid status"_s);
    // Stored before the callback runs, since the server reads the answer back from here.
    m_answer = std::move(response);
    if (m_answered)
        m_answered();
}

void Exchange::end()
{
    if (m_over)
        return;
    // Set before the signal, so a slot that answers or ends again does nothing.
    m_over = true;
    emit ended();
}

void Responder::send(Response response) const
{
    if (m_exchange)
        m_exchange->send(std::move(response));
}

void Responder::sendError(int status, const QString &what, const QString &field) const
{
    send(Response::error(status, what, field));
}

} // namespace gateway::http
