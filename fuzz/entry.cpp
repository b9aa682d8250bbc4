// The libFuzzer entry point of one target; VK37_FUZZ_ENTRY names its entry function.

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return fuzz::VK37_FUZZ_ENTRY(data, size);
}
