// The stack test: the lowest usable address of the thread's stack, found once per thread.
#include "stack.hpp"

#include <pthread.h>

#include <cstdint>

namespace zelvo::py {

namespace {

// Zero when the bounds cannot be had: the test then never fires (the recursion limit still does).
std::uintptr_t find_stack_low() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attributes, &low, &size) == 0;
    pthread_attr_destroy(&attributes);
    return known ? reinterpret_cast<std::uintptr_t>(low) : 0;
}

}  // namespace

bool stack_nearly_exhausted(std::size_t margin) noexcept {
    // A plain integer per thread: nothing to release when the thread ends.
    thread_local const std::uintptr_t low = find_stack_low();
    // The frame address, not a local's: under AddressSanitizer locals may live on a fake stack.
    const auto position = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return low != 0 && position > low && position - low < margin;
}

}  // namespace zelvo::py
