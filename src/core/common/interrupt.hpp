#pragma once
// Stopping a long call early. Loops whose length the caller sets without bound (substeps,
// solver iterations, march steps) ask between two rounds whether the caller wants the call
// to end, e.g. after Ctrl-C. The core cannot tell by itself: the host program installs a
// hook that answers. Only the thread that made the call asks, never a pool worker, and
// never per element: once per round, so the question costs nothing next to the round.
#include <cstddef>
#include <exception>

namespace qx {

// Thrown by check_interrupt when the hook asks the call to end. The host recorded the
// reason when its hook answered, so the exception carries none.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Returns true when the running call should end. Runs on the calling thread.
using InterruptHook = bool (*)();

// Installs the hook (nullptr: calls are never interrupted).
void set_interrupt_hook(InterruptHook hook) noexcept;

// Throws Interrupted when the hook asks the call to end.
void check_interrupt();

// For loops whose rounds are single elements (a list item, a node, a pair candidate): asks
// once per `period` units of work, so the question stays a rounding error beside the loop.
// tick(w) counts w units; a caller whose rounds differ in cost passes the cost of each.
class InterruptCountdown {
public:
    explicit InterruptCountdown(std::size_t period = std::size_t(1) << 16) : period_(period), left_(period) {}
    void tick(std::size_t work = 1) {
        if (work < left_) {
            left_ -= work;
            return;
        }
        left_ = period_;
        check_interrupt();
    }

private:
    std::size_t period_, left_;
};

}  // namespace qx
