#pragma once

// The statuses vk37-sms ends with; --help and the README list them for the users.

namespace cli {

enum ExitStatus : int {
    Done = 0,          // every part acknowledged; listen ended by a signal, all written
    ModuleFailure = 1, // the module answered a part with a failure frame
    BadUsage = 2,      // bad option or input: nothing was sent
    LinkFailure = 3,   // the link could not be opened, or broke
    NoAnswer = 4,      // a part got no answer within --timeout
    OutputFailure = 5, // standard output or the --log file could not be written
};

// An interrupted send ends as a shell reports a process ended by that signal.
constexpr int interruptedStatus(int signalNumber)
{
    return 128 + signalNumber;
}

} // namespace cli
