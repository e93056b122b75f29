// The registry file's lock and the waiters that queue for it (see registry_lock.hpp).
#include "shm_registry/registry_lock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>

namespace zelvo::shm {

// One file's waiter: a descriptor of its own on the file, on which the lock is had, and the state
// that its thread and its callers share, under the process's waiters' mutex.
struct FileWaiter {
    enum class State {
        Queued,   // its thread is in flock, or about to go there
        Granted,  // it has the lock, and no caller has taken it yet
        Taken,    // a caller holds the lock through a FileLock
        Failed,   // flock failed with `error`, and the thread has ended
    };

    std::pair<dev_t, ino_t> file;
    UniqueFd fd;
    std::condition_variable changed;
    State state = State::Queued;
    int error = 0;
    int callers = 0;  // callers waiting for the lock, not counting the one that holds it
};

namespace {

using FileKey = std::pair<dev_t, ino_t>;

struct Waiters {
    std::mutex mutex;
    std::map<FileKey, std::shared_ptr<FileWaiter>> by_file;
};

// Bumped in every forked child: a claim or a lock made before the fork (by a signal handler that
// forked during a wait) belongs to waiters that the child does not have.
std::atomic<unsigned> fork_generation{0};

void lock_before_fork() noexcept;
void unlock_in_parent() noexcept;
void reset_in_child() noexcept;

// Never destroyed: a waiter thread may still be blocked in flock when the process exits.
Waiters& waiters() {
    static Waiters* const instance = [] {
        auto* created = new Waiters;
        // Without the handlers a child would wait on waiters it does not have, until its patience ran out.
        (void)pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);
        return created;
    }();
    return *instance;
}

// The handlers hold the mutex across the fork, so that the child finds the records whole. The
// mutex is only ever held for a few steps that wait for nothing, and never while its holder
// waits for the interpreter lock, so the forking thread gets it soon.
void lock_before_fork() noexcept { waiters().mutex.lock(); }
void unlock_in_parent() noexcept { waiters().mutex.unlock(); }

// The child has none of the waiter threads: it closes its copies of their descriptors (through
// which the file would stay locked for as long as the child lives, should the parent die holding
// the lock) and forgets the waiters. Forgetting destroys none of them: each is also held by its
// thread's copy of the pointer, which nothing in the child ever releases. So their condition
// variables, which may count waiters that the child does not have, are never destroyed.
void reset_in_child() noexcept {
    Waiters& all = waiters();
    for (auto& [file, waiter] : all.by_file) (void)waiter->fd.close();
    all.by_file.clear();
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    all.mutex.unlock();  // taken by this very thread before the fork
}

bool forked_since(unsigned generation) { return fork_generation.load(std::memory_order_relaxed) != generation; }

// The waiter's thread: waits in the kernel's queue, hands the lock to one caller, and queues
// again while callers are left; ends when none are.
void serve(const std::shared_ptr<FileWaiter>& waiter) noexcept {
    using State = FileWaiter::State;
    Waiters& all = waiters();
    const int fd = waiter->fd.get();
    std::unique_lock lock(all.mutex);
    for (;;) {
        lock.unlock();
        const int result = retry_on_interrupt([fd] { return flock(fd, LOCK_EX); }) == 0 ? 0 : errno;
        lock.lock();
        if (result != 0) {
            waiter->state = State::Failed;
            waiter->error = result;
            break;
        }
        waiter->state = State::Granted;
        waiter->changed.notify_all();
        waiter->changed.wait(
            lock, [&] { return waiter->state == State::Queued || (waiter->state == State::Granted && waiter->callers == 0); });
        if (waiter->state == State::Granted) {  // every caller gave up meanwhile
            (void)flock(fd, LOCK_UN);
            waiter->state = State::Queued;
            break;
        }
        if (waiter->callers == 0) break;
    }
    all.by_file.erase(waiter->file);
    waiter->changed.notify_all();
    (void)waiter->fd.close();
}

// A descriptor of the waiter's own, so that no caller's descriptor shares the description that
// the lock will belong to. ESTALE when the path names another file by now.
int open_for_waiter(const std::string& path, const struct stat& status, UniqueFd& fd) {
    fd = UniqueFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return errno == ELOOP || errno == ENOENT ? ESTALE : errno;
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) return errno;
    if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) return ESTALE;
    return 0;
}

// One caller's place among a waiter's callers, from joining it to taking the lock or giving up.
class Claim {
public:
    Claim() : generation_(fork_generation.load(std::memory_order_relaxed)) {}
    ~Claim() { leave(); }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Joins the file's waiter, starting one when the file has none. Returns 0 or an errno.
    int join(const struct stat& status, const std::string& path) {
        Waiters& all = waiters();
        const FileKey file{status.st_dev, status.st_ino};
        std::unique_lock lock(all.mutex);
        auto found = all.by_file.find(file);
        if (found == all.by_file.end()) {
            lock.unlock();
            UniqueFd fd;
            if (const int error = open_for_waiter(path, status, fd)) return error;
            lock.lock();
            found = all.by_file.find(file);  // another caller may have started one meanwhile
            if (found == all.by_file.end()) {
                if (const int error = start_waiter(all, file, std::move(fd))) return error;
                found = all.by_file.find(file);
            }
        }
        waiter_ = found->second;
        ++waiter_->callers;
        return 0;
    }

    // Waits at most `slice`; true once the wait is over: the lock is ours, the waiter failed, or
    // the process has forked since it joined (a signal handler run by the wait did).
    bool wait_for(std::chrono::steady_clock::duration slice) {
        using State = FileWaiter::State;
        if (!waiter_ || forked_since(generation_)) return true;
        std::unique_lock lock(waiters().mutex);
        const bool over = waiter_->changed.wait_for(
            lock, slice, [this] { return waiter_->state == State::Granted || waiter_->state == State::Failed; });
        if (!over) return false;
        --waiter_->callers;
        if (waiter_->state == State::Failed) {
            error_ = waiter_->error;
            waiter_.reset();
        } else {
            waiter_->state = State::Taken;
            granted_ = true;
        }
        return true;
    }

    bool forked() const { return forked_since(generation_); }

    // Once wait_for returned true: the waiter that now holds the lock for this claim, or null
    // when its flock failed with error().
    std::shared_ptr<FileWaiter> take() {
        if (!granted_) return nullptr;
        granted_ = false;
        return std::move(waiter_);
    }
    int error() const { return error_; }
    unsigned generation() const { return generation_; }

private:
    static int start_waiter(Waiters& all, const FileKey& file, UniqueFd fd) {
        auto waiter = std::make_shared<FileWaiter>();
        waiter->file = file;
        waiter->fd = std::move(fd);
        all.by_file.emplace(file, waiter);
        try {
            std::thread(&serve, waiter).detach();
        } catch (const std::system_error& error) {
            all.by_file.erase(file);
            return error.code().value();
        }
        return 0;
    }

    // A claim that ends without its lock having been taken from it: gives up its place, or hands
    // back the lock it was granted (its wait threw after the grant).
    void leave() noexcept {
        if (!waiter_ || forked_since(generation_)) return;
        const std::lock_guard lock(waiters().mutex);
        if (granted_) {
            (void)flock(waiter_->fd.get(), LOCK_UN);
            waiter_->state = FileWaiter::State::Queued;
        } else {
            --waiter_->callers;
        }
        waiter_->changed.notify_all();
    }

    unsigned generation_;
    std::shared_ptr<FileWaiter> waiter_;  // while joined
    bool granted_ = false;                // the waiter granted the lock to this claim
    int error_ = 0;
};

}  // namespace

bool wait_for_lock(const LockStep& step, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (step(std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {}))) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

FileLock::FileLock(FileLock&& other) noexcept
    : own_fd_(std::exchange(other.own_fd_, -1)), waiter_(std::move(other.waiter_)), generation_(other.generation_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        own_fd_ = std::exchange(other.own_fd_, -1);
        waiter_ = std::move(other.waiter_);
        generation_ = other.generation_;
    }
    return *this;
}

void FileLock::release() noexcept {
    if (own_fd_ >= 0) (void)flock(std::exchange(own_fd_, -1), LOCK_UN);
    if (!waiter_) return;
    const std::shared_ptr<FileWaiter> waiter = std::move(waiter_);
    if (forked_since(generation_)) return;  // the child closed its copy of the waiter's descriptor
    const std::lock_guard lock(waiters().mutex);
    (void)flock(waiter->fd.get(), LOCK_UN);
    waiter->state = FileWaiter::State::Queued;
    waiter->changed.notify_all();
}

int lock_exclusive(int fd, const struct stat& status, const std::string& path, const LockWait& wait, FileLock& lock) {
    lock.release();
    if (retry_on_interrupt([fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) {
        lock.own_fd_ = fd;
        return 0;
    }
    if (errno != EWOULDBLOCK) return errno;
    for (;;) {
        Claim claim;
        if (const int error = claim.join(status, path)) return error;
        const LockStep step = [&claim](std::chrono::steady_clock::duration slice) { return claim.wait_for(slice); };
        if (!wait(step, kLockPatience)) return ETIMEDOUT;
        if (claim.forked()) continue;  // join the child's own waiter
        lock.waiter_ = claim.take();
        if (!lock.waiter_) return claim.error();
        lock.generation_ = claim.generation();
        return 0;
    }
}

}  // namespace zelvo::shm
