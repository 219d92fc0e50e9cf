"""``pytest --quon`` keeps the rewritten code of a module with a registry
(tests/plugin/code_cache_project: lib/kinds.py, whose dict literal the
sensor wraps) in the project's ``.quon/code-cache``, outside version
control, and a run that reads it back selects and runs the tests as a run
that makes the code afresh: after an edit of a test module (the entry is
read), of the registry module itself (an entry of its own, the committed
source's kept) and over a corrupt entry (ignored and replaced).
"""
import pathlib
import subprocess
import sys

import pytest

from quon.sensor import code_cache
from shop_runs import make_shop

pytestmark = pytest.mark.skipif(sys.version_info >= (3, 13), reason="no probes, nothing instrumented")

K = "tests/test_kinds.py::"
TESTS = {K + t for t in ("test_int", "test_float", "test_words", "test_names")} | {"tests/test_other.py::test_twice"}
FORMAT = b"quon-code-cache 1\n"

# An edit of a test module: the test modules that import lib/kinds.py run.
TEST_EDIT = ("tests/test_kinds.py", 'kinds.parse("int", "42") == 42', 'kinds.parse("int", "42") == 43')
# An edit of a registry value: the tests that reach that element run.
REGISTRY_EDIT = ("lib/kinds.py", "FLOAT: as_float,", "FLOAT: as_int,")


@pytest.fixture(scope="module")
def cached(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="code_cache_project", class_hooks=False,
                    remote="git@example.com:acme/code-cache.git")
    run.first = run.pytest(write_bytecode=True)
    return run


def entries(run):
    return sorted(p for p in (run.root / ".quon" / "code-cache").iterdir() if not p.name.startswith("."))


def entries_of(run, rel):
    """The entries of the module ``rel``, oldest first."""
    stem = pathlib.Path(code_cache.entry_path("", str(run.root / rel), "")).name.partition("-")[0]
    return sorted((p for p in entries(run) if p.name.startswith(stem + "-")), key=lambda p: p.stat().st_mtime_ns)


def rerun(run, edit, clear=False):
    """A selecting run after ``edit`` against the first run's baseline;
    ``clear``: with the cache emptied first."""
    if clear:
        for p in entries(run):
            p.unlink()
    return run.pytest_edited(*edit, "--quon-baseline", run.first.job_id, "--quon-skip-redundant",
                             write_bytecode=True)


def test_recording_keeps_the_registry_module_outside_version_control(cached):
    first = cached.first
    assert first.returncode == 0, first.output[-3000:]
    assert first.outcomes == dict.fromkeys(TESTS, "passed")
    # lib/kinds.py alone gets hooks; the other modules come from the
    # interpreter's and pytest's own caches.
    (entry,) = entries(cached)
    assert entries_of(cached, "lib/kinds.py") == [entry]
    assert entry.read_bytes().startswith(FORMAT)
    assert entry.name.endswith("." + sys.implementation.cache_tag)
    status = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"], cwd=cached.root,
                            capture_output=True, text=True, check=True).stdout
    assert "code-cache" not in status, status


def test_a_read_entry_selects_and_runs_as_a_made_one(cached):
    (entry,) = entries(cached)
    before = entry.stat().st_mtime_ns, entry.read_bytes()
    hit = rerun(cached, TEST_EDIT)
    assert (entry.stat().st_mtime_ns, entry.read_bytes()) == before  # read, not written again
    miss = rerun(cached, TEST_EDIT, clear=True)
    assert entries(cached), "the run without an entry writes one"
    assert hit.outcomes == miss.outcomes, (hit.output[-3000:], miss.output[-3000:])
    assert {t for t, o in hit.outcomes.items() if o == "failed"} == {K + "test_int"}
    assert "tests/test_other.py::test_twice" not in hit.ran


def test_an_edited_registry_module_gets_an_entry_of_its_own(cached):
    (entry,) = entries(cached)
    before = entry.stat().st_mtime_ns, entry.read_bytes()
    res = rerun(cached, REGISTRY_EDIT)
    assert {t for t, o in res.outcomes.items() if o == "failed"} == {K + "test_float"}, res.output[-3000:]
    assert "tests/test_other.py::test_twice" not in res.ran
    assert len(entries_of(cached, "lib/kinds.py")) == 2
    # Back to the committed source: its entry is read again, and gives the
    # recording's selection.
    again = rerun(cached, TEST_EDIT)
    assert {t for t, o in again.outcomes.items() if o == "failed"} == {K + "test_int"}, again.output[-3000:]
    assert (entry.stat().st_mtime_ns, entry.read_bytes()) == before


@pytest.mark.parametrize("damage", [
    pytest.param(lambda data: data[:len(data) // 2], id="truncated"),
    pytest.param(lambda data: data[:-1] + bytes([data[-1] ^ 0xFF]), id="flipped byte"),
    pytest.param(lambda data: b"not an entry", id="garbage"),
])
def test_a_damaged_entry_is_ignored_and_replaced(cached, damage):
    rerun(cached, TEST_EDIT, clear=True)  # an entry of the committed source
    (entry,) = entries(cached)
    damaged = damage(entry.read_bytes())
    entry.write_bytes(damaged)
    res = rerun(cached, TEST_EDIT)
    assert res.returncode == 1, res.output[-3000:]
    assert {t for t, o in res.outcomes.items() if o == "failed"} == {K + "test_int"}, res.output[-3000:]
    after = entry.read_bytes()
    assert after != damaged and after.startswith(FORMAT)


@pytest.fixture(scope="module")
def untracked(tmp_path_factory, local_daemon, site_python):
    """The project with class hooks on and registry tracking off: every
    module gets hooks (and an entry), and the rewrite hands every registry
    element to the session as ignored, which a read entry does again."""
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="code_cache_project", class_hooks=True,
                    remote="git@example.com:acme/code-cache-untracked.git")
    config = run.root / ".quon" / "config.yaml"
    config.write_text(config.read_text() + "  hires_registry_tracking: false\n")
    subprocess.run(["git", "-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-qam", "untracked"],
                   cwd=run.root, check=True)
    run.first = run.pytest("--quon-no-baseline", write_bytecode=True)
    return run


def test_a_baseline_recorded_from_read_entries_selects_an_element_edit(untracked):
    assert untracked.first.returncode == 0, untracked.first.output[-3000:]
    (entry,) = entries_of(untracked, "lib/kinds.py")
    before = entry.read_bytes()
    # A recording from the read entry is the baseline of the edit.
    second = untracked.pytest("--quon-no-baseline", write_bytecode=True)
    assert second.returncode == 0 and second.job_id, second.output[-3000:]
    assert entry.read_bytes() == before
    res = untracked.pytest_edited(*REGISTRY_EDIT, "--quon-baseline", second.job_id, "--quon-skip-redundant",
                                  write_bytecode=True)
    assert {t for t, o in res.outcomes.items() if o == "failed"} == {K + "test_float"}, res.output[-3000:]
