// The registry file's lock: an exclusive flock, had at once when it is free, else waited for in
// the kernel's queue by one thread per file and process, which every caller of that process shares.
//
// A blocking flock waits in the kernel's queue and has the lock as soon as its holder lets go,
// where tries with LOCK_NB sleep between them and are overtaken by peers that take the lock in a
// loop. But a blocking flock has no time limit, and only a signal could call it off, which a host
// process may not be able to spare. So it runs on a thread of its own, the file's waiter, while
// each caller waits for it in whatever way suits the caller (its LockWait), for as long as its
// patience lasts:
//
//     caller ──joins──▶ waiter of (device, inode) ──flock(LOCK_EX)──▶ kernel queue
//       ▲                   │ granted: the lock is held on the waiter's own descriptor
//       └──── takes it ─────┘ and handed to one caller, who gives it back when done
//
// A caller that gives up (its patience ran out, or its wait threw) leaves the waiter behind, still
// blocked until the holder lets go; a later caller for the same file joins that waiter instead of
// starting another. So a holder that never lets go costs the process one thread and one descriptor
// per file, however many calls give up on it. A waiter that has the lock when no caller wants it
// any more lets it go, closes its descriptor and ends. (An OFD lock, F_OFD_SETLKW, would block the
// same way; the lock stays a flock because flock and OFD locks do not exclude each other, and
// every process of the host locks the file with flock.)
//
// The lock belongs to an open file description, which a forked child shares through its copies of
// the descriptors: so it is always released with flock(LOCK_UN), which holds for every copy, never
// by a close alone; every descriptor is opened close-on-exec; and in a forked child, where no
// waiter thread exists, a fork handler closes the child's copies of the waiters' descriptors and
// starts the child with no waiters of its own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace zelvo::shm {

// --- Descriptors --------------------------------------------------------------------------------

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes now and reports the result: on some file systems close is where a write fails.
    int close() noexcept { return ::close(std::exchange(fd_, -1)); }

private:
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int fd_;
};

int retry_on_interrupt(auto&& call) {
    int result;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

// --- Waiting ------------------------------------------------------------------------------------

// How long an operation waits for the registry file's lock while others hold it. Waiters queue
// in the kernel, so peers hand the lock on within the time their own appends and scans take,
// which is milliseconds and, on a heavily loaded machine, some seconds for a scan: only a
// process that keeps the lock, stopped or hostile, makes anyone wait this long.
inline constexpr std::chrono::milliseconds kLockPatience{60000};

// Waits at most `slice` for the lock; true once the wait is over (the lock is had, or trying
// for it failed, and the caller looks at why).
using LockStep = std::function<bool(std::chrono::steady_clock::duration slice)>;

// Calls `step` until it returns true, for `patience` at most; returns whether it did. It may
// throw to give up early (the binding's wait does for an exception raised by a signal handler),
// and the operation then ends with that exception, having changed nothing.
using LockWait = std::function<bool(const LockStep& step, std::chrono::milliseconds patience)>;

// The wait of the pure core: steps on the calling thread for the whole patience.
bool wait_for_lock(const LockStep& step, std::chrono::milliseconds patience);

// --- The lock -----------------------------------------------------------------------------------

struct FileWaiter;

// The exclusive flock of one file, held until release() or destruction: either on the caller's
// own descriptor (it was free) or on the descriptor of the file's waiter (it was waited for).
// Either way it is released with flock(LOCK_UN), before the caller closes its descriptor.
class FileLock {
public:
    FileLock() noexcept = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    explicit operator bool() const noexcept { return own_fd_ >= 0 || waiter_ != nullptr; }
    void release() noexcept;

private:
    friend int lock_exclusive(int, const struct stat&, const std::string&, const LockWait&, FileLock&);

    int own_fd_ = -1;                     // the caller's descriptor, not owned
    std::shared_ptr<FileWaiter> waiter_;  // or the waiter that holds the lock for us
    unsigned generation_ = 0;             // of the process's waiters when it was had
};

// Locks the file open on `fd`, whose fstat is `status` and which `path` named when it was opened:
// at once when the lock is free, else through the file's waiter, waiting with `wait` for at most
// kLockPatience. Returns 0 with `lock` held; ETIMEDOUT when the patience ran out; ESTALE when
// `path` names another file by now (a rewrite renamed one over it: open it again); else the errno
// of the step that failed. What `wait` throws ends the call, with nothing held.
int lock_exclusive(int fd, const struct stat& status, const std::string& path, const LockWait& wait, FileLock& lock);

}  // namespace zelvo::shm
