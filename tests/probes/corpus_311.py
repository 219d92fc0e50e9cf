# Fixture functions for CPython 3.11 and later (exception groups).


def case_except_star():
    log = []
    try:
        raise ExceptionGroup("many", [ValueError("v"), TypeError("t"), KeyError("k")])
    except* ValueError as eg:
        log.append(("value", len(eg.exceptions)))
    except* TypeError:
        log.append("type")
    except* LookupError as eg:
        log.append(("lookup", [type(e).__name__ for e in eg.exceptions]))
    return log


def case_except_star_reraises():
    try:
        raise ExceptionGroup("g", [OSError("o"), ValueError("v")])
    except* OSError:
        pass
