/*
 * Decides the reply to a numbered part, then turns that one Answer value into the frame to send
 * and into the words to print, so that both follow from the same decision.
 */
#include "module-emulator/answers.h"

#include "module-emulator/quoting.h"
#include "protocol/module_frames.h"

using namespace Qt::StringLiterals;

namespace emulator {

Answer answerFor(const AnswerPolicy &policy, int partNumber)
{
    if (policy.silent)
        return {};
    // Silence has been checked first and wins. The test for zero also keeps the remainder from
    // dividing by zero; with failEvery 3, parts 3, 6 and 9 fail and those between are
    // acknowledged.
    if (policy.failEvery > 0 && partNumber % policy.failEvery == 0)
        return {Answer::Kind::Failure, policy.failCode};
    return {Answer::Kind::Acknowledgement, std::nullopt};
}

protocol::Text answerFrame(const Answer &answer)
{
    switch (answer.kind) {
    case Answer::Kind::Acknowledgement:
        return protocol::acknowledgementFrame();
    case Answer::Kind::Failure:
        return answer.subCode ? protocol::failureFrame(answer.subCode->unicode())
                              : protocol::failureFrame();
    case Answer::Kind::None:
        break;
    }
    return {};
}

QString describe(const Answer &answer)
{
    switch (answer.kind) {
    case Answer::Kind::Acknowledgement:
        return u"acknowledgement"_s;
    case Answer::Kind::Failure:
        return answer.subCode ? u"failure, sub-code %1"_s.arg(quoted(QString(*answer.subCode)))
                              : u"failure without sub-code"_s;
    case Answer::Kind::None:
        break;
    }
    return u"no answer"_s;
}

} // namespace emulator
