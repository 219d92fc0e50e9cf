# A program that sets up no logging: a warning reaches stderr through
# logging's last resort, an info record nowhere.
import logging

from app import jobs

jobs.run("plain")
print("handlers:", logging.getLogger().handlers)
