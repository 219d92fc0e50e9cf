from pkg.options import DEFAULT


def test_help_names_the_command():
    assert DEFAULT.help_option().endswith(" for default")
