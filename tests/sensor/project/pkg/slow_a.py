import threading

from pkg import thread_gate

# Both threads are inside their module loads before either goes on.
thread_gate.BARRIER.wait(timeout=10)
from pkg.leaf_a import A
thread_gate.BARRIER.wait(timeout=10)
VALUE = A
