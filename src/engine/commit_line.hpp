// The commit line: the order in which the commits of one engine that lost their install get to install.
//
// A transaction's commit builds the next version from the engine's state, validates it (the
// schema is Python code, during which other threads run) and installs it only while the engine
// still holds the state it was built from; otherwise it builds again. Left at that, a commit whose
// build and validation take long loses to quicker ones again and again, without bound.
//
// So a commit that lost takes a place in the engine's line, and the line says who installs:
//
//     line:  [A] [B] [C]     A builds, validates and installs; B and C wait for their turn
//             ^ front        with the interpreter lock released; a commit that finds anyone
//                            in line takes a place at the back before it builds.
//
// - While the line is empty, commits install as they come, without waiting: the line serves
//   contention only, and costs an uncontended commit two short holds of its mutex.
// - At the front a commit builds, validates and installs with no other commit of the engine
//   installing before it, so it loses only to what takes no place (compare_and_swap and
//   commit_state called directly, which go on as they are); it keeps the front until it installs
//   or fails. Leaving the line (installed, failed, interrupted) gives the front to the next.
// - A commit made on a thread that already has a commit in the line (the schema or commit_state
//   of that commit commits too, or a signal handler run during its wait) neither takes a place
//   nor waits: it would wait for itself. It installs whenever the state is still the one it built
//   from, as every commit did before there was a line; the one in line then builds again.
// - The only wait is for the front to move, so it lasts as long as the commits ahead take, and
//   the caller waits in slices and runs the signal handlers between them, so Ctrl-C ends it. A
//   schema that waits for another thread's commit while its own commit holds the front waits for
//   a commit that waits for it: that one shape the line cannot serve.
//
// The line holds no Python object and knows nothing of the interpreter. Its mutex (a bare one,
// for the condition variable) is held only to read or change the line, never while Python code
// runs or while anyone waits for the interpreter lock. An answer of may_install() holds while the
// caller keeps the other commits out: the module asks with the interpreter lock held and runs no
// Python code between its last question and its install.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvo {

class CommitLine {
public:
    using Thread = std::thread::id;

    // One commit's place in the line: none until it needs one; destroying it leaves the line.
    class Place {
    public:
        explicit Place(CommitLine& line, Thread thread = std::this_thread::get_id()) noexcept : line_(line), thread_(thread) {}
        ~Place() { line_.leave(ticket_); }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Whether this commit may install now: it is at the front, or it has no place and needs
        // none (the line is empty, or this thread is in it through another commit). One that may
        // not takes a place at the back, once.
        bool may_install() {
            std::lock_guard<std::mutex> hold(line_.mutex_);
            if (ticket_) return line_.front_is(*ticket_);
            if (line_.entries_.empty() || line_.holds_thread(thread_)) return true;
            ticket_ = line_.join(thread_);
            return false;
        }

        // This commit's install lost to another: it takes a place, unless it has one or its
        // thread is in the line through another commit.
        void lost() {
            std::lock_guard<std::mutex> hold(line_.mutex_);
            if (!ticket_ && !line_.holds_thread(thread_)) ticket_ = line_.join(thread_);
        }

        // Waits at most `slice` for this commit to reach the front; whether it has (true at once
        // for a commit without a place).
        bool wait_for_front(std::chrono::nanoseconds slice) {
            std::unique_lock<std::mutex> hold(line_.mutex_);
            if (!ticket_) return true;
            return line_.front_moved_.wait_for(hold, slice, [&] { return line_.front_is(*ticket_); });
        }

        bool in_line() const noexcept { return ticket_.has_value(); }

    private:
        CommitLine& line_;
        const Thread thread_;
        std::optional<std::uint64_t> ticket_;
    };

    CommitLine() = default;
    CommitLine(const CommitLine&) = delete;
    CommitLine& operator=(const CommitLine&) = delete;

    // Every install into the engine is counted, whoever makes it, so that a commit that finds the
    // state moved can tell whether anything was installed meanwhile.
    void count_install() noexcept { installs_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t installs() const noexcept { return installs_.load(std::memory_order_relaxed); }

    std::size_t length() {
        std::lock_guard<std::mutex> hold(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        std::uint64_t ticket;
        Thread thread;
    };

    // The caller holds mutex_ for these three.
    bool front_is(std::uint64_t ticket) const noexcept { return !entries_.empty() && entries_.front().ticket == ticket; }
    bool holds_thread(Thread thread) const noexcept {
        return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.thread == thread; });
    }
    std::uint64_t join(Thread thread) {
        entries_.push_back({.ticket = next_ticket_, .thread = thread});  // strong guarantee: nothing changed on a throw
        return next_ticket_++;
    }

    void leave(const std::optional<std::uint64_t>& ticket) noexcept {
        if (!ticket) return;
        bool was_front = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            was_front = front_is(*ticket);
            auto found =
                std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.ticket == *ticket; });
            if (found != entries_.end()) entries_.erase(found);
        }
        // Each waiter looks whether it is the front now; only a change of the front wakes them.
        if (was_front) front_moved_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable front_moved_;
    std::deque<Entry> entries_;  // in the order the places were taken; the front installs next
    std::uint64_t next_ticket_ = 0;
    std::atomic<std::uint64_t> installs_{0};
};

}  // namespace zelvo
