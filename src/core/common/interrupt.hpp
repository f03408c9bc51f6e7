#pragma once
// Stopping a long call early. Loops whose length the caller sets without bound (substeps,
// solver iterations, march steps) ask between two rounds whether the caller wants the call
// to end, e.g. after Ctrl-C. The core cannot tell by itself: the host program installs a
// hook that answers. Only the thread that made the call asks, never a pool worker, and
// never per element: once per round, so the question costs nothing next to the round.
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

}  // namespace qx
