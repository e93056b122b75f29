// The outbox: message records, the shared locked buffer that carries them, and its two views.
//
// A process fills its transaction's buffer; a commit moves those messages into the engine's
// buffer; the engine drains that buffer for the host's worker. Every holder of a buffer shares it
// through a std::shared_ptr, so the buffer lives as long as any engine, transaction, context or
// Python view that holds it.
//
// Lock discipline. A buffer's mutex is held only while messages are appended, counted, copied or
// taken out. Messages hold Python references, and a reference released under the mutex could run
// a __del__ that re-enters the same buffer and deadlocks, so no operation drops a reference while
// it holds the mutex: whatever a failure could release (a message refused for want of memory, the
// partial copy of a failed snapshot) is owned outside the locked scope and goes after the mutex.
// A refused allocation (std::bad_alloc, or std::length_error past the vector's limit) leaves the
// buffer as it was, because every change is one step with the strong guarantee or a reserve
// followed by moves that cannot fail; so, as for every Guarded, it does not poison the buffer.
// Only an internal fault does, and later users then get PoisonedLock.
//
// All operations need the interpreter lock (they copy and drop references), and the last holder
// of a buffer must drop it with the interpreter lock held.
#pragma once

#include "base/sync.hpp"
#include "binding/instance.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zelvo::py {

// One message. Copying it copies the topic and shares the payload object.
struct OutboxMsg {
    static constexpr ClassId class_id = ClassId::OutboxMsg;
    std::string topic;  // UTF-8
    Ref payload;        // any object, None included
};

// Every change below relies on moving a message never failing: push_back then has the strong
// guarantee, and a run of moves into reserved room cannot stop halfway.
static_assert(std::is_nothrow_move_constructible_v<OutboxMsg>);

class OutboxBuffer {
public:
    using Messages = std::vector<OutboxMsg>;

    // Appends one message at the end. If push_back is refused, `message` is still the caller's
    // argument, released after the mutex.
    void add(OutboxMsg message) { messages_.lock()->push_back(std::move(message)); }

    // Appends `more` at the end, in order.
    void append(Messages more) {
        auto messages = messages_.lock();
        move_all(more, *messages);
    }

    // Puts `front` before the messages already held, in order (for messages taken out that must
    // go back ahead of those appended meanwhile).
    void prepend(Messages front) {
        auto messages = messages_.lock();
        move_all(*messages, front);
        messages->swap(front);  // `front` now holds only the emptied old storage
    }

    // Takes every message out, in order, and leaves the buffer empty.
    Messages drain() {
        Messages taken;
        {
            auto messages = messages_.lock();
            taken.swap(*messages);
        }
        return taken;
    }

    // A copy of every message, in order; the buffer is unchanged.
    Messages snapshot() const {
        Messages copy;  // outlives the lock, so a partial copy left by a failure is dropped after it
        {
            auto messages = messages_.lock();
            copy.reserve(messages->size());
            for (const OutboxMsg& message : *messages) copy.push_back(message);
        }
        return copy;
    }

    std::size_t size() const { return messages_.lock()->size(); }

    // Moves every message to the end of `target`, leaving this buffer empty; on failure both are
    // unchanged. Holds this buffer's mutex, then the target's: the hand-over from a transaction's
    // buffer to its engine's is the only place two buffers are locked at once, so the order
    // (transaction first) must never be reversed elsewhere.
    void move_all_into(OutboxBuffer& target) {
        if (&target == this) return;
        auto from = messages_.lock();
        auto to = target.messages_.lock();
        move_all(*from, *to);
    }

private:
    // All the room first, growing geometrically so that appending one batch at a time stays
    // amortised constant; then only moves, which cannot fail. So a refusal changes neither side,
    // and the moved-from messages hold no reference, so clearing them releases nothing.
    static void move_all(Messages& from, Messages& to) {
        const std::size_t needed = to.size() + from.size();
        if (needed > to.capacity()) to.reserve(std::max(needed, 2 * to.capacity()));
        for (OutboxMsg& message : from) to.push_back(std::move(message));
        from.clear();
    }

    mutable Guarded<Messages> messages_;
};

using SharedOutboxBuffer = std::shared_ptr<OutboxBuffer>;

inline SharedOutboxBuffer make_outbox_buffer() { return std::make_shared<OutboxBuffer>(); }

// The view that ZelvoEngine.outbox and Transaction.outbox return. `buffer` is never null.
struct OutboxCollector {
    static constexpr ClassId class_id = ClassId::OutboxCollector;
    SharedOutboxBuffer buffer;
};

// The view that ProcessContext.outbox and ContextGuard.outbox return. `buffer` is never null.
struct Outbox {
    static constexpr ClassId class_id = ClassId::Outbox;
    SharedOutboxBuffer buffer;
};

// A new list of new OutboxMsg objects, one per message, in order. Call it after the buffer's lock
// is released (with what drain() or snapshot() returned).
Ref outbox_msg_list(OutboxBuffer::Messages messages);

}  // namespace zelvo::py
