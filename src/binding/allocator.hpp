// An allocator on the interpreter's small-object allocator.
#pragma once

#include "python.hpp"

#include <cstddef>
#include <limits>
#include <new>

namespace zelvo::py {

// For containers that are made, changed and dropped only under the interpreter lock, which every
// call needs. Blocks of up to 512 bytes come from the interpreter's pools, which serve them much
// faster than malloc; its blocks are aligned to 16 bytes.
template <class T>
struct InterpreterAllocator {
    static_assert(alignof(T) <= 16, "the interpreter's allocator aligns to 16 bytes");
    using value_type = T;

    InterpreterAllocator() noexcept = default;
    template <class U>
    InterpreterAllocator(const InterpreterAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
        void* block = PyObject_Malloc(count * sizeof(T));
        if (!block) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, std::size_t) noexcept { PyObject_Free(block); }

    friend bool operator==(const InterpreterAllocator&, const InterpreterAllocator&) noexcept { return true; }
};

}  // namespace zelvo::py
