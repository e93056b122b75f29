// Shared ownership counted without atomics, for objects that only interpreter-lock holders copy,
// drop and reach.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zelvo::py {

// Like std::shared_ptr, minus the atomic count and the weak references: every copy, every drop
// and every use must happen under the interpreter lock, which orders them.
template <class T>
class LockedShared {
public:
    LockedShared() noexcept = default;
    template <class... A>
    static LockedShared make(A&&... args) {
        LockedShared made;
        made.box_ = new Box{construct(std::forward<A>(args)...), 1};
        return made;
    }
    LockedShared(const LockedShared& other) noexcept : box_(other.box_) {
        if (box_) ++box_->owners;
    }
    LockedShared(LockedShared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    LockedShared& operator=(LockedShared other) noexcept {
        std::swap(box_, other.box_);
        return *this;
    }
    ~LockedShared() {
        if (box_ && --box_->owners == 0) destroy(box_);
    }

    T& operator*() const noexcept { return box_->value; }
    T* operator->() const noexcept { return &box_->value; }
    T* get() const noexcept { return box_ ? &box_->value : nullptr; }
    explicit operator bool() const noexcept { return box_ != nullptr; }

private:
    // An aggregate is built with braces (not every compiler takes parentheses for one yet), any
    // other type with parentheses, so that an initializer_list constructor is never picked instead.
    template <class... A>
    static T construct(A&&... args) {
        if constexpr (std::is_aggregate_v<T>) {
            return T{std::forward<A>(args)...};
        } else {
            return T(std::forward<A>(args)...);
        }
    }
    struct Box {
        T value;
        std::size_t owners;
    };
    // Out of line, so that an owner's destructor keeps a small frame: objects that own one
    // another in long chains (proxies over proxies) are destroyed recursively.
    [[gnu::noinline]] static void destroy(Box* box) noexcept { delete box; }
    Box* box_ = nullptr;
};

}  // namespace zelvo::py
