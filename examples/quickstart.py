"""A short host script: an engine, a process writing through a transaction, and the outbox."""

import zelvo_core
from zelvo_core import OutboxMsg, ProcessContext, State, ZelvoEngine

print(f"zelvo_core exports {len(zelvo_core.__all__)} names")

engine = ZelvoEngine()
engine.commit_state(State(data={"domain": {"orders": 0, "items": []}, "global": {"mode": "open"}}, version=0))
first = engine.state
print("start:", first.version, first.data["domain"], first.data["global"])


def place_order(ctx: ProcessContext) -> None:
    """A process: reads and writes state through supervised proxies, posts a message."""
    domain = ctx.domain
    if domain is None:  # a state without a "domain" entry has nothing to order from
        raise LookupError("the state has no domain")
    domain["orders"] = domain["orders"] + 1
    domain["items"].append("book")
    ctx.outbox.add(OutboxMsg("order.placed", {"item": "book"}))


with engine.transaction() as tx:
    ctx = ProcessContext(engine.state, {}, tx)
    place_order(ctx)
    for message in ctx.outbox.messages:
        tx.outbox.add(message)

print("after commit:", engine.state.version, engine.state.data["domain"])
print("the first version is unchanged:", first.data["domain"])
print("delta log:", tx.get_delta_log())

# Outside a transaction the state is read-only.
domain = engine.state.domain
assert domain is not None  # the state committed above has one
try:
    domain["orders"] = 5
except PermissionError as error:
    print("refused:", error)

delivered = []
engine.attach_worker(delivered.append)
engine.process_outbox()
print("worker got:", [(m.topic, m.payload) for m in delivered])
print("meta log:", [entry.message for entry in engine.state.meta])
