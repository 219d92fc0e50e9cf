import inspect
import sys
import warnings

print(sys.argv, sys.orig_argv[1:], len(inspect.stack()))
warnings.warn("top", stacklevel=2)
sys._getframe(1)
