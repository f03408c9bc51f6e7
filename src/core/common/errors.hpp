#pragma once
// Failures leave the core as these typed exceptions; the binding layer maps each type to
// its Python exception in one place. Messages are the exact user-visible text.
#include <stdexcept>
#include <string>

namespace qx {

// The common base: keeps the message whole. A message quotes caller text (a node type, a
// YAML key, a WGSL type name), which may hold a NUL; what() is a C string and ends there.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message) : std::runtime_error(message), message_(message) {}
    explicit Failure(const char* message) : Failure(std::string(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A size, length, stored index or value the caller gave is invalid (Python ValueError).
struct InvalidArgument : Failure {
    using Failure::Failure;
};

// An index passed to a method is out of range (Python IndexError).
struct IndexOutOfRange : Failure {
    using Failure::Failure;
};

// A back end outside the kernels failed: GPU device, codec (Python RuntimeError).
struct BackendFailure : Failure {
    using Failure::Failure;
};

// A result the caller asked for cannot be held in memory (Python MemoryError); the message
// says how large it would have been.
struct OutOfMemory : Failure {
    using Failure::Failure;
};

// An internal invariant of a kernel does not hold (an index stored in an array that points
// outside the arrays, bytes that cannot be read as the element type). Python sees the
// module's internal-failure exception, which deliberately is not an Exception subclass.
struct InternalFailure : Failure {
    using Failure::Failure;
};

}  // namespace qx
