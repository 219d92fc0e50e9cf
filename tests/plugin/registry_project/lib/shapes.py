# Filled by lib.plugins through lib.registry.expose.
KINDS = ["circle"]
