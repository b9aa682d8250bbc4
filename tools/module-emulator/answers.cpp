#include "module-emulator/answers.h"

#include "module-emulator/printing.h"
#include "protocol/module_frames.h"

namespace emulator {

Answer answerFor(const AnswerPolicy &policy, int partNumber)
{
    if (policy.silent)
        return {};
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
        return QStringLiteral("acknowledgement");
    case Answer::Kind::Failure:
        return answer.subCode
                   ? QStringLiteral("failure, sub-code %1").arg(quoted(QString(*answer.subCode)))
                   : QStringLiteral("failure without sub-code");
    case Answer::Kind::None:
        break;
    }
    return QStringLiteral("no answer");
}

} // namespace emulator
