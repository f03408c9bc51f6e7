#pragma once
// An array argument whose bytes are read as elements only when a kernel reaches the check
// that needs them. Some kernels interleave "reinterpret this array" with length checks of
// their own, and the first failure in that order decides what the caller sees; handing the
// kernel a resolver keeps that order in one place, inside the kernel.
#include <functional>
#include <span>

namespace qx {

template <class T>
using DeferredArray = std::function<std::span<T>()>;

// A resolver for elements that are already typed (tests, benchmarks, other core callers).
template <class T>
DeferredArray<T> ready(std::span<T> elements) {
    return [elements] { return elements; };
}

}  // namespace qx
