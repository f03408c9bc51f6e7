#pragma once
// Scratch that outlives a call, one per calling thread. Kernels that need megabytes of
// temporaries keep them here: a plain script calling a kernel in a loop would otherwise have
// the C library hand each call's large blocks back to the system and fault them in again, a
// page at a time, on the next call. Each kernel names its own scratch type, so two kernels
// never share (or clobber) one. A kernel that lets the host run its signal handlers
// mid-call (check_interrupt) holds its scratch through a ScratchLease instead, since a
// handler may call the same kernel again on the same thread.
#include <memory>

namespace qx {

template <class T>
T& thread_scratch() {
    thread_local T scratch;
    return scratch;
}

// Scratch of type T for one call: the thread's own, reused from call to call, unless a call
// on this thread already holds it; that inner call then gets scratch of its own, so the
// outer call's data stays intact under it.
template <class T>
class ScratchLease {
public:
    ScratchLease() {
        if (busy()) {
            own_ = std::make_unique<T>();
            scratch_ = own_.get();
        } else {
            busy() = true;
            scratch_ = &thread_scratch<T>();
        }
    }
    ~ScratchLease() {
        if (!own_) busy() = false;
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    T& get() { return *scratch_; }

private:
    static bool& busy() {
        thread_local bool held = false;
        return held;
    }
    std::unique_ptr<T> own_;
    T* scratch_;
};

}  // namespace qx
