#pragma once
// How large a result a kernel may build before it refuses with OutOfMemory: a quarter of the
// memory the process may use (the smaller of physical memory and the address-space limit).
// A result that outgrows it would, with its copies and the Python objects made from it, take
// the machine's memory or end in a failed allocation after seconds of work; counting first
// and refusing early answers the same question at once.
#include <cstddef>

namespace qx {

std::size_t result_byte_budget();

}  // namespace qx
