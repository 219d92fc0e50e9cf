import pytest

import legacy


@pytest.mark.filterwarnings("ignore:'old' is deprecated:DeprecationWarning")
def test_marked_warning_is_ignored():
    assert legacy.old() == 1


def test_unmarked_warning_is_an_error():
    with pytest.raises(DeprecationWarning):
        legacy.old()


def test_runs_inside_the_protocol_hooks(request, protocol_wrapped):
    assert request.node.nodeid in protocol_wrapped
