# The star import binds `conn`, pkg.a's submodule, as an attribute of this
# package; the import after it must still reach the subpackage pkg.conn.
from pkg.a import *  # noqa: F401,F403
from pkg.conn import g  # noqa: E402
