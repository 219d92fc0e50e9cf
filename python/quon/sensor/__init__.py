"""The native sensor. The extension module lives here as ``quon.sensor.o3``."""
