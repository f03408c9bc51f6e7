/*
 * Keeps one process-wide hook in an atomic. The release store pairs with the acquire load, so a
 * check on any thread sees a hook installed before it.
 */
#include "common/interrupt.hpp"

#include <atomic>

namespace qx {

namespace {
std::atomic<InterruptHook> installed{nullptr};
}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept { installed.store(hook, std::memory_order_release); }

void check_interrupt() {
    const InterruptHook hook = installed.load(std::memory_order_acquire);
    if (hook != nullptr && hook()) throw Interrupted();
}

}  // namespace qx
