from pkg import encoding


class TestKept:
    def test_keep(self):
        type(self).kept = encoding.label()

    def test_kept(self):
        assert self.kept == "plain"


def test_default():
    encoding.Defaults.label = encoding.label()


def test_default_kept():
    assert encoding.Defaults.label == "plain"
