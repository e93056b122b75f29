// Records that a forked child renews before its first use: what other threads held is gone there.
//
// fork() copies only the calling thread. Whatever another thread held or waited in at that moment
// stays in the child as it was, with nobody left to let it go: a std::mutex stays locked for ever,
// a condition variable keeps waiters that will never leave (glibc's signalling waits for them), a
// queue keeps entries of threads that do not exist. The interpreter renews its own locks in the
// child; ours are renewed here.
//
// A class that holds such a record derives from RenewedAfterFork and renews it in
// renew_in_child(), which runs in the child inside fork() itself, before the child can start a
// thread or run any other code: it must neither lock nor wait on what it renews (replacing it
// whole, and leaking the old copy, is the way), and may allocate. Every live object of such a
// class is on one list, whose mutex fork() takes in the parent first, so that no object is half
// registered in the child.
#pragma once

namespace zelvo {

class RenewedAfterFork {
public:
    RenewedAfterFork(const RenewedAfterFork&) = delete;
    RenewedAfterFork& operator=(const RenewedAfterFork&) = delete;

    // Runs renew_in_child() of every live object, as the child of a fork does; for tests, which
    // cannot fork a process whose threads they need.
    static void renew_all_as_in_child() noexcept;

protected:
    RenewedAfterFork();
    ~RenewedAfterFork();

    virtual void renew_in_child() noexcept = 0;

private:
    friend struct RenewedList;
    RenewedAfterFork* previous_ = nullptr;
    RenewedAfterFork* next_ = nullptr;
};

}  // namespace zelvo
