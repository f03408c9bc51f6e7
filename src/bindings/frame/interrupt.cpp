/*
 * Connects the core's interrupt query to the interpreter's pending signal handlers, answering yes
 * when one of them raised.
 */
#include "frame/interrupt.hpp"

#include "common/interrupt.hpp"
#include "frame/python.hpp"

namespace qx::py {

namespace {
bool signal_handler_raised() { return PyErr_CheckSignals() != 0; }
}  // namespace

void install_interrupt_hook() noexcept { qx::set_interrupt_hook(&signal_handler_raised); }

}  // namespace qx::py
