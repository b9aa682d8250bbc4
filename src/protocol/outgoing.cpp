#include "protocol/outgoing.h"

#include <cassert>

namespace protocol {

namespace {

bool isHighSurrogate(char16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

} // namespace

std::vector<std::size_t> partEnds(TextView text)
{
    std::vector<std::size_t> ends;
    std::size_t start = 0;
    do {
        std::size_t end = start + std::min(PartLength, text.size() - start);
        if (end < text.size() && isHighSurrogate(text[end - 1]) && isLowSurrogate(text[end]))
            --end;
        ends.push_back(end);
        start = end;
    } while (start < text.size());
    return ends;
}

std::optional<std::vector<Text>> splitMessage(TextView text)
{
    const std::vector<std::size_t> ends = partEnds(text);
    if (ends.size() > PartCount)
        return std::nullopt;
    std::vector<Text> parts;
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        parts.emplace_back(text.substr(start, end - start));
        start = end;
    }
    return parts;
}

void storeMessage(PartTable &table, const std::vector<Text> &parts)
{
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = i < parts.size() ? parts[i] : Text{};
}

bool advanceOnAcknowledgement(PartTable &table, std::int16_t &partIndex)
{
    assert(partIndex >= 0 && static_cast<std::size_t>(partIndex) < PartCount);
    table[static_cast<std::size_t>(partIndex)].clear();
    ++partIndex;
    // The bound is tested first, since index 10 has no entry.
    if (static_cast<std::size_t>(partIndex) == PartCount ||
        table[static_cast<std::size_t>(partIndex)].empty()) {
        partIndex = 0;
        return false;
    }
    return true;
}

} // namespace protocol
