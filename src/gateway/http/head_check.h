#pragma once

// The first look at a request's head, on the bytes as they arrived and before libmicrohttpd
// reads them: the faults that libmicrohttpd 0.9.75 would answer itself, in its own form (HTML,
// some with their status line and header block twice), are refused here with the contract's
// JSON instead. What it handles well, or hands on to admit() (dispatch.h), passes: a blank in a
// field's name, a missing Host, two lengths, a folded field line, leading empty lines.

#include "http/request.h"

#include <QByteArrayView>

#include <optional>

namespace gateway::http {

struct HeadCheck {
    enum class Verdict {
        Incomplete, // no end of the head yet, and nothing wrong in the lines that are in
        Pass,       // a whole head that libmicrohttpd may read
        Refuse,     // answer `refusal` and close the connection
    };
    Verdict verdict = Verdict::Incomplete;
    std::optional<Response> refusal;
};

// `bytes`: what arrived of the connection so far (at most `limit` + 1 of it is looked at). A
// head whose end is not within `limit` bytes is a 431.
HeadCheck checkHead(QByteArrayView bytes, qsizetype limit);

// A refusal as the bytes to write: HTTP/1.1, a Date, `Connection: close`, Content-Length.
QByteArray closingAnswer(const Response &response);

} // namespace gateway::http
