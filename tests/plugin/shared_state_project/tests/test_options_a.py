from pkg.options import DEFAULT


def test_help():
    assert DEFAULT.help_option() == "--help for default"
