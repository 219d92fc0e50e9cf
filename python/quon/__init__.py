"""quon: a test-acceleration sensor for pytest.

PYTEST_DONT_REWRITE: a child process that the sensor follows imports this
package at start-up, before pytest (when the child is pytest) sets up its
assertion rewriting; pytest marks every installed plugin's package for
rewriting and would warn of this one as imported too early.
"""

__version__ = "0.1.0"
