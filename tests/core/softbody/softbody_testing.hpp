#pragma once
// Helpers shared by the softbody tests.
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/deferred_array.hpp"

namespace qx::softbody::testing {

template <class T>
bool same_bytes(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
}

// An array argument that must not be looked at: resolving it throws.
struct Untouchable : std::logic_error {
    using std::logic_error::logic_error;
};
template <class T>
DeferredArray<T> untouchable(std::string name) {
    return [name]() -> std::span<T> { throw Untouchable(name + " was resolved"); };
}

// An array argument that appends its name to `log` when it is resolved.
template <class T>
DeferredArray<T> logged(std::span<T> elements, std::vector<std::string>& log, std::string name) {
    return [elements, &log, name] {
        log.push_back(name);
        return elements;
    };
}

}  // namespace qx::softbody::testing
