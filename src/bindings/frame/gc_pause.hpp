#pragma once
// Pauses the cyclic garbage collector while a result made of many fresh containers is built
// (a list of a million lists of floats): such containers cannot form cycles, yet each
// allocation counts towards the next collection, which would rescan the growing result again
// and again. The collector's previous state is restored on every path.
#include "frame/python.hpp"

namespace qx::py {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace qx::py
