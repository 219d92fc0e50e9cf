"""quon_yaml_dump on fixture files: tokens, value tree and metadata paths.

Each fixtures/<name>.yaml has the expected dump beside it in <name>.out; the
tool exits 1 for the fixtures whose names end in _error.
"""
import pathlib
import subprocess

import pytest

FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"


@pytest.fixture(scope="module")
def dump_tool(build_dir):
    tool = build_dir / "engine/yaml/quon_yaml_dump"
    if not tool.exists():
        pytest.skip(f"{tool} is not built")
    return tool


@pytest.mark.parametrize("fixture", sorted(p.name for p in FIXTURES.glob("*.yaml")))
def test_dump_matches_expected(dump_tool, fixture):
    source = FIXTURES / fixture
    res = subprocess.run([str(dump_tool), str(source)], capture_output=True, text=True)
    expected = source.with_suffix(".out").read_text()
    assert res.stdout == expected
    assert res.returncode == (1 if source.stem.endswith("_error") else 0), res.stderr


def test_missing_file_and_usage(dump_tool, tmp_path):
    res = subprocess.run([str(dump_tool), str(tmp_path / "absent.yaml")], capture_output=True, text=True)
    assert res.returncode == 1
    assert "cannot read" in res.stderr
    res = subprocess.run([str(dump_tool)], capture_output=True, text=True)
    assert res.returncode == 2
