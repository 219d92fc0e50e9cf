"""A file of the project that is no Python source, read while a test runs
(a template, expected output, a table loaded at import, parameters read as
pytest collects), is part of what the test depends on: an edit of it selects the tests that read it, and only
those; a file no test read changes nothing, and neither does one that a test
read only after writing it itself."""
import pytest

from test_quon_runs import PROBES, shop_of_files

FILES = {
    "app/__init__.py": "",
    "app/render.py": "import pathlib\n\nHERE = pathlib.Path(__file__).parent\n\n\n"
                     "def render(name, **kw):\n"
                     "    return (HERE / 'templates' / name).read_text().format(**kw)\n",
    "app/templates/hello.txt": "Hello {who}!",
    "app/templates/bye.txt": "Bye {who}.",
    # Read once, as the module is imported.
    "app/table.py": "import json\nimport os\n\n"
                    "with open(os.path.join(os.path.dirname(__file__), 'table.json')) as f:\n"
                    "    TABLE = json.load(f)\n",
    "app/table.json": '{"one": 1}\n',
    # Imported first by a test, between its writes and its reads.
    "app/late.py": "LATE = 'late'\n",
    "tests/test_render.py": "from app.render import render\n\n\n"
                            "def test_hello():\n    assert render('hello.txt', who='you') == 'Hello you!'\n\n\n"
                            "def test_bye():\n    assert render('bye.txt', who='you') == 'Bye you.'\n",
    # Read by the test itself, by a path relative to the working directory.
    "tests/test_expected.py": "def test_expected():\n"
                              "    with open('tests/expected.txt', 'rb') as f:\n"
                              "        assert f.read() == b'Hello me!'\n",
    "tests/expected.txt": "Hello me!",
    "tests/test_table.py": "from app.table import TABLE\n\n\ndef test_one():\n    assert TABLE['one'] == 1\n",
    "tests/test_other.py": "def test_other():\n    assert True\n",
    # Read as pytest collects: the parameters of a test (named by position,
    # so that an edit makes no new test).
    "tests/conftest.py": "import json\nimport os\n\n\n"
                         "def pytest_generate_tests(metafunc):\n"
                         "    if 'case' in metafunc.fixturenames:\n"
                         "        with open(os.path.join(os.path.dirname(__file__), 'cases.json')) as f:\n"
                         "            data = json.load(f)\n"
                         "        metafunc.parametrize('case', data, ids=[str(i) for i in range(len(data))])\n",
    "tests/cases.json": "[1, 2]\n",
    "tests/test_cases.py": "def test_small(case):\n    assert case < 5\n",
    # Reads only what it wrote itself (written anew, or written beside and
    # renamed onto the file), with a module's first import in between, and
    # leaves nothing: the files it reads are gone on the next run, which is
    # no change.
    "tests/test_writes.py": "import os\n\n\n"
                            "def test_reads_what_it_wrote():\n"
                            "    with open('tests/out.txt', 'w') as f:\n"
                            "        f.write('mine')\n"
                            "    with open('tests/tmp-moved.txt', 'wb') as f:\n"
                            "        f.write(b'moved')\n"
                            "    os.replace('tests/tmp-moved.txt', 'tests/moved.txt')\n"
                            "    import app.late\n"
                            "    assert app.late.LATE == 'late'\n"
                            "    try:\n"
                            "        with open('tests/out.txt') as f:\n"
                            "            assert f.read() == 'mine'\n"
                            "        with open('tests/moved.txt', 'rb') as f:\n"
                            "            assert f.read() == b'moved'\n"
                            "    finally:\n"
                            "        os.remove('tests/out.txt')\n"
                            "        os.remove('tests/moved.txt')\n",
    # Never read by a test.
    "notes.txt": "nothing\n",
}
ALL = {"tests/test_render.py::test_hello", "tests/test_render.py::test_bye", "tests/test_expected.py::test_expected",
       "tests/test_table.py::test_one", "tests/test_other.py::test_other", "tests/test_cases.py::test_small[0]",
       "tests/test_cases.py::test_small[1]", "tests/test_writes.py::test_reads_what_it_wrote"}


@pytest.fixture(scope="module")
def shop(tmp_path_factory, local_daemon, site_python):
    run = shop_of_files(tmp_path_factory, site_python, local_daemon, "data-files-src", FILES)
    run.first = run.pytest("--quon-workers", "1")
    return run


def test_a_run_without_change_runs_none(shop):
    first = shop.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == dict.fromkeys(ALL, "passed")
    again = shop.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    if PROBES:
        assert again.ran == set(), again.output[-3000:]


@pytest.mark.parametrize("path, old, new, failing", [
    ("app/templates/hello.txt", "Hello", "Hi", "tests/test_render.py::test_hello"),
    ("tests/expected.txt", "me", "them", "tests/test_expected.py::test_expected"),
    ("app/table.json", "1", "2", "tests/test_table.py::test_one"),
    ("tests/cases.json", "2]", "7]", "tests/test_cases.py::test_small[1]"),
], ids=["read-by-project-code", "read-by-the-test", "read-at-import", "read-at-collection"])
@pytest.mark.parametrize("workers", ["1", "2"])
def test_an_edited_file_selects_the_tests_that_read_it(shop, path, old, new, failing, workers):
    res = shop.pytest_edited(path, old, new, "--quon-baseline", shop.first.job_id, "--quon-skip-redundant",
                             "--quon-workers", workers)
    assert res.returncode == 1, res.output[-3000:]
    assert res.outcomes.get(failing) == "failed", (res.outcomes, res.output[-3000:])
    if PROBES:
        assert "tests/test_other.py::test_other" not in res.ran, res.outcomes


def test_a_file_no_test_read_selects_none(shop):
    res = shop.pytest_edited("notes.txt", "nothing", "something", "--quon-baseline", shop.first.job_id,
                             "--quon-skip-redundant")
    assert res.returncode == 0, res.output[-3000:]
    if PROBES:
        assert res.ran == set(), res.outcomes
