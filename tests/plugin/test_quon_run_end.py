"""The end of a run: the job's status is in the store before pytest's
summary, and the telemetry sent at the very end (the session report, the
phase lines, the root span's close; the vassal's last line, logged just
before its process ends) is in it once the process has exited, though the
master no longer waits for it before the summary."""
import re
import sys

from shop_runs import make_shop, store_sql


def _job_rows(home, job):
    def count(sql):
        return int(store_sql(home, sql % job).strip())

    return {
        "result": store_sql(home, "SELECT result FROM job_status FINAL WHERE id = '%s'" % job).strip(),
        "master's root closed": count(
            "SELECT count() FROM spans AS s JOIN resources AS r ON s.resource_id = r.id WHERE s.job_id = '%s' "
            "AND s.type = 'trace.root' AND s.result != 0 AND r.short_id = 'master'"),
        "session end": count("SELECT count() FROM logs WHERE job_id = '%s' AND msg LIKE '%%QUON SESSION END%%'"),
        "phase total": count("SELECT count() FROM logs WHERE job_id = '%s' AND msg LIKE 'Run phase total%%'"),
        "excluded": count("SELECT count() FROM logs WHERE job_id = '%s' AND msg LIKE 'Test excluded%%'"),
        "redundant spans": count("SELECT count() FROM spans WHERE job_id = '%s' AND type = 'test' AND result = 11"),
        "vassal's end": count("SELECT count() FROM logs WHERE job_id = '%s' AND msg LIKE 'Vassal #%%: No workers, exiting'"),
    }


def test_the_end_of_a_run_reaches_the_store_by_the_exit(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon)
    first = run.pytest()
    assert first.returncode == 0, first.output[-3000:]
    assert first.job_id, first.output[-2000:]
    rows = _job_rows(local_daemon, first.job_id)
    assert rows == {"result": "1", "master's root closed": 1, "session end": 1, "phase total": 1, "excluded": 0,
                    "redundant spans": 0, "vassal's end": 1}, first.output[-3000:]

    if sys.version_info >= (3, 13):
        return  # no probes: no baseline serves a selection, nothing is skipped
    again = run.pytest("--quon-skip-redundant")
    assert again.returncode == 0, again.output[-3000:]
    skipped = re.search(r"quon: (\d+) tests skipped as redundant", again.output)
    assert skipped, again.output[-3000:]
    n = int(skipped.group(1))
    # One span and at least one line per excluded test.
    rows = _job_rows(local_daemon, again.job_id)
    assert rows["excluded"] >= n, (rows, again.output[-3000:])
    del rows["excluded"]
    assert rows == {"result": "1", "master's root closed": 1, "session end": 1, "phase total": 1, "redundant spans": n,
                    "vassal's end": 1}, again.output[-3000:]
