#pragma once

// A request the API will not carry out, and why: an error answer with the field at fault.

#include "http/request.h"

#include <QString>

namespace gateway::api {

struct Refusal {
    int status = 400;
    QString error;
    QString field; // empty when no one field is at fault

    http::Response response() const { return http::Response::error(status, error, field); }
};

} // namespace gateway::api
