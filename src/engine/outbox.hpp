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
// it holds the mutex: whatever could be released (a message refused for want of memory, the
// partial copy of a failed snapshot) is kept alive until the mutex is gone. A refused allocation
// changes nothing and so does not poison the buffer; it is reported as std::bad_alloc once the
// lock is released. An exception that does unwind through a holder poisons it (Guarded), and
// later users get PoisonedLock, an internal fault.
//
// All operations need the interpreter lock (they copy and drop references), and the last holder
// of a buffer must drop it with the interpreter lock held.
#pragma once

#include "module/instance.hpp"
#include "module/sync.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace zelvo::py {

// One message. Copying it copies the topic and shares the payload object.
struct OutboxMsg {
    static constexpr ClassId class_id = ClassId::OutboxMsg;
    std::string topic;  // UTF-8
    Ref payload;        // any object, None included
};

class OutboxBuffer {
public:
    using Messages = std::vector<OutboxMsg>;

    // Appends one message at the end.
    void add(OutboxMsg message) {
        bool stored = false;
        {
            auto messages = messages_.lock();
            if (make_room(*messages, 1)) {
                messages->push_back(std::move(message));
                stored = true;
            }
        }
        if (!stored) throw std::bad_alloc();
    }

    // Appends `more` at the end, in order.
    void append(Messages more) {
        bool stored = false;
        {
            auto messages = messages_.lock();
            stored = move_all(more, *messages);
        }
        if (!stored) throw std::bad_alloc();
    }

    // Puts `front` before the messages already held, in order (for messages taken out that must
    // go back ahead of those appended meanwhile).
    void prepend(Messages front) {
        bool stored = false;
        {
            auto messages = messages_.lock();
            stored = move_all(*messages, front);
            if (stored) messages->swap(front);  // `front` now holds only the emptied old storage
        }
        if (!stored) throw std::bad_alloc();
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
        Messages copy;
        bool complete = false;
        {
            auto messages = messages_.lock();
            complete = copy_all(*messages, copy);
        }
        if (!complete) throw std::bad_alloc();  // the partial copy is dropped after unlocking
        return copy;
    }

    std::size_t size() const { return messages_.lock()->size(); }

    // Moves every message to the end of `target`, leaving this buffer empty; on failure both are
    // unchanged. Holds this buffer's mutex, then the target's: the hand-over from a transaction's
    // buffer to its engine's is the only place two buffers are locked at once, so the order
    // (transaction first) must never be reversed elsewhere.
    void move_all_into(OutboxBuffer& target) {
        if (&target == this) return;
        bool moved = false;
        {
            auto from = messages_.lock();
            auto to = target.messages_.lock();
            moved = move_all(*from, *to);
        }
        if (!moved) throw std::bad_alloc();
    }

private:
    // Grows geometrically, so that appending one message at a time stays amortised constant.
    static bool make_room(Messages& messages, std::size_t extra) noexcept {
        const std::size_t needed = messages.size() + extra;
        if (needed <= messages.capacity()) return true;
        try {
            messages.reserve(std::max(needed, 2 * messages.capacity()));
            return true;
        } catch (...) {  // bad_alloc or length_error: nothing has changed
            return false;
        }
    }

    // Moving a message cannot fail, so once the room is made nothing is left half done; the
    // moved-from messages hold no reference, so clearing them releases nothing.
    static bool move_all(Messages& from, Messages& to) noexcept {
        if (!make_room(to, from.size())) return false;
        for (OutboxMsg& message : from) to.push_back(std::move(message));
        from.clear();
        return true;
    }

    // On failure `copy` keeps what was copied, for the caller to drop outside the lock.
    static bool copy_all(const Messages& from, Messages& copy) noexcept {
        try {
            copy.reserve(from.size());
            for (const OutboxMsg& message : from) copy.push_back(message);
            return true;
        } catch (...) {
            return false;
        }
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
