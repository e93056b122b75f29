// OutboxMsg, OutboxCollector and Outbox: the Python faces of outbox messages and buffers.
#include "engine/outbox_py.hpp"
#include "base/diagnostics.hpp"

#include "base/log_text.hpp"
#include "binding/bind.hpp"

#include <string_view>

namespace zelvo::py {

namespace {

// ---- the diagnostic line of Outbox.add --------------------------------------------------------

// Straight to file descriptor 2, not sys.stderr. The line is a diagnostic only: a failed write
// (a closed or full descriptor) is dropped and must not cost the caller its message. The topic is
// escaped so that it cannot break the line.
void log_add(std::string_view topic) { write_to_stderr("DEBUG: Outbox::add topic=" + topic_for_log(topic) + "\n"); }

// ---- OutboxMsg ------------------------------------------------------------------------------

Ref construct_msg(PyTypeObject* type, std::string topic, Ref payload) {
    return create_of_type(OutboxMsg{std::move(topic), std::move(payload)}, type);
}

constinit PyGetSetDef msg_getsets[] = {
    field<"topic", &OutboxMsg::topic>(),
    field<"payload", &OutboxMsg::payload>(),
    {},
};

// ---- OutboxCollector ------------------------------------------------------------------------

// The message is copied out of its object before the buffer is locked.
void collector_add(const Shared<OutboxCollector>& self, Shared<OutboxMsg> msg) { self->buffer->add(OutboxMsg(*msg)); }

Ref collector_drain(const Shared<OutboxCollector>& self) { return outbox_msg_list(self->buffer->drain()); }

std::size_t collector_len(const Shared<OutboxCollector>& self) { return self->buffer->size(); }

constinit MethodEntry collector_methods[] = {
    method<"add", "(msg)", &collector_add>(),
    method<"drain", "()", &collector_drain, "[v3.3] Drain all messages from the buffer for Python-side flush">(),
    method<"len", "()", &collector_len, "[v3.3] Get current message count">(),
    {},
};

// ---- Outbox ---------------------------------------------------------------------------------

Ref construct_outbox(PyTypeObject* type) { return create_of_type(Outbox{make_outbox_buffer()}, type); }

void outbox_add(const Exclusive<Outbox>& self, Shared<OutboxMsg> msg) {
    OutboxMsg copy(*msg);
    log_add(copy.topic);
    self->buffer->add(std::move(copy));
}

Ref outbox_messages(const Shared<Outbox>& self) { return outbox_msg_list(self->buffer->snapshot()); }

constinit MethodEntry outbox_methods[] = {
    method<"add", "(msg)", &outbox_add>(),
    {},
};

constinit PyGetSetDef outbox_getsets[] = {
    getter<"messages", &outbox_messages>(),
    {},
};

}  // namespace

Ref outbox_msg_list(OutboxBuffer::Messages messages) {
    Ref list = check(PyList_New(Py_ssize_t(messages.size())));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // On failure the list and the messages not yet placed are dropped by their owners.
        Ref made = create(std::move(messages[i]));
        PyList_SetItem(list.get(), Py_ssize_t(i), made.release());
    }
    return list;
}

const ClassRecord outbox_msg_class = class_record<OutboxMsg>({.name = "OutboxMsg",
                                                              .module = "zelvo_core",
                                                              .text_signature = "(topic, payload)",
                                                              .constructor = constructor<OutboxMsg, &construct_msg>(),
                                                              .getsets = msg_getsets});
const ClassRecord outbox_collector_class =
    class_record<OutboxCollector>({.name = "OutboxCollector",
                                   .module = "zelvo_core",
                                   .doc = "Helper to collect outbox messages in Transaction",
                                   .methods = collector_methods});
const ClassRecord outbox_class = class_record<Outbox>({.name = "Outbox",
                                                       .module = "zelvo_core",
                                                       .text_signature = "()",
                                                       .constructor = constructor<Outbox, &construct_outbox>(),
                                                       .methods = outbox_methods,
                                                       .getsets = outbox_getsets});

}  // namespace zelvo::py
