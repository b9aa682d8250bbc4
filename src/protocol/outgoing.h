#pragma once

// The outgoing queue: a message cut into parts of at most 70 code units, at most ten of them,
// each handed to the module after it acknowledged the one before.

#include "protocol/wire.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace protocol {

constexpr std::size_t PartLength = 70;
constexpr std::size_t PartCount = 10;
constexpr std::size_t MaxMessageLength = PartLength * PartCount;

using PartTable = std::array<Text, PartCount>;

// Where the parts of a text end (each just past its last code unit), in order, by the rule of
// splitMessage but however many there are: an empty text ends one empty part at 0.
std::vector<std::size_t> partEnds(TextView text);

// The parts of a message in sending order. Cuts fall every 70 code units, except that a cut
// never splits a surrogate pair: such a part ends one code unit early and the pair opens the
// next part. An empty text is one empty part. A text that needs more than ten parts has none.
std::optional<std::vector<Text>> splitMessage(TextView text);

// Stores a new message: entries 0 to parts - 1 hold its parts, every later entry is emptied so
// that nothing left over from an earlier message is ever sent as part of this one.
void storeMessage(PartTable &table, const std::vector<Text> &parts);

// The module acknowledged the part at `partIndex` (0 to 9): empties that entry and moves
// `partIndex` on. True when the entry it now points at is to be sent; false when the message is
// done, and the queue is then idle at index 0.
bool advanceOnAcknowledgement(PartTable &table, std::int16_t &partIndex);

} // namespace protocol
