import logging

log = logging.getLogger("app.jobs")


def run(name):
    log.info("job %s started", name)
    log.warning("job %s is slow", name)
    return name
