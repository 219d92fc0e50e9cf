from pkg import reg


def heading(key):
    # What a title made, or the key as it came.
    return reg.get().get(key, key)
