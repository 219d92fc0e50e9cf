import threading

BARRIER = threading.Barrier(2)
