import os
import sys

# A directory of modules that the tests import by their own names, put on
# the import path when the tests start.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "extra"))

if "quon.sensor.loader" in sys.modules:
    # Under the sensor, the load of pkg/unloadable.py cannot start, as when
    # the sensor's session cannot resolve a module.
    from quon.sensor import loader

    class _Unresolving:
        def __init__(self, session):
            self._session = session

        def __getattr__(self, name):
            return getattr(self._session, name)

        def start_module_load(self, spec):
            if getattr(spec, "name", None) == "pkg.unloadable":
                raise ImportError("Module is not a source module")
            return self._session.start_module_load(spec)

    _start_exec = loader.SensorLoader.start_exec

    def _start_exec_unresolving(self, module):
        self._session = _Unresolving(self._session)
        return _start_exec(self, module)

    loader.SensorLoader.start_exec = _start_exec_unresolving
