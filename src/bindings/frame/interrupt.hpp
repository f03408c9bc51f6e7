#pragma once
// The interpreter's answer to the core's "should this call end?" (common/interrupt.hpp).

namespace qx::py {

// Installs the hook: it runs the pending signal handlers (PyErr_CheckSignals, which does
// so only on the main thread, with the interpreter lock held as it is during every call)
// and answers yes when one of them raised, e.g. KeyboardInterrupt for Ctrl-C. The raised
// exception stays pending and is what the call ends with.
void install_interrupt_hook() noexcept;

}  // namespace qx::py
