/*
 * Checks a request's query and reads typed values out of it. The constructor refuses unknown and
 * repeated names; the readers then return a parameter's value, or a harmless fallback when it is
 * absent or malformed. A malformed value also sets refusal, so the caller must look at refusal
 * after its last read and before it uses what it got.
 */
#include "api/parameters.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace gateway::api {

namespace {

QString allStateNames()
{
    QStringList names;
    for (int i = 0; i < store::MessageStateCount; ++i)
        names << store::stateName(store::MessageState(i));
    return names.join(u", "_s);
}

} // namespace

std::optional<qint64> readId(QStringView text, qint64 minimum)
{
    // Eighteen digits stay below the 64-bit maximum of about 9.2 * 10^18, so the conversion cannot
    // overflow. Signs, spaces and non-ASCII digits are refused one by one below.
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
    }
    const qint64 id = text.toLongLong();
    if (id < minimum)
        return std::nullopt;
    return id;
}

Parameters::Parameters(const http::QueryItems &query, std::initializer_list<QStringView> known)
    : m_query(query)
{
    for (qsizetype i = 0; i < query.size() && !refusal; ++i) {
        const QString &name = query.at(i).first;
        if (std::find(known.begin(), known.end(), QStringView(name)) == known.end()) {
            refuse(name, u"%1 is not a parameter of this route"_s.arg(name));
            break;
        }
        // Once this passes, value() may return the first match, as there is no second.
        for (qsizetype j = 0; j < i; ++j) {
            if (query.at(j).first == name) {
                refuse(name, u"%1 is given twice"_s.arg(name));
                break;
            }
        }
    }
}

std::optional<QString> Parameters::value(QStringView name) const
{
    for (const auto &[key, value] : m_query) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

void Parameters::refuse(QStringView name, const QString &error)
{
    // The first refusal stands; later ones are dropped.
    if (!refusal)
        refusal = Refusal{400, error, name.toString()};
}

std::optional<qint64> Parameters::id(QStringView name)
{
    const auto text = value(name);
    if (!text)
        return std::nullopt;
    const auto id = readId(*text, 0);
    if (!id)
        refuse(name, u"%1 must be an id: up to 18 decimal digits"_s.arg(name));
    return id;
}

int Parameters::number(QStringView name, int minimum, int maximum, int fallback)
{
    const auto text = value(name);
    if (!text)
        return fallback;
    const auto n = readId(*text, 0);
    if (!n || *n < minimum || *n > maximum) {
        refuse(name,
               u"%1 must be a whole number from %2 to %3"_s.arg(name).arg(minimum).arg(maximum));
        return fallback;
    }
    // The cast cannot cut anything off: *n lies between two ints by now.
    return int(*n);
}

std::chrono::milliseconds Parameters::wait(QStringView name)
{
    static const QRegularExpression form(uR"(^(\d{1,2})(?:\.(\d{1,3}))?$)"_s);
    const auto text = value(name);
    if (!text)
        return {};
    const QRegularExpressionMatch match = form.match(*text);
    // The fraction is padded to three digits and read as milliseconds: "2.5" gives 2000 + 500,
    // "2.05" gives 2000 + 50, and "2" reads "00" as 0. No match becomes -1, refused below together
    // with values such as 60.001.
    const qint64 ms = match.hasMatch() ? match.capturedView(1).toInt() * 1000 +
                                             (match.captured(2) + u"00"_s).left(3).toInt()
                                       : -1;
    if (ms < 0 || ms > 60'000) {
        refuse(name, u"%1 must be a number of seconds from 0 to 60"_s.arg(name));
        return {};
    }
    return std::chrono::milliseconds(ms);
}

store::Order Parameters::order(QStringView name)
{
    const auto text = value(name);
    if (!text || *text == u"asc")
        return store::Order::Ascending;
    if (*text == u"desc")
        return store::Order::Descending;
    refuse(name, u"%1 must be asc or desc"_s.arg(name));
    return store::Order::Ascending;
}

QList<store::MessageState> Parameters::states(QStringView name)
{
    const auto text = value(name);
    if (!text)
        return {};
    QList<store::MessageState> states;
    // One unknown word refuses the whole list, while a state named twice is kept once. An absent
    // parameter and a refused one both give an empty list; only refusal tells them apart.
    for (const QStringView word : QStringView(*text).split(u',')) {
        const auto state = store::stateFromName(word);
        if (!state) {
            refuse(name, u"%1 must be a comma-separated list of %2"_s.arg(name, allStateNames()));
            return {};
        }
        if (!states.contains(*state))
            states << *state;
    }
    return states;
}

} // namespace gateway::api
