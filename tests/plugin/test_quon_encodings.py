"""``pytest --quon`` on sources in other encodings than UTF-8: a module with a
coding declaration imports under the sensor as under plain Python, its
functions are analysed like any other's (an edit of one selects only its
test), and a source Python itself cannot decode fails with Python's own
error. The sensor reads declared sources with the interpreter's own codecs,
so encodings iconv lacks, or maps differently, behave alike."""
import sys

from shop_runs import make_shop

PROBES = sys.version_info < (3, 13)

NAMES = """\
# -*- coding: latin-1 -*-
# Noms accentu\xe9s : \xe9, \xe0, \xe7.
GREETING = "Caf\xe9"


def greet(name):
    return "%s, %s" % (GREETING, name)


def shout(name):
    return name.upper() + "!"
"""

TESTS = """\
# vim: set fileencoding=cp1252 :
# \u20ac signs and \xab quotes \xbb in a comment.
from app import names


def test_greet():
    assert names.greet("L\xe9a") == "Caf\xe9, L\xe9a"


def test_shout():
    assert names.shout("\xe9t\xe9") == "\xc9T\xc9!"
"""


def test_module_with_a_coding_declaration(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("enc-src")
    (src / "app").mkdir()
    (src / "tests").mkdir()
    (src / "app" / "__init__.py").write_text("")
    (src / "app" / "names.py").write_bytes(NAMES.encode("latin-1"))
    (src / "tests" / "test_names.py").write_bytes(TESTS.encode("cp1252"))
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    greet, shout = "tests/test_names.py::test_greet", "tests/test_names.py::test_shout"

    plain = run.pytest(quon=False)
    first = run.pytest()
    assert plain.returncode == first.returncode == 0, first.output[-3000:]
    assert first.outcomes == plain.outcomes == {greet: "passed", shout: "passed"}, first.output[-3000:]
    assert "not valid UTF-8" not in first.output and "cannot be decoded" not in first.output
    assert first.job_id, first.output[-2000:]

    names = run.root / "app" / "names.py"
    names.write_bytes(NAMES.replace('"!"', '"!" * 2').encode("latin-1"))
    edited = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert edited.returncode == 1, edited.output[-3000:]
    assert edited.outcomes[shout] == "failed", edited.output[-3000:]
    if PROBES:
        assert edited.ran == {shout}, edited.output[-3000:]


def test_source_python_cannot_decode_gets_pythons_error(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("enc-bad-src")
    (src / "app").mkdir()
    (src / "tests").mkdir()
    (src / "app" / "__init__.py").write_text("")
    (src / "app" / "bad.py").write_bytes(b"# coding: no-such-codec\nX = 1\n")
    (src / "tests" / "test_bad.py").write_text("def test_bad():\n    from app import bad\n")
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    plain = run.pytest(quon=False)
    res = run.pytest()
    assert plain.returncode == res.returncode == 1, res.output[-3000:]
    assert res.outcomes == plain.outcomes == {"tests/test_bad.py::test_bad": "failed"}, res.output[-3000:]
    assert "SyntaxError: unknown encoding: no-such-codec" in res.output, res.output[-3000:]


# Modules in encodings the interpreter has and iconv lacks under any
# spelling (some declared by an alias), and one iconv decodes differently
# (its SHIFT_JIS reads a backslash as a yen sign and a tilde as an
# overline), and a UTF-8 file opening with a byte-order mark: module name ->
# (declared name, codec, text of the module's WORD, extra source lines, what
# the test asserts of the module).
ENCODED = {
    "m_greek": ("mac_greek", "mac_greek", "\u03b1\u03b2\u03b3", "", ""),
    "m_turkish": ("mac_turkish", "mac_turkish", "\u011f\u0131\u015f", "", ""),
    "m_kazakh": ("kz_1048", "kz1048", "\u049a\u0430\u0437\u0430\u049b", "", ""),
    "m_hz": ("hz-gb-2312", "hz", "\u4e2d\u6587", "", ""),
    "m_sjis2004": ("shift_jis_2004", "shift_jis_2004", "\u65e5\u672c", "", ""),
    "m_eucjis2004": ("euc_jis_2004", "euc_jis_2004", "\u65e5\u672c", "", ""),
    "m_jp3": ("iso2022_jp_3", "iso2022_jp_3", "\u65e5\u672c", "", ""),
    "m_bom": ("utf-8", "utf-8-sig", "\u00e9t\u00e9", "", ""),
    "m_sjis": ("shift_jis", "shift_jis", "\u65e5\u672c",
               'PATH = "a\\\\b" \\\n    "\u8a9e"\nMASK = ~0\n',
               '    assert mod.PATH == "a\\\\b\u8a9e" and mod.MASK == -1\n'),
}


def encoded_module(decl, word, extra):
    return ("# -*- coding: %s -*-\nWORD = \"%s\"\n%s\n\ndef word():\n    return WORD\n\n\n"
            "def size():\n    return len(WORD)\n" % (decl, word, extra))


def encoded_tests():
    out = []
    for name, (_decl, _codec, word, _extra, check) in ENCODED.items():
        out.append("def test_%s():\n    from app import %s as mod\n    assert mod.word() == %r\n"
                   "    assert mod.size() == %d\n%s" % (name, name, word, len(word), check))
    return "\n\n".join(out)


def test_encodings_iconv_lacks_load_and_are_analysed(tmp_path_factory, local_daemon, site_python):
    src = tmp_path_factory.mktemp("enc-codecs-src")
    (src / "app").mkdir()
    (src / "tests").mkdir()
    (src / "app" / "__init__.py").write_text("")
    for name, (decl, codec, word, extra, _check) in ENCODED.items():
        (src / "app" / (name + ".py")).write_bytes(encoded_module(decl, word, extra).encode(codec))
    (src / "tests" / "test_encoded.py").write_text(encoded_tests(), encoding="utf-8")
    run = make_shop(tmp_path_factory, site_python, local_daemon, fixture=src)
    tests = {"tests/test_encoded.py::test_" + name: "passed" for name in ENCODED}

    plain = run.pytest(quon=False)
    first = run.pytest()
    assert plain.outcomes == tests, plain.output[-3000:]
    assert first.returncode == 0 and first.outcomes == tests, first.output[-3000:]
    assert "ImportError" not in first.output and "cannot be decoded" not in first.output, first.output[-3000:]
    assert first.job_id, first.output[-2000:]

    # An edit of one function in a module selects that module's test only:
    # the module's units were hashed from its decoded text, and the
    # baseline's text is found in git although git stores the file's bytes.
    edited = ("m_hz", "m_sjis", "m_bom")
    for name in edited:
        decl, codec, word, extra, _check = ENCODED[name]
        text = encoded_module(decl, word, extra).replace("return WORD", "return WORD * 2")
        (run.root / "app" / (name + ".py")).write_bytes(text.encode(codec))
    again = run.pytest("--quon-baseline", first.job_id, "--quon-skip-redundant")
    assert again.returncode == 1, again.output[-3000:]
    for name in edited:
        assert again.outcomes["tests/test_encoded.py::test_" + name] == "failed", again.output[-3000:]
    if PROBES:
        assert again.ran == {"tests/test_encoded.py::test_" + name for name in edited}, again.output[-3000:]
