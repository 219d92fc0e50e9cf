# Shared by the scripts: paths and the interpreters the project supports.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build"
VENVS="$ROOT/.venv"
PY_VERSIONS=(3.10 3.11 3.12 3.13)
# The interpreter whose headers build the module (the oldest supported one).
MODULE_PY=3.10
JOBS=${QUON_JOBS:-$(nproc)}
# Every interpreter runs every test but those of tests/plugin (which start
# pytest runs of their own, seconds each), and of those its share
# (tests/conftest.py, QUON_TEST_SHARE): each plugin test file runs once on one
# of the interpreters the sensor puts probes in (PROBE_PYS), and half of them
# again on the newest, where it has none and runs every test.
PROBE_PYS=(3.10 3.11 3.12)
NO_PROBE_SHARE=1/2
# test_share V: the share of tests/plugin's files that interpreter V runs, "k/n".
test_share() {
  local i
  for i in "${!PROBE_PYS[@]}"; do
    if [ "${PROBE_PYS[i]}" = "$1" ]; then
      echo "$i/${#PROBE_PYS[@]}"
      return
    fi
  done
  echo "$NO_PROBE_SHARE"
}
# The oldest pytest the package supports (pyproject.toml: pytest>=7) is
# checked with the last pytest 7 (its wheel in scripts/wheels-test.txt): the
# plugin tests that reach pytest's internals most (the run loop, the late
# teardowns' capture, the reports, doctests, collection errors), their runs
# under it (tests/plugin/conftest.py, QUON_TEST_PYTEST).
OLD_PYTEST="pytest==7.4.4"
OLD_PYTEST_TESTS=(
  tests/plugin/test_quon_runs.py::test_first_run_matches_plain_pytest
  tests/plugin/test_quon_runs.py::test_failure_sets_exit_status_and_rerun_failed_runs_only_those
  tests/plugin/test_quon_runs.py::test_doctest_text_files_run_and_are_always_selected
  tests/plugin/test_quon_runs.py::test_files_of_other_collectors_go_to_pytest
  tests/plugin/test_quon_report_parity.py::test_what_a_run_shows_is_plain_pytests
  tests/plugin/test_quon_report_parity.py::test_a_late_teardown_is_reported_as_plain_pytest_reports_the_tests_teardown
  tests/plugin/test_quon_report_parity.py::test_live_logs_show_where_plain_pytest_shows_them
  tests/plugin/test_quon_fixture_scopes.py::test_each_worker_sets_up_shared_fixtures_as_plain_pytest
  tests/plugin/test_quon_fixture_scopes.py::test_a_session_fixtures_teardown_error_is_reported_once_per_worker
  tests/plugin/test_quon_fixture_scopes.py::test_a_change_in_what_a_late_teardown_runs_selects_the_fixtures_tests
  tests/plugin/test_quon_fixture_scopes.py::test_a_change_that_only_a_later_set_up_runs_selects_the_fixtures_tests
  tests/plugin/test_quon_fixture_scopes.py::test_a_run_that_stops_tears_down_what_each_worker_set_up
  tests/plugin/test_quon_run_loop_frames.py
  tests/plugin/test_quon_collect_errors.py::test_failure_limit_stops_handing_out_tests
  tests/plugin/test_quon_collect_errors.py::test_collection_errors_end_the_run_as_in_plain_pytest
)

# Prints the path of the CPython X.Y interpreter, or nothing.
find_python() {
  local v=$1 root cand
  root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  for cand in "$root"/versions/"$v".*/bin/python"$v" /usr/bin/python"$v" /usr/local/bin/python"$v"; do
    if [ -x "$cand" ]; then echo "$cand"; return 0; fi
  done
  return 1
}

venv_python() { echo "$VENVS/py$1/bin/python"; }
