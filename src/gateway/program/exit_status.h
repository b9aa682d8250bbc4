#pragma once

// The statuses vk37-smsd ends with; --help and the manual page list them.

namespace gateway::program {

enum ExitStatus : int {
    Done = 0,     // stopped by SIGTERM or SIGINT; the backup written
    Failure = 1,  // could not start, or stopped on a fault; the backup failed
    BadUsage = 2, // a bad option or configuration, named on standard error
};

} // namespace gateway::program
