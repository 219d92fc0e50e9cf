from lib.hooks import post_load, pre_load
from lib.plugins import Plugin, make_config
from lib.schema import Field, Nested, Schema

CONFIG = make_config()


class UserSchema(Schema):
    name = Field(default="anon")

    @pre_load(strip=True)
    def clean(self, data):
        return data.strip()

    @post_load
    def make_user(self, data):
        return {"user": data}


class BlogSchema(Schema):
    author = Nested(UserSchema)


class CsvPlugin(Plugin):
    pass
