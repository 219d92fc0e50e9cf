"""A small package the sensor tests import."""
