# A plugin that starts a thread when it is imported, as tracing and metrics
# agents do.
import threading

_stop = threading.Event()
_thread = threading.Thread(target=_stop.wait, name="metrics-agent", daemon=True)
_thread.start()
