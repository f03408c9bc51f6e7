#pragma once
// Scratch that outlives a call, one per calling thread. Kernels that need megabytes of
// temporaries keep them here: a plain script calling a kernel in a loop would otherwise have
// the C library hand each call's large blocks back to the system and fault them in again, a
// page at a time, on the next call. Each kernel names its own scratch type, so two kernels
// never share (or clobber) one; a kernel never calls back into Python, so a scratch is never
// in use twice on one thread.
namespace qx {

template <class T>
T& thread_scratch() {
    thread_local T scratch;
    return scratch;
}

}  // namespace qx
