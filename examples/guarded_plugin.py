"""A third-party pricing plugin that may read the order lines and the customer's name, and write
the total: nothing else.

The host hands the plugin a `ContextGuard` over the order instead of the order itself. Every
attribute or item the plugin reaches for is checked against the declared inputs (read) and
outputs (read and write); the rest is refused with PermissionError. Inside a transaction the
guard hands out read-only proxies over copies for what may only be read, and guards of their own
for nested objects, so the rules hold at every level.
"""

import io
import sys
from dataclasses import dataclass, field

from zelvo_core import ContextGuard, ZelvoEngine

if isinstance(sys.stdout, io.TextIOWrapper):  # not when a caller has put another stream there
    sys.stdout.reconfigure(line_buffering=True)  # the guard's log writes straight to the stream


@dataclass
class Customer:
    name: str
    card_number: str


@dataclass
class Order:
    customer: Customer
    lines: list = field(default_factory=list)
    total: float = 0.0
    note: str = ""


def pricing_plugin(order):
    """The plugin: prices the order, then tries what it was not given."""
    order.total = sum(line["price"] * line["qty"] for line in order.lines)
    order.log(f"{order.customer.name}: {order.total}")
    attempts = {
        "read the card number": lambda: order.customer.card_number,
        "add a free line": lambda: order.lines.append({"sku": "gift", "price": 0.0, "qty": 1}),
        "write a note": lambda: setattr(order, "note", "free shipping"),
        "reach a private field": lambda: order._discounts,
    }
    for attempt, act in attempts.items():
        try:
            act()
            print(f"{attempt}: allowed")
        except PermissionError as refused:
            print(f"{attempt}: refused ({refused})")


order = Order(Customer("Ada", "4111 1111 1111 1111"), [{"sku": "book", "price": 12.5, "qty": 2}])
engine = ZelvoEngine()
with engine.transaction() as tx:
    guard = ContextGuard(order, inputs=["lines", "customer.name"], outputs=["total"], tx=tx, strict_guards=True)
    pricing_plugin(guard)
print("order after the plugin:", order)

# A strict declaration may not take its inputs from the control zones.
try:
    ContextGuard(order, inputs=["meta.audit_trail"], outputs=[], strict_guards=True)
except PermissionError as refused:
    print("declaration refused:", refused)
