#pragma once
// Helpers shared by the softbody tests.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "common/caller_bytes.hpp"

namespace qx::softbody::testing {

template <class T>
bool same_bytes(const std::vector<T>& x, const std::vector<T>& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
}

// Array arguments that cannot be read as 4-byte elements: the one tagged t holds 4t + 1
// bytes, so reading it fails with a message naming its size, which tells apart which
// array a kernel read first.
class Unreadable {
public:
    CallerBytesMut operator()(std::size_t tag) { return store_.emplace_back(4 * tag + 1); }
    // What reading the array tagged t as `type` ("f32", "u32") throws.
    static std::string failure(std::size_t tag, const char* type) {
        return "InternalFailure: array of " + std::to_string(4 * tag + 1) + " bytes leaves a remainder of 1 bytes for " +
               type;
    }

private:
    std::deque<std::vector<uint8_t>> store_;
};

}  // namespace qx::softbody::testing
