"""A small invoicing package: the example project that quon runs on."""
