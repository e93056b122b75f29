"""One producer, four consumers: a signal hub fans every message out to each receiver.

Two consumers are threads that block in `recv()` (the interpreter lock is released while they
wait); two are asyncio tasks that await `recv_async()`. A receiver sees the messages published
after it subscribed. When the hub is dropped the channel closes: each receiver gets what is left,
then "Channel Closed" as StopAsyncIteration.
"""

import asyncio
import threading

from zelvo_core import SignalHub

ORDERS = 20


def blocking_consumer(receiver, totals, name):
    count = total = 0
    while True:
        try:
            message = receiver.recv()
        except StopAsyncIteration as closed:
            totals[name] = (count, total, closed)
            return
        count, total = count + 1, total + int(message.removeprefix("order "))


async def awaiting_consumer(receiver, totals, name):
    count = total = 0
    while True:
        try:
            message = await asyncio.wait_for(receiver.recv_async(), timeout=10)
        except StopAsyncIteration as closed:
            totals[name] = (count, total, closed)
            return
        count, total = count + 1, total + int(message.removeprefix("order "))


async def main():
    hub = SignalHub()
    print("published before anyone listens reaches", hub.publish("order 0"), "receivers")
    totals = {}
    threads = [
        threading.Thread(target=blocking_consumer, args=(hub.subscribe(), totals, f"thread {i}"), daemon=True)
        for i in (1, 2)
    ]
    tasks = [asyncio.create_task(awaiting_consumer(hub.subscribe(), totals, f"task {i}")) for i in (1, 2)]
    for thread in threads:
        thread.start()

    reached = []
    for order in range(1, ORDERS + 1):
        reached.append(hub.publish(f"order {order}"))
        await asyncio.sleep(0.001)  # a producer with other work between its messages
    print(f"published {ORDERS} orders, each to {min(reached)} receivers")
    del hub  # the last sender: the channel closes once the receivers have drained it

    await asyncio.wait_for(asyncio.gather(*tasks), timeout=10)
    for thread in threads:
        await asyncio.to_thread(thread.join, 10)
    for name in sorted(totals):
        count, total, closed = totals[name]
        print(f"{name}: {count} orders, ids adding up to {total}, then {closed}")


asyncio.run(main())
