#pragma once
// Helpers shared by the core test suites.
#include <functional>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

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

}  // namespace qx::testing
