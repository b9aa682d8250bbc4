#pragma once

// The JSON the API speaks. Output: compact UTF-8 in which NUL and lone surrogates are escaped
// (\u0000, \ud800), as are the other control characters, '"' and '\'; every other code unit is
// carried as it is (no \u escape for non-ASCII, U+2028 or U+FFFF). Objects keep the order their
// fields were written in. Input: a body must be one JSON object in UTF-8, nothing else.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace gateway::http::json {

// `text` as a JSON string, quotes included, appended to `out`.
void appendString(QByteArray &out, QStringView text);
QByteArray quoted(QStringView text);

// Any JSON value (an object's fields in QJsonObject's order, that is sorted by name).
void appendValue(QByteArray &out, const QJsonValue &value);
QByteArray encode(const QJsonValue &value);

// An object written field by field, in the order of the calls:
//   json::Object().add("id", 17).add("to", to).add("error", nullptr).bytes()
// A value may be a piece of JSON written before (addRaw), such as another object or a list.
class Object
{
public:
    Object &addValue(QStringView name, const QJsonValue &value);
    Object &add(QStringView name, QStringView text);
    Object &add(QStringView name, const QString &text) { return add(name, QStringView(text)); }
    Object &add(QStringView name, const char *text) { return add(name, QString::fromUtf8(text)); }
    Object &add(QStringView name, qint64 number);
    Object &add(QStringView name, int number) { return add(name, qint64{number}); }
    Object &add(QStringView name, bool value);
    Object &add(QStringView name, std::nullptr_t);
    Object &addRaw(QStringView name, QByteArrayView json);
    QByteArray bytes() const { return m_out + '}'; }

private:
    void name(QStringView name);
    QByteArray m_out = QByteArrayLiteral("{");
};

// A time in milliseconds since the epoch as the API writes it: "2026-12-24T10:00:00Z", whole
// seconds (a part of a second is dropped), UTC.
QString timeText(qint64 time);

// A list of pieces of JSON written before: "[a,b,c]".
QByteArray array(const QList<QByteArray> &items);

// The body as a JSON object; nullopt with `problem` set when it is not JSON (or not UTF-8), or
// not an object, or an object in it (at any depth) has a name twice ({"to":"1","to":"2"}: which
// one the client meant is not for the server to guess).
enum class ParseProblem { NotJson, NotObject, DuplicateName };
std::optional<QJsonObject> parseObject(const QByteArray &body, ParseProblem *problem = nullptr);

} // namespace gateway::http::json
