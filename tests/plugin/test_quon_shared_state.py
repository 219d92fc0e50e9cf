"""``pytest --quon`` when a test reads what an earlier test of its process
left in an object that outlives both (tests/plugin/shared_state_project).

- A graph made in ``setup_class``, one a test module holds and one from a
  session fixture defined by the project: the first test reading ``nodes``
  (a ``functools.cached_property``) runs it, the later ones read the value
  from the instance's dict and run no code of it. Each test calls the state
  span of the last earlier test of its worker that shares such an object
  with it, so an edit of ``nodes`` selects them too; a test of the module
  that reads only its table of cases shares nothing and stays skipped.
- A command object built at import of the project, whose method makes its
  help once through a function it imports in its body: the test of the
  other module, which reaches the command only through the project's code,
  finds the help made and never calls that function. The function's name
  in the method is its use, so the tests that ran the method are selected.
- A value the project computes once and keeps in a global (``global _NAME``),
  one a test keeps in a global of its module, and one a ``functools.cache``
  function holds: a later test reads the value and runs none of the code
  that made it. A global that holds another object than before the
  worker's first test, and a cached function that holds a result, are
  shared by the tests whose code names them.

- A list that a class holds, and one that an object a module holds keeps,
  that no test fills: an edit that makes a method fill it through ``self``,
  or a function through the class it is given, names neither the class nor
  the object, and a later test reading the list fails under plain pytest.
  Every test whose code reaches the class or the object shares the list.
- A function and a static method that a decorator memoises in a table its wrapper
  closes over, and a static method of ``functools.lru_cache``: a later call
  returns what the first one computed, and runs none of the function.
- Functions that write what the whole process shares (an environment
  variable, the logging configuration, a logger's level, a number a class
  holds through ``type(self)``), or that an edit makes write it: a later
  test reads it with nothing of the code it ran to tie it to the test that
  wrote it. An edit of such code, as it was or as it is now, runs every
  test.

Every run has one worker, so that the tests share one process in the
order plain pytest runs them.
"""
import pytest

from shop_runs import assert_baseline_recorded, assert_edit_selects, assert_plain_fails, make_shop

ONE = ("--quon-workers", "1")
GRAPH = {"tests/test_graph.py::TestGraph::test_nodes", "tests/test_graph.py::TestGraph::test_node_count",
         "tests/test_module_graph.py::test_module_graph_nodes", "tests/test_module_graph.py::test_module_graph_size"}
CASES_ONLY = "tests/test_module_graph.py::test_cases_only"
SESSION = {"tests/test_session_a.py::test_first_node", "tests/test_session_b.py::test_last_node"}
OPTIONS = {"tests/test_options_a.py::test_help", "tests/test_options_b.py::test_help_names_the_command"}
ENCODING = {"tests/test_encoding_a.py::test_name", "tests/test_encoding_a.py::test_detect",
            "tests/test_encoding_a.py::test_seen", "tests/test_encoding_a.py::test_unknown",
            "tests/test_encoding_b.py::test_name_is_utf8", "tests/test_encoding_b.py::test_known",
            "tests/test_encoding_b.py::test_aliases", "tests/test_encoding_c.py::TestKept::test_keep",
            "tests/test_encoding_c.py::TestKept::test_kept", "tests/test_encoding_c.py::test_default",
            "tests/test_encoding_c.py::test_default_kept"}
KINDS = {"tests/test_kinds_a.py::test_mark", "tests/test_kinds_a.py::test_flag", "tests/test_kinds_a.py::test_note",
         "tests/test_kinds_a.py::test_add", "tests/test_kinds_b.py::test_nothing_seen",
         "tests/test_kinds_b.py::test_nothing_registered"}
DOUBLE = {"tests/test_memo_a.py::test_double", "tests/test_memo_b.py::test_double_again"}
TRIPLE = {"tests/test_memo_a.py::test_triple", "tests/test_memo_b.py::test_triple_again"}
RATE = {"tests/test_memo_a.py::test_rate", "tests/test_memo_b.py::test_rate_again"}
SETTINGS = {"tests/test_settings_a.py::test_color", "tests/test_settings_a.py::test_start",
            "tests/test_settings_a.py::test_configure", "tests/test_settings_b.py::test_no_color_variable",
            "tests/test_settings_a.py::test_verbose", "tests/test_settings_a.py::test_bump",
            "tests/test_settings_b.py::test_mode_is_fast", "tests/test_settings_b.py::test_logging_enabled",
            "tests/test_settings_b.py::test_shop_logger_level", "tests/test_settings_b.py::test_count"}
UNRELATED = "tests/test_unrelated.py::test_unrelated"
TESTS = GRAPH | SESSION | OPTIONS | ENCODING | KINDS | DOUBLE | TRIPLE | RATE | SETTINGS | {CASES_ONLY, UNRELATED}


@pytest.fixture(scope="module")
def shared(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="shared_state_project", class_hooks=False,
                    remote="git@example.com:acme/shared-state.git")
    run.first = run.pytest(*ONE)
    return run


def test_first_run_records_a_baseline(shared):
    assert_baseline_recorded(shared, TESTS)


EDITS = [
    # (what, file, old text, new text, the tests plain pytest fails after the
    # edit, a later test of their worker that must stay skipped)
    ("cached property of an object shared by a class, a module and a session fixture", "pkg/graph.py",
     "return sorted(self._adj)", "return sorted(self._adj)[:1]", GRAPH | SESSION, CASES_ONLY),
    ("function imported in the body of a memoising method", "pkg/decorators.py", '"--help for "', '"--help: "',
     OPTIONS, UNRELATED),
    ("function whose value a global keeps", "pkg/encoding.py", 'return "utf-8"', 'return "latin-1"',
     {"tests/test_encoding_a.py::test_seen", "tests/test_encoding_b.py::test_name_is_utf8"}, UNRELATED),
    ("function of functools.cache", "pkg/encoding.py", 'frozenset(["utf8"])', 'frozenset(["u8"])',
     {"tests/test_encoding_b.py::test_known", "tests/test_encoding_b.py::test_aliases"}, UNRELATED),
    # A list no test filled, held by a class or by an object a module holds:
    # code reaching the class or the object fills it once edited, through
    # ``self`` or an argument, which names neither.
    ("method filling a list its class holds", "pkg/kinds.py", 'return "marked"',
     'self.seen.append(name)\n        return "marked"', {"tests/test_kinds_b.py::test_nothing_seen"}, UNRELATED),
    ("method of a subclass filling a list its base class holds", "pkg/kinds.py", 'return "flagged"',
     'self.seen.append(name)\n        return "flagged"', {"tests/test_kinds_b.py::test_nothing_seen"}, UNRELATED),
    ("function filling a list of the class it is given", "pkg/kinds.py", 'return "noted"',
     'cls.seen.append(name)\n    return "noted"', {"tests/test_kinds_b.py::test_nothing_seen"}, UNRELATED),
    # A decorator's memo, in its wrapper's closure: the later caller gets
    # what the first call computed and runs none of the function.
    ("function a decorator memoises", "pkg/memo.py", "return n * 2", "return n * 4", DOUBLE, UNRELATED),
    ("static method a decorator memoises", "pkg/memo.py", "return n * 3", "return n * 5", TRIPLE, UNRELATED),
    ("static method of functools.lru_cache", "pkg/memo.py", "return n + 1", "return n + 2", RATE, UNRELATED),
    ("method filling a list its object holds", "pkg/kinds.py", 'return "added"',
     'self.names.append(name)\n        return "added"', {"tests/test_kinds_b.py::test_nothing_registered"},
     UNRELATED),
]


@pytest.mark.parametrize("what,path,old,new,failing,unrelated", EDITS, ids=[e[0] for e in EDITS])
def test_edit_of_cached_state_selects_every_failing_test(shared, what, path, old, new, failing, unrelated):
    assert_plain_fails(shared, path, old, new, failing)
    # A later test that shares nothing with the failing ones (another
    # module, a table of cases of theirs) stays skipped.
    assert_edit_selects(shared, path, old, new, failing, unrelated, args=ONE)


def test_what_a_fixture_set_up_ran_is_its_tests(tmp_path_factory, local_daemon, site_python):
    # tests/plugin/fixture_setup_project: two fixtures named g in two
    # modules; test_b's computes the nodes while it sets up and its test reads
    # them cached. A fixture's span reaches the master from its first set-up
    # in a worker (test_a's here), so what test_b's set-up ran must be
    # test_b's own.
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture="fixture_setup_project", class_hooks=False,
                    remote="git@example.com:acme/fixture-setup.git")
    run.first = run.pytest(*ONE)
    assert_baseline_recorded(run, {"tests/test_a.py::test_a", "tests/test_b.py::test_b"})
    assert_edit_selects(run, "pkg/graph.py", "return [1, 2]", "return [1]", {"tests/test_b.py::test_b"},
                        "tests/test_a.py::test_a", args=ONE)


def test_edit_of_a_value_a_test_kept_on_a_class_selects_its_readers(shared):
    edit = ("pkg/encoding.py", 'return "plain"', 'return "fancy"')
    failing = {"tests/test_encoding_c.py::TestKept::test_kept", "tests/test_encoding_c.py::test_default_kept"}
    assert_plain_fails(shared, *edit, failing)
    assert_edit_selects(shared, *edit, failing, UNRELATED, args=ONE)


PROCESS_EDITS = [
    # (what, old text, new text, the test plain pytest fails after the edit)
    ("function made to set an environment variable", 'return "color" if on',
     'os.environ["SHOP_COLOR"] = "1"\n    return "color" if on', "tests/test_settings_b.py::test_no_color_variable"),
    ("function setting an environment variable, that a test runs through another", 'os.environ["SHOP_MODE"] = mode',
     'os.environ["SHOP_MODE"] = mode.upper()', "tests/test_settings_b.py::test_mode_is_fast"),
    ("function made to configure logging", 'return "configured"',
     'logging.disable(logging.INFO)\n    return "configured"', "tests/test_settings_b.py::test_logging_enabled"),
    ("function made to set a logger's level", 'return "verbose"',
     'logging.getLogger("shop").setLevel(logging.DEBUG)\n    return "verbose"',
     "tests/test_settings_b.py::test_shop_logger_level"),
    # A number the class holds, rebound through a reference to the class.
    ("method made to count on its class", 'return "bumped"', 'type(self).count += 1\n        return "bumped"',
     "tests/test_settings_b.py::test_count"),
]


@pytest.mark.parametrize("what,old,new,failing", PROCESS_EDITS, ids=[e[0] for e in PROCESS_EDITS])
def test_edit_of_code_changing_process_state_selects_every_test(shared, what, old, new, failing):
    # A later test reads what the edited code wrote into the environment or
    # the logging configuration, with nothing of the code to tie it to the
    # test that ran it: every test runs.
    assert_plain_fails(shared, "pkg/settings.py", old, new, {failing})
    res = shared.pytest_edited("pkg/settings.py", old, new, *ONE, "--quon-baseline", shared.first.job_id,
                               "--quon-skip-redundant")
    assert {t for t, o in res.outcomes.items() if o == "failed"} == {failing}, res.output[-3000:]
    assert set(res.ran) == TESTS, res.output[-3000:]
