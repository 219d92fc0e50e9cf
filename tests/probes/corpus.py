# Fixture functions run plain and instrumented by tests/test_o3_probes.py:
# every case must give the same result, exception, traceback lines and line
# events. Each `case_*` function takes no arguments.
import asyncio
import contextlib
import functools

TOP = [i * i for i in range(5)]


def case_loops():
    total = 0
    for i in range(20):
        if i % 3 == 0:
            continue
        while total > 50:
            total -= 7
            if total == 51:
                break
        else:
            total += i
    return total


def case_try_except_finally():
    log = []
    for d in (1, 0, "x"):
        try:
            log.append(10 / d)
        except ZeroDivisionError as e:
            log.append(type(e).__name__)
        except TypeError:
            log.append("type")
            continue
        else:
            log.append("else")
        finally:
            log.append("finally")
    return log


def case_raises_through_finally():
    try:
        try:
            raise KeyError("k")
        finally:
            x = 1
    except LookupError as e:
        raise ValueError("wrapped") from e


class Resource:
    def __init__(self, log):
        self.log = log

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, *exc):
        self.log.append(("exit", exc[0].__name__ if exc[0] else None))
        return exc[0] is KeyError


def case_with():
    log = []
    with Resource(log) as r:
        log.append("body")
    with Resource(log):
        raise KeyError("swallowed")
    with contextlib.suppress(ZeroDivisionError), Resource(log):
        1 / 0
    return log


def gen(n):
    for i in range(n):
        received = yield i
        if received:
            yield received * 2
    return "done"


def delegating(n):
    result = yield from gen(n)
    yield result


def case_generators():
    g = gen(5)
    out = [next(g), next(g), g.send(21), next(g)]
    out += list(delegating(3))
    g2 = gen(10)
    next(g2)
    try:
        g2.throw(RuntimeError("boom"))
    except RuntimeError as e:
        out.append(str(e))
    g3 = gen(10)
    next(g3)
    g3.close()
    out.append(sum(x for x in range(10) if x % 2))
    return out


async def agen(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i


async def acoro(n):
    total = 0
    async for v in agen(n):
        total += v
    try:
        await asyncio.wait_for(asyncio.sleep(10), 0.001)
    except asyncio.TimeoutError:
        total += 1000
    async with contextlib.AsyncExitStack() as stack:
        stack.callback(lambda: None)
    return total


def case_async():
    return asyncio.run(acoro(5))


def case_comprehensions():
    a = [x * 2 for x in range(5) if x != 3]
    b = {k: v for k, v in zip("abc", range(3))}
    c = {x % 3 for x in range(10)}
    d = [[y for y in range(x)] for x in range(4)]
    return a, b, sorted(c), d, TOP


def classify(value):
    match value:
        case 0:
            return "zero"
        case [x, y, *rest]:
            return f"seq {x} {y} {len(rest)}"
        case {"kind": kind, **others}:
            return f"map {kind} {sorted(others)}"
        case str() as s if len(s) > 3:
            return "long str"
        case int(n) | float(n):
            return f"number {n}"
        case _:
            return "other"


def case_match():
    return [classify(v) for v in (0, [1, 2, 3, 4], {"kind": "k", "a": 1}, "hello", "hi", 7, 2.5, None)]


def case_many_constants():
    values = [
        0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5, 10.5, 11.5, 12.5, 13.5, 14.5, 15.5, 16.5, 17.5, 18.5, 19.5,
        20.5, 21.5, 22.5, 23.5, 24.5, 25.5, 26.5, 27.5, 28.5, 29.5, 30.5, 31.5, 32.5, 33.5, 34.5, 35.5, 36.5, 37.5,
        38.5, 39.5, 40.5, 41.5, 42.5, 43.5, 44.5, 45.5, 46.5, 47.5, 48.5, 49.5, 50.5, 51.5, 52.5, 53.5, 54.5, 55.5,
        56.5, 57.5, 58.5, 59.5, 60.5, 61.5, 62.5, 63.5, 64.5, 65.5, 66.5, 67.5, 68.5, 69.5, 70.5, 71.5, 72.5, 73.5,
        74.5, 75.5, 76.5, 77.5, 78.5, 79.5, 80.5, 81.5, 82.5, 83.5, 84.5, 85.5, 86.5, 87.5, 88.5, 89.5, 90.5, 91.5,
        92.5, 93.5, 94.5, 95.5, 96.5, 97.5, 98.5, 99.5, 100.5, 101.5, 102.5, 103.5, 104.5, 105.5, 106.5, 107.5,
        108.5, 109.5, 110.5, 111.5, 112.5, 113.5, 114.5, 115.5, 116.5, 117.5, 118.5, 119.5, 120.5, 121.5, 122.5,
        123.5, 124.5, 125.5, 126.5, 127.5, 128.5, 129.5, 130.5, 131.5, 132.5, 133.5, 134.5, 135.5, 136.5, 137.5,
        138.5, 139.5, 140.5, 141.5, 142.5, 143.5, 144.5, 145.5, 146.5, 147.5, 148.5, 149.5, 150.5, 151.5, 152.5,
        153.5, 154.5, 155.5, 156.5, 157.5, 158.5, 159.5, 160.5, 161.5, 162.5, 163.5, 164.5, 165.5, 166.5, 167.5,
        168.5, 169.5, 170.5, 171.5, 172.5, 173.5, 174.5, 175.5, 176.5, 177.5, 178.5, 179.5, 180.5, 181.5, 182.5,
        183.5, 184.5, 185.5, 186.5, 187.5, 188.5, 189.5, 190.5, 191.5, 192.5, 193.5, 194.5, 195.5, 196.5, 197.5,
        198.5, 199.5, 200.5, 201.5, 202.5, 203.5, 204.5, 205.5, 206.5, 207.5, 208.5, 209.5, 210.5, 211.5, 212.5,
        213.5, 214.5, 215.5, 216.5, 217.5, 218.5, 219.5, 220.5, 221.5, 222.5, 223.5, 224.5, 225.5, 226.5, 227.5,
        228.5, 229.5, 230.5, 231.5, 232.5, 233.5, 234.5, 235.5, 236.5, 237.5, 238.5, 239.5, 240.5, 241.5, 242.5,
        243.5, 244.5, 245.5, 246.5, 247.5, 248.5, 249.5, 250.5, 251.5, 252.5, 253.5, 254.5, 255.5, 256.5, 257.5,
        258.5, 259.5, 260.5,
    ]
    extra = "after the 256th constant"
    return sum(values), extra


def case_long_jumps():
    total = 0
    for i in range(3):
        if i == 1:
            total += 1
            total += 2
            total += 3
            total += 4
            total += 5
            total += 6
            total += 7
            total += 8
            total += 9
            total += 10
            total += 11
            total += 12
            total += 13
            total += 14
            total += 15
            total += 16
            total += 17
            total += 18
            total += 19
            total += 20
            total += 21
            total += 22
            total += 23
            total += 24
            total += 25
            total += 26
            total += 27
            total += 28
            total += 29
            total += 30
            total += 31
            total += 32
            total += 33
            total += 34
            total += 35
            total += 36
            total += 37
            total += 38
            total += 39
            total += 40
            total += 41
            total += 42
            total += 43
            total += 44
            total += 45
            total += 46
            total += 47
            total += 48
            total += 49
            total += 50
        else:
            total -= 1
    return total


def make_counter():
    count = 0

    def outer(step):
        def inner():
            nonlocal count
            count += step
            return count

        return inner

    return outer


def case_closures():
    outer = make_counter()
    a, b = outer(1), outer(10)
    return [a(), b(), a(), (lambda x: x + b())(5)]


def traced(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return ("traced", fn(*args, **kwargs))

    return wrapper


@traced
@functools.lru_cache(maxsize=None)
def decorated(n):
    return n * 3


def case_decorators():
    return decorated(4), decorated.__name__


def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)


def case_recursion():
    return fib(15)


def case_deep_recursion_error():
    def down(n):
        return down(n + 1)

    down(0)


def case_keyword_calls():
    def f(a, b=2, *, c, **kw):
        return a, b, c, sorted(kw)

    return f(
        1,
        c=3,
        d=4,
    ), dict(
        x=1,
        y=2,
    )


def case_class_body():
    class Shape:
        sides = 0

        def __init__(self, n):
            self.n = n

        @property
        def area(self):
            return self.n * self.sides

    class Square(Shape):
        sides = 4

    return Square(3).area, Shape.__qualname__
