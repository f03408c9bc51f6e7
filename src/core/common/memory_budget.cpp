/*
 * Computes the kernels' result budget as a quarter of the smaller of physical memory and the soft
 * address-space limit.
 */
#include "common/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace qx {

std::size_t result_byte_budget() {
    // If neither query succeeds, the budget is SIZE_MAX / 4.
    std::size_t memory = SIZE_MAX;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        memory = std::min<std::size_t>(memory, limit.rlim_cur);
    return memory / 4;
}

}  // namespace qx
