class Kind:
    def _factor(n):
        return n

    factor = _factor(5)
