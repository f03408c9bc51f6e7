#pragma once
// Which vector lanes the kernels may use beyond the baseline instruction set. Kernels that
// have an AVX2 form take it where the processor has the instructions; every such form gives
// the bytes of the plain form, and tests switch the lanes off to run both on one machine.
namespace qx {

// True when AVX2 lanes are available and not switched off.
bool avx2_lanes();

// Switches the AVX2 forms on (where the processor has them) or off; for tests.
void set_avx2_lanes(bool on);

}  // namespace qx
