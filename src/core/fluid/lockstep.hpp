#pragma once
// Per-particle sums in lockstep. A particle's sums are chains of dependent additions over
// its few pairs, and the loop over them ends where no branch predictor can tell; four
// particles advance together instead, one pair each per round, so four chains overlap and
// the loop ends once per four particles. A particle out of pairs reads a neutral pair (an
// index picked without a branch) whose terms leave every sum as it is.
#include <algorithm>
#include <cstddef>

namespace qx::fluid {

// Four particles at walk positions m .. m + 3 of a table with per-position pair starts:
// round t reads pair pair(l, t) of particle l, or the neutral pair once it has no more.
struct Lockstep {
    std::size_t at[4], len[4], rounds = 0, neutral;

    template <class Table>
    Lockstep(const Table& table, std::size_t m, std::size_t neutral_pair) : neutral(neutral_pair) {
        for (int l = 0; l < 4; ++l) {
            at[l] = table.starts[m + l];
            len[l] = table.starts[m + l + 1] - at[l];
            rounds = std::max(rounds, len[l]);
        }
    }
    std::size_t pair(int l, std::size_t t) const { return t < len[l] ? at[l] + t : neutral; }
};

}  // namespace qx::fluid
