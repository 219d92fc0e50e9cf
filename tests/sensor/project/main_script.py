import _scenario_probe

SPANS = _scenario_probe.spans()
