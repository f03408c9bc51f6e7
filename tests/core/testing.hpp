#pragma once
// Helpers shared by the core test suites.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/vector_lanes.hpp"

namespace qx::testing {

// What a call threw, as "<kind>: <message>", or "" when it returned normally. The kind is
// the core's exception type, so a test that expects a ValueError message also fails when
// the same text arrives as an internal failure.
inline std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const InvalidArgument& e) {
        return std::string("InvalidArgument: ") + e.what();
    } catch (const IndexOutOfRange& e) {
        return std::string("IndexOutOfRange: ") + e.what();
    } catch (const BackendFailure& e) {
        return std::string("BackendFailure: ") + e.what();
    } catch (const InternalFailure& e) {
        return std::string("InternalFailure: ") + e.what();
    }
    return "";
}

// The message of an InvalidArgument thrown by `call`, "" when it returned normally. Any
// other exception escapes and fails the test.
inline std::string invalid_argument_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

// Runs `outer` with the interrupt hook calling `inner` at every check outside `inner`
// itself: what a host's signal handler may do from inside a long kernel.
inline void with_reentrant_hook(const std::function<void()>& outer, const std::function<void()>& inner) {
    static const std::function<void()>* inner_call = nullptr;
    static bool inside = false;
    inner_call = &inner;
    set_interrupt_hook([] {
        if (!inside) {
            inside = true;
            (*inner_call)();
            inside = false;
        }
        return false;
    });
    outer();
    set_interrupt_hook(nullptr);
    inner_call = nullptr;
}

// Bitwise equality except that any NaN matches any NaN. Which NaN an operation passes on
// depends on the operand order the compiler picks for a commutative operation, or on its
// folding (-a) * (-a) into a * a, differently at each optimisation level; every number,
// infinity and signed zero must still match bit for bit.
inline ::testing::AssertionResult same_values(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " vs " << b.size();
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k] != a[k] && b[k] != b[k]) continue;
        if (std::memcmp(&a[k], &b[k], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "first difference at " << k << ": " << a[k] << " vs " << b[k];
    }
    return ::testing::AssertionSuccess();
}

// Whether this processor has AVX2, so that switching the lanes on runs their forms at all.
inline bool processor_has_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// Runs body(lanes) with the AVX2 forms of the kernels on and off, so that both forms are
// checked on this machine, then leaves them on. `lanes` is whether they are really on: on a
// processor without AVX2 the body runs once, with lanes false, since switching them "on"
// would run the scalar form again and compare it with itself; the test records that only
// the scalar form was checked.
inline void with_and_without_lanes(const std::function<void(bool)>& body) {
    if (!processor_has_avx2()) {
        ::testing::Test::RecordProperty("lanes", "scalar form only: this processor has no AVX2");
        set_avx2_lanes(false);
        body(false);
        set_avx2_lanes(true);
        return;
    }
    for (const bool on : {true, false}) {
        set_avx2_lanes(on);
        body(avx2_lanes());
    }
    set_avx2_lanes(true);
}

}  // namespace qx::testing
