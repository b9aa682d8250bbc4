#pragma once

// What the emulator answers to each part it receives.

#include "module-emulator/options.h"
#include "protocol/wire.h"

#include <QChar>
#include <QString>

#include <optional>

namespace emulator {

struct Answer {
    enum class Kind { None, Acknowledgement, Failure };
    Kind kind = Kind::None;
    std::optional<QChar> subCode; // Failure: none for a failure frame without one

    friend bool operator==(const Answer &, const Answer &) = default;
};

// The answer to the part numbered `partNumber` (the first part received is 1).
Answer answerFor(const AnswerPolicy &policy, int partNumber);

// The frame that carries the answer (empty for no answer).
protocol::Text answerFrame(const Answer &answer);

// "acknowledgement", "failure, sub-code "1"", "failure without sub-code", "no answer".
QString describe(const Answer &answer);

} // namespace emulator
