"""The plugin manager's lookup by name finds nothing for the terminal
reporter, as when the project's own copy of the plugin framework (which
pytest then imports) is broken there. Plain pytest still runs."""
import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    manager = config.pluginmanager
    lookup = manager.get_plugin

    def get_plugin(name):
        return None if name == "terminalreporter" else lookup(name)

    manager.get_plugin = get_plugin
