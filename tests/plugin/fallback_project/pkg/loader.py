import importlib.abc
import importlib.util
import os

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load(name):
    """A plugin module loaded from its file, as plugin systems do."""
    path = os.path.join(HERE, "plugins", name + ".py")
    spec = importlib.util.spec_from_file_location("plugins." + name, path)
    assert isinstance(spec.loader, importlib.abc.Loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
