STOPPED = []


def stop(name):
    STOPPED.append(name)
