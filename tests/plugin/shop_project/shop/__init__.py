"""A small shop: the fixture project of the plugin's end-to-end tests."""
