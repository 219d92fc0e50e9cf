from collections import defaultdict


class Hooks:
    """How many hooks each event has, in a table that makes an entry (0)
    for an event it is asked about."""

    by_event = defaultdict(int, {"load": 0})

    @classmethod
    def count(cls, event):
        return cls.by_event[event]

    @classmethod
    def events(cls):
        return sorted(cls.by_event)
