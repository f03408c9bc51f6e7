#pragma once
// A growable array of trivial values whose new room is left uninitialised, for scratch that
// is always written before it is read: growing a std::vector would first fill the room,
// one more pass over memory that is about to be written anyway.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace qx {

template <class T>
class RawBuffer {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);

public:
    // Room for at least n values; the contents are undefined after a call that grows the
    // buffer. Growth is by half again at least (plus an eighth over n), so that a buffer
    // whose need creeps up from call to call is seldom allocated anew, and each new
    // allocation's first touch is paid seldom.
    T* reserve(std::size_t n) {
        if (n > capacity_) {
            data_.reset();
            capacity_ = 0;
            std::size_t capacity = std::max(n + n / 8, capacity_before_ + capacity_before_ / 2);
            try {
                data_.reset(new T[capacity]);
            } catch (const std::bad_alloc&) {
                capacity = n;  // the room asked for may still fit where the margin did not
                data_.reset(new T[capacity]);
            }
            capacity_ = capacity_before_ = capacity;
        }
        return data_.get();
    }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t capacity_ = 0;
    std::size_t capacity_before_ = 0;  // survives a failed allocation, for the next growth
};

}  // namespace qx
