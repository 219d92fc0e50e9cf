SECRET_KEY = "only-for-tests"
INSTALLED_APPS = ["django.contrib.contenttypes", "django.contrib.auth", "greeter"]
DATABASES = {}
USE_TZ = True
GREETING = "hello"
