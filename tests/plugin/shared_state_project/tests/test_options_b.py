from pkg.options import default_help


def test_help_names_the_command():
    # The command is the project's own: the test reaches it only through
    # the project's code.
    assert default_help().endswith(" for default")
