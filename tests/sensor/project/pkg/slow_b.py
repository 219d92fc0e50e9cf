import threading

from pkg import thread_gate

thread_gate.BARRIER.wait(timeout=10)
from pkg.leaf_b import B
thread_gate.BARRIER.wait(timeout=10)
VALUE = B
