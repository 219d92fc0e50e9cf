import logging
import os

from pkg import settings


def test_no_color_variable():
    assert "SHOP_COLOR" not in os.environ


def test_mode_is_fast():
    assert settings.mode() == "fast"


def test_logging_enabled():
    assert settings.logging_disabled() == 0


def test_shop_logger_level():
    assert logging.getLogger("shop").level == logging.NOTSET


def test_count():
    assert settings.Counter.count == 0
