"""The constants' names, as another module offers them."""
from pkg.consts import *  # noqa: F401,F403
