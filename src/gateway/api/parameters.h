#pragma once

// A route's query read item by item: only the names the route knows, each at most once, each
// value checked. The first problem found is kept as the refusal (400, with the item's name as
// its field); the readers answer their default after it, so a handler reads every item and then
// looks once:
//
//     Parameters p(request.query, {u"after", u"limit", u"order"});
//     query.after = p.id(u"after");
//     query.limit = p.number(u"limit", 1, 1000, 100);
//     query.order = p.order();
//     if (p.refusal)
//         return out.send(p.refusal->response());

#include "api/refusal.h"
#include "store/store.h"

#include "http/request.h"

#include <QList>
#include <QStringView>

#include <chrono>
#include <initializer_list>
#include <optional>

namespace gateway::api {

// An id in a path or a query: 1 to 18 decimal digits, nothing else. minimum 0 lets "0" pass.
std::optional<qint64> readId(QStringView text, qint64 minimum = 1);

class Parameters
{
public:
    Parameters(const http::QueryItems &query, std::initializer_list<QStringView> known);

    // The item's value, or none when absent.
    std::optional<QString> value(QStringView name) const;

    // An id (0 allowed: before the first); none when absent.
    std::optional<qint64> id(QStringView name);
    // An integer from minimum to maximum; `fallback` when absent.
    int number(QStringView name, int minimum, int maximum, int fallback);
    // "wait": seconds from 0 to 60, with at most three decimals; 0 when absent.
    std::chrono::milliseconds wait(QStringView name = u"wait");
    // "order": asc (the default) or desc.
    store::Order order(QStringView name = u"order");
    // "state": a comma-separated list of state names; empty (every state) when absent.
    QList<store::MessageState> states(QStringView name = u"state");

    std::optional<Refusal> refusal;

private:
    void refuse(QStringView name, const QString &error);

    const http::QueryItems &m_query;
};

} // namespace gateway::api
