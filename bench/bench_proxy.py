"""Proxy reads and writes against the same operation on a plain dict, in one run.

Run with the module built in release mode:  bench/run
"""

import timeit

from zelvo_core import ProcessContext, State, SupervisorProxy, ZelvoEngine

from turns import in_turns

NUMBER = 200_000
TARGETS = {"scalar item": 3.0, "child proxy": 8.0, "attribute": 5.0, "item write": 8.0}


WRITES_PER_TRANSACTION = 1_000
TRANSACTIONS = 200


ROUNDS = 7


def best_ns(statement, namespace, number=NUMBER):
    return timeit.timeit(statement, globals=namespace, number=number) / number * 1e9


def best_write_ns(statement, namespace, setup="pass"):
    # A process makes its writes in a transaction of its own: each batch of writes gets a fresh
    # one (made untimed by the setup), so the figure is a write's cost, not the cost of growing
    # one transaction's log by a million entries.
    times = timeit.repeat(statement, setup, globals=namespace, number=WRITES_PER_TRANSACTION, repeat=TRANSACTIONS // ROUNDS)
    return min(times) / WRITES_PER_TRANSACTION * 1e9


def main():
    plain = {"x": 1, "sub": {"y": 2}, "key": 3}
    proxy = SupervisorProxy(plain, "domain", read_only=True)
    engine = ZelvoEngine()
    engine.commit_state(State(data={"domain": dict(plain)}))
    # Reads run with a transaction current, as a process's do: a child proxy then stands over
    # the transaction's shadow of the dict.
    tx = engine.transaction()
    ProcessContext(engine.state, {}, tx)
    namespace = {"proxy": proxy, "plain": plain, "copy": dict(plain), "engine": engine, "ProcessContext": ProcessContext}
    # The first write copies the entry; the timed ones write into the copy.
    write_setup = "writable = ProcessContext(engine.state, {}, engine.transaction()).domain; writable['x'] = 0"
    rows = [
        ("scalar item", "proxy['x']", "plain['x']"),
        ("child proxy", "proxy['sub']", "plain['sub']"),
        ("attribute", "proxy.key", "plain['key']"),
    ]
    measured = [(name, *in_turns([lambda: best_ns(through_proxy, namespace), lambda: best_ns(through_dict, namespace)], ROUNDS))
                for name, through_proxy, through_dict in rows]
    measured.append(("item write", *in_turns([lambda: best_write_ns("writable['x'] = 5", namespace, write_setup),
                                              lambda: best_write_ns("copy['x'] = 5", namespace)], ROUNDS)))
    for name, proxy_ns, dict_ns in measured:
        ratio = proxy_ns / dict_ns
        target = TARGETS[name]
        print(f"{name}: {proxy_ns:.0f} ns against {dict_ns:.0f} ns, {ratio:.1f}x "
              f"(target <= {target}x: {'holds' if ratio <= target else 'MISSED'})")
    tx.__exit__(ValueError, None, None)


if __name__ == "__main__":
    main()
