"""A decorator that compiles the function again from its module's source
file, as run-time type checkers do to add their checks: the function that
runs is new code, made while the module is still being imported."""
import types


def _find(code, name, line):
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            if const.co_name == name and const.co_firstlineno == line:
                return const
            found = _find(const, name, line)
            if found is not None:
                return found
    return None


def recompiled(func):
    path = func.__code__.co_filename
    with open(path, encoding="utf-8") as f:
        module_code = compile(f.read(), path, "exec", dont_inherit=True)
    code = _find(module_code, func.__name__, func.__code__.co_firstlineno)
    new = types.FunctionType(code, func.__globals__, func.__name__, func.__defaults__, func.__closure__)
    new.__qualname__ = func.__qualname__
    return new
