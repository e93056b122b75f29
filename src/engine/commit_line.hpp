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
//
// Waiting for the front is waiting for whatever the front's Python code waits for, and that may
// be held by a waiter's own caller: a lock the host holds around its commit, a logging handler's
// lock, the import lock, a thread or an event loop that commits. Neither would ever move. So the
// others wait only while the front's attempt is young: for its patience, a few times the attempt
// it last lost (an attempt runs from the start of a build to its install), and at least a floor
// (Patience). Past that the front is overdue, and the others go on as every commit did before
// there was a line: they build and install while the state is still the one they built from,
// keeping their places. Every wait is bounded so, and an overdue front that was merely slow has
// its patience grown by the attempt it then loses.
//
// The line holds no Python object and knows nothing of the interpreter. Its mutex (a bare one,
// for the condition variable) is held only to read or change the line, never while Python code
// runs or while anyone waits for the interpreter lock. An answer of may_install() holds while the
// caller keeps the other commits out: the module asks with the interpreter lock held and runs no
// Python code between its last question and its install.
//
// A forked child has none of its parent's other threads: it starts with an empty line, a fresh
// mutex and condition variable (those of the parent may be held or waited on), and a place that
// its one thread held in the parent's line is no place in the child's.
#pragma once

#include "base/renewed_after_fork.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zelvo {

class CommitLine final : RenewedAfterFork {
public:
    using Thread = std::thread::id;
    using Clock = std::chrono::steady_clock;

    // How long the others wait for the front's attempt: `factor` times the attempt it last lost,
    // and at least `floor`.
    struct Patience {
        int factor = 4;
        Clock::duration floor = std::chrono::milliseconds(20);
    };

private:
    struct Ticket {
        std::uint64_t number;
        std::uint64_t generation;  // of the line it was taken in: a fork renews the line
    };

    struct Entry {
        std::uint64_t ticket;
        Thread thread;
        Clock::time_point attempt_began;  // or the moment the entry reached the front, if later
        Clock::duration lost_attempt{};   // the last attempt it lost; none for one that never built
    };

    // The mutable part of the line, renewed whole in a forked child.
    struct Core {
        Core(Patience patience_of_line, std::uint64_t generation_of_line)
            : patience(patience_of_line), generation(generation_of_line) {}

        // The caller holds `mutex` for the rest.
        bool front_is(std::uint64_t ticket) const noexcept { return !entries.empty() && entries.front().ticket == ticket; }
        bool holds_thread(Thread thread) const noexcept {
            return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.thread == thread; });
        }
        // When the front's current attempt runs out of patience; far in the future when nobody is in line.
        Clock::time_point front_due() const noexcept {
            if (entries.empty()) return Clock::time_point::max();
            const Entry& front = entries.front();
            return front.attempt_began + std::max(patience.factor * front.lost_attempt, patience.floor);
        }
        bool front_overdue(Clock::time_point now) const noexcept { return !entries.empty() && now >= front_due(); }

        Ticket join(Thread thread) {
            // strong guarantee: nothing changed on a throw
            entries.push_back({.ticket = next_ticket, .thread = thread, .attempt_began = Clock::now()});
            return {.number = next_ticket++, .generation = generation};
        }
        Entry& entry(const Ticket& ticket) noexcept {
            return *std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.ticket == ticket.number; });
        }

        // Whether the front moved.
        bool leave(const Ticket& ticket) noexcept {
            const bool was_front = front_is(ticket.number);
            auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.ticket == ticket.number; });
            if (found != entries.end()) entries.erase(found);
            if (was_front && !entries.empty()) {
                Entry& next = entries.front();  // its patience runs from now, if it has begun already
                next.attempt_began = std::max(next.attempt_began, Clock::now());
            }
            return was_front;
        }

        const Patience patience;
        const std::uint64_t generation;
        std::mutex mutex;
        std::condition_variable front_moved;
        std::deque<Entry> entries;  // in the order the places were taken; the front installs next
        std::uint64_t next_ticket = 0;
        Core* abandoned_before = nullptr;  // on the list of cores left behind by forks
    };

public:
    // One commit's place in the line: none until it needs one; destroying it leaves the line.
    class Place {
    public:
        explicit Place(CommitLine& line, Thread thread = std::this_thread::get_id()) noexcept : line_(line), thread_(thread) {}
        ~Place() {
            if (ticket_) line_.leave(*ticket_);
        }
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Whether this commit may install now: it is at the front, or the front is overdue, or it
        // has no place and needs none (the line is empty, or this thread is in it through another
        // commit). One that may not takes a place at the back, once.
        bool may_install() {
            Core& core = *line_.core_;
            std::lock_guard<std::mutex> hold(core.mutex);
            if (has_ticket(core)) return core.front_is(ticket_->number) || core.front_overdue(Clock::now());
            if (core.entries.empty() || core.holds_thread(thread_)) return true;
            ticket_ = core.join(thread_);
            return core.front_overdue(Clock::now());
        }

        // This commit starts to build the version it will try to install.
        void begin_attempt() {
            attempt_began_ = Clock::now();
            if (!ticket_) return;  // no place, so nobody waits on this attempt: the line is not asked
            Core& core = *line_.core_;
            std::lock_guard<std::mutex> hold(core.mutex);
            if (has_ticket(core)) core.entry(*ticket_).attempt_began = *attempt_began_;
        }

        // This commit's install lost to another: it takes a place, unless it has one or its
        // thread is in the line through another commit, and the attempt it lost sets its patience.
        void lost() {
            const Clock::time_point now = Clock::now();
            const Clock::duration attempt = attempt_began_ ? now - *attempt_began_ : Clock::duration::zero();
            Core& core = *line_.core_;
            std::lock_guard<std::mutex> hold(core.mutex);
            if (!has_ticket(core)) {
                if (core.holds_thread(thread_)) return;
                ticket_ = core.join(thread_);
            }
            Entry& mine = core.entry(*ticket_);
            mine.lost_attempt = attempt;
            mine.attempt_began = now;
        }

        // Waits at most `slice` for this commit to reach the front, or for the front to be
        // overdue; whether either happened (true at once for a commit without a place).
        bool wait_for_front(Clock::duration slice) {
            const Clock::time_point end = Clock::now() + slice;
            Core& core = *line_.core_;
            std::unique_lock<std::mutex> hold(core.mutex);
            for (;;) {
                if (!has_ticket(core) || core.front_is(ticket_->number)) return true;
                const Clock::time_point now = Clock::now();
                if (core.front_overdue(now)) return true;
                if (now >= end) return false;
                // Woken when the front moves, or when the front's patience runs out.
                core.front_moved.wait_until(hold, std::min(end, core.front_due()));
            }
        }

        bool in_line() const noexcept { return ticket_.has_value(); }

    private:
        // A place taken in another process's line (before a fork) is none in this one.
        bool has_ticket(const Core& core) noexcept {
            if (ticket_ && ticket_->generation != core.generation) ticket_.reset();
            return ticket_.has_value();
        }

        CommitLine& line_;
        const Thread thread_;
        std::optional<Ticket> ticket_;
        std::optional<Clock::time_point> attempt_began_;
    };

    CommitLine() : CommitLine(Patience{}) {}
    explicit CommitLine(Patience patience) : core_(std::make_unique<Core>(patience, 0)) {}
    ~CommitLine() = default;
    CommitLine(const CommitLine&) = delete;
    CommitLine& operator=(const CommitLine&) = delete;

    // Every install into the engine is counted, whoever makes it, so that a commit can tell
    // whether the state moved since it began to build.
    void count_install() noexcept { installs_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t installs() const noexcept { return installs_.load(std::memory_order_relaxed); }

    std::size_t length() {
        std::lock_guard<std::mutex> hold(core_->mutex);
        return core_->entries.size();
    }

private:
    void leave(const Ticket& ticket) noexcept {
        bool moved = false;
        {
            std::lock_guard<std::mutex> hold(core_->mutex);
            if (ticket.generation != core_->generation) return;
            moved = core_->leave(ticket);
        }
        // Each waiter looks whether it is the front now; only a change of the front wakes them.
        if (moved) core_->front_moved.notify_all();
    }

    // In the child of a fork, which has no other thread: the parent's core may be locked or
    // waited on, so it is left as it is, on a list that keeps it for good, and a fresh one takes
    // its place.
    void renew_in_child() noexcept override {
        static Core* abandoned = nullptr;
        const Patience patience = core_->patience;
        const std::uint64_t generation = core_->generation + 1;
        core_->abandoned_before = abandoned;
        abandoned = core_.release();
        core_.reset(new Core(patience, generation));
    }

    std::unique_ptr<Core> core_;
    std::atomic<std::uint64_t> installs_{0};
};

}  // namespace zelvo
