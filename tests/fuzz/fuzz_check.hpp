#pragma once
// What every harness shares: a failed property prints what broke and aborts, so libFuzzer
// saves the input as a crash, exactly as it does for a sanitizer report.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qx::fuzz {

[[noreturn]] inline void property_failed(std::string_view what, const char* file, int line) {
    std::fprintf(stderr, "\nproperty failed at %s:%d: %.*s\n", file, line, int(what.size()), what.data());
    std::abort();
}

}  // namespace qx::fuzz

#define QX_FUZZ_REQUIRE(condition, what)                                              \
    do {                                                                              \
        if (!(condition)) ::qx::fuzz::property_failed(what, __FILE__, __LINE__);      \
    } while (0)
