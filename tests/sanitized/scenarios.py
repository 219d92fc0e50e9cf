"""Scenarios that tests/test_o3_asan.py runs under AddressSanitizer, each in a
fresh interpreter that loads the sanitizer build of the test hooks:
``python scenarios.py NAME PROJECT``, with PROJECT a directory holding a
project with a package ``pkg`` (its function ``pkg.work``). Python's own
allocations go through malloc (PYTHONMALLOC=malloc), so a read or write of a
freed object is reported. A scenario prints "ok" when it ran through.
"""
import gc
import marshal
import sys
import types

import _o3_testhooks as hooks

SCENARIOS = {}
SOURCE = "def add(a, b):\n    total = a + b\n    return total\n"


def scenario(fn):
    SCENARIOS[fn.__name__] = fn
    return fn


@scenario
def replaced_code(project):
    """`f.__code__ = f.__code__.replace(...)`, calls, the original collected,
    calls again under new collectors; then a marshal copy the same way."""
    code = hooks.probe_instrument(compile(SOURCE, "<asan>", "exec"))
    ns = {}
    exec(code, ns)
    del code
    f = ns["add"]
    hooks.probe_begin("before")
    f.__code__ = f.__code__.replace(co_name="renamed")
    hooks.probe_begin("replaced")  # the re-arm list lets the module's code go
    gc.collect()
    for i in range(3):
        hooks.probe_begin(f"call {i}")
        assert f(i, 1) == i + 1
        gc.collect()
    g = types.FunctionType(marshal.loads(marshal.dumps(f.__code__)), ns)
    for i in range(3):
        hooks.probe_begin(f"copy {i}")
        assert g(i, 2) == i + 2
    del f, g, ns
    gc.collect()
    hooks.probe_begin("after")
    gc.collect()


@scenario
def copies_collected(project):
    """Copies that ran are remembered weakly by their probes: the original's
    later runs disarm and re-arm the live ones and pass over those that were
    collected, and a copy collected while in the re-arm list goes with it."""
    code = hooks.probe_instrument(compile(SOURCE, "<asan>", "exec"))
    ns = {}
    exec(code, ns)
    del code
    f = ns["add"]
    copies = []
    for i in range(3):
        hooks.probe_begin(f"copy {i}")
        g = types.FunctionType(marshal.loads(marshal.dumps(f.__code__)), ns)
        assert g(i, 1) == i + 1
        copies.append(g)
    del copies[0], g
    gc.collect()
    for i in range(3):
        hooks.probe_begin(f"original {i}")
        assert f(i, 2) == i + 2
    del copies
    gc.collect()
    hooks.probe_begin("after")
    assert f(1, 1) == 2
    del f, ns
    gc.collect()
    hooks.probe_begin("gone")
    gc.collect()


@scenario
def called_spans_list_changed(project):
    """A pair whose item read empties the list that holds it."""
    lab = hooks.sensor_session(project)
    span = lab.start_span("test", "t", coverage=1)
    items = []

    class Shrinking:
        def __getitem__(self, i):
            items.clear()
            return ["fx", 0][i]

    items.extend([Shrinking(), ("b", 0)])
    span.add_called_spans("fixture", items)
    lab.finish_span(None)


@scenario
def probe_after_session_released(project):
    """Probes that fire after the sensor and its Python session are gone, as
    an app session's go before the interpreter finalises."""
    from quon.sensor import loader

    sys.path.insert(0, project)
    lab = hooks.sensor_session(project)
    finder = loader.install(lab)
    lab.start_span("test", "t", coverage=1)
    import pkg

    assert pkg.work(1) == 2
    loader.uninstall(lab, finder)
    # The sensor's end re-arms the entry probes; its session's records go.
    lab.drop_sensor(True)
    for i in range(3):
        assert pkg.work(i) == i + 1


@scenario
def observed_call_dropped_while_running(project):
    """An observed method whose function removes it from its class and runs
    the collector before the observer runs, and one collected in a reference
    cycle."""
    seen = []

    class Logger:
        pass

    def handle(self, record):
        del Logger.handle
        gc.collect()
        return record

    def observe(self, record):
        seen.append(record)

    Logger.handle = hooks.ObservedCall(handle, observe)
    assert Logger().handle("r") == "r" and seen == ["r"]
    cycle = [hooks.ObservedCall(handle, observe)]
    cycle.append(cycle)
    del cycle
    gc.collect()


if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2])
    print("ok")
