"""Proxy reads and writes against the same operation on a plain dict, in one run.

Run with the module built in release mode:  bench/run
"""

import timeit

from zelvo_core import ProcessContext, State, SupervisorProxy, ZelvoEngine

NUMBER = 200_000
TARGETS = {"scalar item": 3.0, "child proxy": 8.0, "attribute": 5.0, "item write": 8.0}


def best_ns(statement, namespace, number=NUMBER):
    return min(timeit.repeat(statement, globals=namespace, number=number, repeat=5)) / number * 1e9


def main():
    plain = {"x": 1, "sub": {"y": 2}, "key": 3}
    proxy = SupervisorProxy(plain, "domain", read_only=True)
    engine = ZelvoEngine()
    engine.commit_state(State(data={"domain": dict(plain)}))
    tx = engine.transaction()
    writable = ProcessContext(engine.state, {}, tx).domain
    writable["x"] = 0  # the first write copies the entry; the timed ones write into the copy
    copy = dict(plain)
    namespace = {"proxy": proxy, "plain": plain, "writable": writable, "copy": copy}
    rows = [
        ("scalar item", "proxy['x']", "plain['x']"),
        ("child proxy", "proxy['sub']", "plain['sub']"),
        ("attribute", "proxy.key", "plain['key']"),
        ("item write", "writable['x'] = 5", "copy['x'] = 5"),
    ]
    for name, through_proxy, through_dict in rows:
        proxy_ns = best_ns(through_proxy, namespace)
        dict_ns = best_ns(through_dict, namespace)
        ratio = proxy_ns / dict_ns
        target = TARGETS[name]
        print(f"{name}: {proxy_ns:.0f} ns against {dict_ns:.0f} ns, {ratio:.1f}x "
              f"(target <= {target}x: {'holds' if ratio <= target else 'MISSED'})")
    tx.__exit__(ValueError, None, None)


if __name__ == "__main__":
    main()
