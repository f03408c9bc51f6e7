#pragma once
// Where failures become Python exceptions: the internal-failure exception class, the
// translation of the core's typed C++ exceptions, and the "argument '{}': {}" wrapping.
#include <string_view>

#include "frame/python.hpp"

namespace qx::py {

// The module's internal-failure exception: derived directly from BaseException, so a
// handler for Exception does not swallow a broken kernel invariant. Created once per process.
PyObject* internal_failure_type();

// Raises the internal-failure exception with `message` and throws ErrorAlreadySet.
[[noreturn]] void raise_internal_failure(std::string_view message);

// Sets the Python exception that matches the C++ exception being handled. Call only from a
// catch block; returns NULL so trampolines can `return set_error_from_current_exception();`.
PyObject* set_error_from_current_exception() noexcept;

// If the pending Python error is a TypeError, replaces it with a TypeError reading
// "argument '<name>': <message>" whose cause is the original error's cause.
void wrap_argument_type_error(const char* parameter_name) noexcept;

// For lookups that may treat a failure as "not there" (an attribute whose getter raises, a
// value that does not convert): clears the pending error and returns true when it is an
// ordinary failure, an Exception other than MemoryError. KeyboardInterrupt, SystemExit and the
// like, and MemoryError, stay pending (false): the caller must propagate them.
bool clear_ordinary_error() noexcept;

// Sets `type` with the whole of `message`, control characters other than tab and newline
// written as \xNN (so a NUL in caller text neither cuts nor hides the rest).
void set_message(PyObject* type, std::string_view message) noexcept;

// Sets `type` with a message built from `message` (as set_message) and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

}  // namespace qx::py
