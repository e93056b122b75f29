// The list of records that a forked child renews, and the fork handlers that walk it.
#include "base/renewed_after_fork.hpp"

#include <mutex>

#include <pthread.h>

namespace zelvo {

// An intrusive list: registering allocates nothing, so it cannot fail. The handlers are installed
// with the first object, once per process (a forked child inherits them).
struct RenewedList {
    std::mutex mutex;
    RenewedAfterFork* first = nullptr;

    static RenewedList& get() {
        static RenewedList* const list = [] {
            auto* made = new RenewedList;  // never destroyed: objects may outlive static destruction
            pthread_atfork(&before_fork, &in_parent, &in_child);
            return made;
        }();
        return *list;
    }

    void add(RenewedAfterFork* object) {
        const std::lock_guard<std::mutex> hold(mutex);
        object->next_ = first;
        if (first) first->previous_ = object;
        first = object;
    }

    void remove(RenewedAfterFork* object) {
        const std::lock_guard<std::mutex> hold(mutex);
        (object->previous_ ? object->previous_->next_ : first) = object->next_;
        if (object->next_) object->next_->previous_ = object->previous_;
    }

    void renew_all() noexcept {
        for (RenewedAfterFork* object = first; object; object = object->next_) object->renew_in_child();
    }

    // fork() runs these on the forking thread: the mutex is held across the fork, so the child's
    // copy of the list is whole and its mutex is held by the child's one thread, which lets it go.
    static void before_fork() noexcept { get().mutex.lock(); }
    static void in_parent() noexcept { get().mutex.unlock(); }
    static void in_child() noexcept {
        RenewedList& list = get();
        list.renew_all();
        list.mutex.unlock();
    }
};

RenewedAfterFork::RenewedAfterFork() { RenewedList::get().add(this); }
RenewedAfterFork::~RenewedAfterFork() { RenewedList::get().remove(this); }

void RenewedAfterFork::renew_all_as_in_child() noexcept {
    RenewedList& list = RenewedList::get();
    const std::lock_guard<std::mutex> hold(list.mutex);
    list.renew_all();
}

}  // namespace zelvo
