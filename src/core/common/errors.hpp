#pragma once
// Failures leave the core as these typed exceptions; the binding layer maps each type to
// its Python exception in one place. Messages are the exact user-visible text.
#include <stdexcept>
#include <string>

namespace qx {

// A size, length, stored index or value the caller gave is invalid (Python ValueError).
struct InvalidArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An index passed to a method is out of range (Python IndexError).
struct IndexOutOfRange : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A back end outside the kernels failed: GPU device, codec (Python RuntimeError).
struct BackendFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A result the caller asked for cannot be held in memory (Python MemoryError); the message
// says how large it would have been.
struct OutOfMemory : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// An internal invariant of a kernel does not hold (an index stored in an array that points
// outside the arrays, bytes that cannot be read as the element type). Python sees the
// module's internal-failure exception, which deliberately is not an Exception subclass.
struct InternalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace qx
