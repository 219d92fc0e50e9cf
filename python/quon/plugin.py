"""The pytest plugin of quon, registered through the ``pytest11`` entry point.

It does not change a pytest run yet: the session classes of the sensor are not
wired in.
"""
