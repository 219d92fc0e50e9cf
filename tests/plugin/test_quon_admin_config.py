"""The admin configuration stored in the result store reaches the master's
run options: its row is read while the start-up goes on, and applied under
the command line."""
import json
import re
import sys

from shop_runs import make_shop, store_sql

REMOTE = "git@example.com:acme/admin-shop.git"
# Without probes (3.13) no baseline serves a selection: nothing is skipped.
PROBES = sys.version_info < (3, 13)


def test_admin_config_of_the_project_is_applied_under_the_command_line(tmp_path_factory, local_daemon, site_python):
    run = make_shop(tmp_path_factory, site_python, local_daemon, remote=REMOTE)
    first = run.pytest()
    assert first.returncode == 0, first.output[-3000:]
    assert first.job_id, first.output[-2000:]
    # Only this project's section: the other tests' projects share the store.
    on = {"skip_redundant": True}
    section = {"pre_merge": on, "post_merge": on, "canary": on}
    document = {"global": {"pre_merge": {}, "post_merge": {}, "canary": {}}, "projects": {REMOTE: section}}
    store_sql(local_daemon, "INSERT INTO configs (type, name, data, admin_id, time) VALUES ('admin_config', 'test', "
         "map('value', '%s'), 'tests', now64(9))" % json.dumps(document).replace("'", "\\'"))

    # No option says to skip: the admin configuration does.
    again = run.pytest()
    assert again.returncode == 0, again.output[-3000:]
    assert re.search(r"Overriding config value skip_redundant=true from \S+ project config source", again.output), \
        again.output[-3000:]
    if PROBES:
        assert re.search(r"quon: \d+ tests skipped as redundant", again.output), again.output[-3000:]

    # The command line comes last.
    full = run.pytest("--quon-no-skip-redundant")
    assert full.returncode == 0, full.output[-3000:]
    assert "skipped as redundant" not in full.output, full.output[-3000:]
    assert "Overriding config value skip_redundant=false from cli cli config source" in full.output, \
        full.output[-3000:]
