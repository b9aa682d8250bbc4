#pragma once

#include <QStringView>

#include <optional>

namespace vk37::link {

// A port as typed into the window: the whole text as a signed 32-bit decimal number, with
// optional blanks (spaces or tabs) around it and an optional + or - sign before the digits.
// Anything else (empty, a fraction, grouping, a value outside 32 bits) does not convert.
// No range check: what the socket accepts is the socket's matter.
std::optional<qint32> portFromText(QStringView text);

} // namespace vk37::link
