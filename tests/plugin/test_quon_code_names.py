"""What a program reads of its own functions' code objects under ``pytest
--quon`` is what it reads plainly: ``inspect.getclosurevars`` and the
libraries that find a function's globals through ``co_names`` (to pickle it
by value) see the names the function's source uses, and no other."""
import sys
import textwrap

import pytest

from shop_runs import assert_recordings_pass
from test_quon_runs import shop_of_files

TEST = textwrap.dedent("""\
    import inspect

    import app


    def test_names_of_a_project_function():
        assert app.double.__code__.co_names == ("factor",)
        found = inspect.getclosurevars(app.double)
        assert (found.globals, found.builtins, found.unbound) == ({"factor": 2}, {}, set())


    def test_names_of_a_test_function():
        def local(x):
            return len(x)
        assert local.__code__.co_names == ("len",)
        assert inspect.getclosurevars(local).globals == {}
""")


# Before 3.12 an instrumented code object names "__builtins__" (its probes
# read the callback from the builtins of a throwaway function), and every
# module's globals hold that name.
@pytest.mark.xfail(sys.version_info < (3, 12), strict=True,
                   reason="instrumented code names __builtins__ among its co_names")
def test_code_names_are_the_sources(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "code-names", {
        "app.py": "factor = 2\n\n\ndef double(x):\n    return x * factor\n",
        "tests/test_names.py": TEST,
    })
    assert_recordings_pass(run, ["tests/test_names.py::test_names_of_a_%s_function" % w for w in ("project", "test")],
                           workers=("1",))
