from .conn import *  # noqa: F401,F403
