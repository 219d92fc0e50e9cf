# A program that sets up its own logging: its lines are its own stderr.
import logging

from app import jobs

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
jobs.run("child")
logging.getLogger("app.child").error("child done")
