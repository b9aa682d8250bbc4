#pragma once

// The check of the fuzz targets: a broken rule prints what broke and aborts, in every build
// type (NDEBUG does not turn it off).

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void broken(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzz

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::fuzz::broken(#condition, __FILE__, __LINE__);                                        \
    } while (false)
