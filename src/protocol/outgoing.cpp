/*
 * Cuts a message into parts and walks a fixed table of them: storeMessage fills the table, then
 * each acknowledgement clears the current entry and steps on, an empty entry or the table's end
 * marking the message as done.
 */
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

std::optional<std::vector<Text>> splitMessage(TextView text)
{
    std::vector<Text> parts;
    std::size_t start = 0;
    do {
        std::size_t length = std::min(PartLength, text.size() - start);
        const std::size_t end = start + length;
        // With a pair at units 69 and 70, this part takes 69 units and the next starts at 69.
        if (end < text.size() && isHighSurrogate(text[end - 1]) && isLowSurrogate(text[end]))
            --length;
        // Checked before adding, so ten parts pass; shortened parts can make even 700 units fail.
        if (parts.size() == PartCount)
            return std::nullopt;
        parts.emplace_back(text.substr(start, length));
        start += length;
    } while (start < text.size());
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
