import json

import yaml

from lib import units


def test_exact_type():
    assert type(units.FACTORS) is dict
    assert units.FACTORS.__class__ is dict


def test_yaml_safe_dump():
    assert yaml.safe_dump(units.FACTORS) == "cm:\n- 1\n- 100\nft:\n- 3048\n- 10000\nin:\n- 254\n- 10000\n"


def test_exact_type_dispatch():
    handlers = {dict: "dict", list: "list"}
    assert handlers.get(type(units.FACTORS)) == "dict"
    assert json.dumps(units.FACTORS, sort_keys=True) == '{"cm": [1, 100], "ft": [3048, 10000], "in": [254, 10000]}'


def test_reads():
    assert units.to_metres(100, units.CM) == 1
    assert list(units.FACTORS) == ["cm", "in", "ft"]


def test_unrelated():
    assert "".join(["a", "b"]) == "ab"
