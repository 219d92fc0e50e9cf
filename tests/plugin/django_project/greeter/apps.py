from django.apps import AppConfig


class GreeterConfig(AppConfig):
    name = "greeter"
    ready_called = False

    def ready(self):
        GreeterConfig.ready_called = True
