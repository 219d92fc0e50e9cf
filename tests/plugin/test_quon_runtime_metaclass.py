"""A metaclass made at run time from a plain class of the project
(``type("Meta", (Single, type), {})``) runs that class's ``__call__``
whenever one of its classes makes an object. An edit of that ``__call__``
reaches the tests that got an object it made without calling it, as for a
metaclass that a class statement makes."""
import sys

from shop_runs import make_shop

META = '''\
class Single:
    """The classes of a metaclass deriving from this keep their one instance."""

    def __call__(cls, *args):
        if "_instance" not in cls.__dict__:
            obj = super().__call__(*args)
            cls._instance = obj
        return cls._instance


Meta = type("Meta", (Single, type), {})
'''

FILES = {
    "lib/__init__.py": "",
    "lib/meta.py": META,
    "lib/models.py": "from lib.meta import Meta\n\n\nclass Point(metaclass=Meta):\n"
                     "    def __init__(self, x):\n        self.x = x\n",
    "tests/__init__.py": "",
    "tests/test_a_make.py": "from lib.models import Point\n\n\ndef test_make():\n    assert Point(1).x == 1\n",
    # Gets the object the first test made, never calling the class.
    "tests/test_b_kept.py": "from lib.models import Point\n\n\ndef test_kept():\n    assert Point._instance.x == 1\n",
    "tests/test_c_other.py": "def test_other():\n    assert True\n",
}


def test_an_edit_of_a_runtime_metaclass_call_reaches_the_objects_it_made(tmp_path_factory, local_daemon,
                                                                          site_python):
    src = tmp_path_factory.mktemp("runtime-meta-src")
    for rel, text in FILES.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src, class_hooks=False)
    # One worker: the second test finds what the first one made, as in a
    # plain run.
    first = run.pytest("--quon-workers", "1")
    assert first.returncode == 0 and len(first.outcomes) == 3, first.output[-3000:]
    edit = ("lib/meta.py", "            cls._instance = obj\n", "            obj.x = 2\n            cls._instance = obj\n")
    plain = run.pytest_edited(*edit, quon=False)
    res = run.pytest_edited(*edit, "--quon-workers", "1", "--quon-baseline", first.job_id, "--quon-skip-redundant")
    failing = {"tests/test_a_make.py::test_make", "tests/test_b_kept.py::test_kept"}
    assert {t for t, o in plain.outcomes.items() if o == "failed"} == failing, plain.output[-3000:]
    assert {t for t, o in res.outcomes.items() if o == "failed"} == failing, res.output[-3000:]
    if sys.version_info < (3, 13):
        assert "tests/test_c_other.py::test_other" not in res.ran, res.output[-3000:]
