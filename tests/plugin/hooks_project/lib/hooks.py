import functools


def set_hook(fn, tag, **kwargs):
    # Used bare (@post_load) or with arguments (@pre_load(strip=True)).
    if fn is None:
        return functools.partial(set_hook, tag=tag, **kwargs)
    fn.__hook__ = (tag, kwargs)
    return fn


def post_load(fn=None, pass_original=False):
    return set_hook(fn, "post_load", pass_original=pass_original)


def pre_load(fn=None, strip=False):
    return set_hook(fn, "pre_load", strip=strip)
