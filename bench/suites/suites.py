"""quon on real projects: speed beside the tools people use, and the safety of
its selection.

    .venv/py3.12/bin/python bench/suites/suites.py [--cache DIR] [--projects toolz,click]

Sets up, under a cache directory (default ~/.cache/quon-suites), one venv per
project and interpreter with pinned pytest, pytest-xdist and pytest-testmon
(from PyPI) and quon (a wheel built from this repository), the projects'
source distributions (their tests included; PyPI only, nothing of them is kept
in this repository), a tools venv with matplotlib and the local daemon
(qorl/), and a home of its own for the daemon. Then, for each project, in one
run on this machine:

1. plain ``pytest``, ``pytest -n 4``, ``pytest --testmon`` (recording, no
   change, and each change against the recording's data);
2. ``pytest --quon`` with 1 and with 4 workers: recording, no change, and
   each change against the recording's baseline (``--quon-baseline``);
3. 10 benign single-function changes (a statement added to one function,
   drawn by AST with a seed: the source distributions carry no history) and
   seeded mutations until 20 of them make some test fail that passes
   unchanged (in a function: a
   flipped comparison, a changed constant, a removed statement, a swapped
   boolean operator, a changed default argument, a removed decorator; in a
   module or class body: a changed constant, a registry entry set to None);
   each is checked against a full plain run of the changed project: every
   test failing there must be among the tests the ``--quon`` run ran, with
   the outcome the full run gave it;

4. with ``--rounds N``, every timed run of 1. and 2. (and each change's
   quon and testmon runs) N times back to back, each recording from scratch
   and each change's testmon run from the recording's data; the table gives
   the ratios of the fastest and of the median rounds;
5. unless ``--no-phases``: a recording and a no-change run with one worker
   and quon's debug output, whose phase lines (start-up, analysis, baseline
   load, selection, collection, tests, save, end) make the phase table;

``--covered-only`` draws a project's mutants only on lines its warm-up run
executed; ``--safety-workers N`` checks each mutant (``--safety``) with a quon
recording and selecting run of N workers instead of one (a worker's state
chain does not reach the tests of the others); ``--resume DIR`` takes the
finished mutants of an earlier results directory instead of running them
again; results.json is rewritten after each mutant, so a stopped benchmark
still has its table.

It writes results.json, table.md (ratios of wall time to plain pytest and
to testmon, tests run, missed failing tests; then the phase table) and
ratios.png under <cache>/results/<time>/. ``--cpus 0-3`` pins every pytest
run to those CPUs (taskset).

The quon steps run only where ``pytest --help`` lists ``--quon`` (the plugin
installed and active); elsewhere their columns stay empty. Not part of CI:
it downloads packages and runs for minutes.
"""
import argparse
import datetime
import fcntl
import hashlib
import itertools
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import suites_mutate as mutate  # noqa: E402
import suites_report as report  # noqa: E402

REPO = HERE.parents[1]

TOOLS = ["pytest==9.2.0", "pytest-xdist==3.9.0", "pytest-testmon==2.3.0"]
PLOT_TOOLS = ["matplotlib==3.11.2"]


class Project:
    def __init__(self, name, version, package, src="", args=(), extra=(), pythons=("3.12",), install="path",
                 source=None, sdist_constraints=(), paths=(), tools=()):
        self.name = name
        self.version = version
        self.package = package      # the source to change, relative to the sdist's root
        self.src = src              # the import root (PYTHONPATH), relative to the sdist's root
        self.args = list(args)      # pytest arguments naming the tests
        self.extra = list(extra)    # packages the tests need
        self.pythons = pythons
        # "path": the import root on PYTHONPATH; "editable": `pip install -e`
        # of the copy, as a developer works on it (an install's own finder,
        # C extensions built in place), and nothing on PYTHONPATH.
        self.install = install
        # (url, sha256) of the release's source tarball where PyPI's source
        # distribution leaves the tests out: Debian's copy of the upstream
        # tarball, checked against its digest.
        self.source = source
        # Constraints on the build tools pip sets up to read the sdist's
        # metadata (an sdist whose build configuration today's tools refuse).
        self.sdist_constraints = list(sdist_constraints)
        # More directories on PYTHONPATH after the import root, relative to
        # the sdist's root (test modules that import each other by name, as
        # the scripts they also are).
        self.paths = list(paths)
        # Pins that replace TOOLS' of the same package (a suite that needs
        # another pytest than the others).
        self.tools = list(tools)

    @property
    def packages(self):
        """What the project's venvs install: TOOLS with the project's own
        pins in place of theirs, then the packages its tests need."""
        def name(pin):
            return re.split(r"[=<>!~]", pin, maxsplit=1)[0].lower()
        own = {name(t): t for t in self.tools}
        return [own.pop(name(t), t) for t in TOOLS] + list(own.values()) + self.extra

    @property
    def sdist_name(self):
        """The source distribution's file name stem (PyPI normalises it)."""
        return re.sub(r"[-_.]+", "_", self.name).lower()


PROJECTS = [
    Project("sqlparse", "0.6.1", "sqlparse", args=["tests"], pythons=("3.12", "3.11")),
    Project("boltons", "26.2.0", "boltons", args=["tests"], pythons=("3.12", "3.11")),
    Project("marshmallow", "4.4.0", "src/marshmallow", src="src", args=["tests"], extra=["simplejson==4.3.0"],
            pythons=("3.12", "3.11")),
    Project("toolz", "1.2.0", "toolz", pythons=("3.12", "3.11")),
    Project("click", "8.5.1", "src/click", src="src", pythons=("3.12", "3.11")),
    # A large package of many subpackages that star-import each other, flat
    # layout, installed editable (the install's finder serves it).
    Project("networkx", "3.7", "networkx", args=["networkx"], install="editable"),
    # A plugin registry: hooks declared and implemented by decorators and
    # registered at import time; src layout.
    Project("pluggy", "1.7.0", "src/pluggy", src="src", args=["testing", "--ignore=testing/benchmark.py"],
            pythons=("3.12", "3.11")),
    # A C extension beside its pure-Python fallback, built in place by an
    # editable install; src layout.
    Project("markupsafe", "3.0.4", "src/markupsafe", args=["tests"], install="editable", pythons=("3.12", "3.11")),
    # Time zones and parsers with module-level registries and caches, warnings
    # raised at import time; src layout.
    Project("python-dateutil", "4.0.0", "src/dateutil", src="src", args=["tests", "--hypothesis-seed=0"],
            extra=["hypothesis==6.173.2", "freezegun==1.5.5", "tzdata", "pytest-cov", "attrs"], pythons=("3.12", "3.11")),
    # Code generated at import and run time (functions compiled from text
    # and registered in linecache), dispatch registries filled by decorators.
    # The hypothesis profile the project ships for quick runs ("fast", which
    # its conftest loads under FAST=1): the same tests with 10 examples
    # each instead of 100, 20 s instead of 180.
    Project("cattrs", "26.2.1", "src/cattrs", src="src",
            args=["tests", "--hypothesis-seed=0", "--hypothesis-profile=fast", "--ignore=tests/test_preconf.py",
                  "--ignore=tests/preconf"],
            extra=["attrs", "hypothesis==6.173.2", "immutables", "typing_extensions", "pytest-benchmark"],
            pythons=("3.12", "3.11")),
    # A template engine: templates compiled to Python source and run, the
    # code objects of its own functions recorded by a decorator (to leave
    # them out of tracebacks) and the tracebacks of template errors
    # rewritten to point into the templates.
    Project("jinja2", "3.1.6", "src/jinja2", src="src", args=["tests"], extra=["markupsafe==3.0.3", "trio"],
            pythons=("3.12", "3.11")),
    # Classes generated at decoration time: methods compiled from text with
    # their source registered in linecache, slotted classes made anew,
    # pickled and shipped by cloudpickle.
    Project("attrs", "26.1.0", "src/attr", src="src", args=["tests", "--hypothesis-seed=0"],
            extra=["hypothesis==6.173.2", "pympler", "cloudpickle"], pythons=("3.12", "3.11")),
    # Logging: processors configured globally, the standard library's
    # logging set up and torn down by the tests, frames inspected to name
    # the caller, output captured from stdout and stderr.
    Project("structlog", "26.1.0", "src/structlog", src="src", args=["tests", "-p", "no:randomly"],
            extra=["pytest-asyncio", "simplejson", "time-machine", "rich"], pythons=("3.12", "3.11")),
    # A configuration system built by a metaclass: trait descriptors and
    # observers registered as classes are made, applications that set up
    # their own loggers, doctests of the package, flat layout; live logging
    # at INFO on the terminal (its pytest settings).
    Project("traitlets", "5.16.1", "traitlets", args=["tests", "traitlets", "--ignore=tests/test_typing.py"],
            extra=["argcomplete", "pytest-mock"], pythons=("3.12", "3.11")),
    # Many short tests: unittest TestCase classes, a few hundred of them
    # looping over cases with `subTest` (each subtest reported by pytest
    # itself), the whole suite in seconds; flat layout.
    Project("more-itertools", "11.2.1", "more_itertools", args=["tests"], pythons=("3.12", "3.11")),
    # unittest TestCase classes throughout (subTest loops, a base class of
    # the suite's own); directives, roles, readers and writers found by name
    # in module-level registries and imported on demand (__import__ of
    # language modules); flat layout.
    Project("docutils", "0.23", "docutils", args=["test"], pythons=("3.12", "3.10")),
    # Validator classes made by a factory and registered per draft by a
    # decorator, format checkers registered by decorators on a class-level
    # table, TestCase classes generated at import from the JSON test suite;
    # flat layout.
    Project("jsonschema", "4.26.0", "jsonschema", args=["jsonschema"],
            extra=["attrs==26.1.0", "referencing==0.37.0", "rpds-py==2026.9.1",
                   "jsonschema-specifications==2025.9.1", "jsonpath-ng==1.18.0"], pythons=("3.12", "3.11")),
    # Many parametrized tests over example files through conftest fixtures,
    # a document model of container classes subclassing dict and list;
    # flat layout.
    Project("tomlkit", "0.15.2", "tomlkit", args=["tests"], pythons=("3.12", "3.10")),
    # Function wrappers and object proxies (a C extension built in place,
    # with pure Python twins), decorators applied at import, post-import
    # hooks on the import system; src layout.
    Project("wrapt", "2.5.2", "src/wrapt", args=["tests"], install="editable", pythons=("3.12", "3.11")),
    # Parser elements that copy themselves and keep class-level defaults
    # (whitespace, packrat caches) changed and restored by the tests;
    # unittest and pytest tests side by side; flat layout.
    Project("pyparsing", "3.3.3", "pyparsing", args=["tests"], extra=["railroad-diagrams==3.0.1", "jinja2==3.1.6"],
            pythons=("3.12", "3.11")),
    # Version and marker parsing with module-level caches and regexes,
    # pickled objects in the tests, properties opted out by a marker; src layout.
    Project("packaging", "26.4", "src/packaging", src="src", args=["tests"],
            extra=["pretend==1.0.9", "hypothesis==6.173.2", "tomli-w==1.2.0"], pythons=("3.12", "3.11")),
    # The scale case: hundreds of lexer modules found by name through a
    # generated mapping and imported on demand, a few thousand tests
    # parametrized over example files and their golden outputs; flat layout.
    Project("pygments", "2.21.0", "pygments", args=["tests"], extra=["wcag-contrast-ratio==0.9"]),
    # Terminal output: consoles that detect the terminal, its width and
    # colours from the environment, sys.stdout replaced and restored, output
    # captured and compared with recorded renderings; flat layout. PyPI's
    # source distribution has no tests: the release's tarball from Debian.
    # Run as `pytest` at the top (the tests named by pyproject.toml's
    # testpaths): `pytest tests` would make tests/, which has a pytest.ini of
    # its own, pytest's root directory.
    Project("rich", "13.9.4", "rich",
            extra=["pygments==2.18.0", "markdown-it-py==3.0.0", "mdurl==0.1.2", "attrs==24.2.0"],
            pythons=("3.12", "3.13"),
            source=("http://deb.debian.org/debian/pool/main/r/rich/rich_13.9.4.orig.tar.xz",
                    "5ba60e86750b4520ea44d7adedf3a554ab16112dbfa3c90f506760f8e6411632")),
    # Functions, classes and dynamic modules pickled by value: their code
    # objects taken apart (co_code, co_consts, co_names, line tables) and
    # made anew, compared with the originals, and unpickled in subprocess
    # workers. The last sdist that ships the tests; its build configuration
    # needs the flit of its time.
    Project("cloudpickle", "3.1.0", "cloudpickle", args=["tests"], extra=["psutil", "tornado", "numpy"],
            sdist_constraints=["flit_core<4"], pythons=("3.12", "3.11")),
    # Code objects, frames, modules and whole sessions pickled; source read
    # back from live objects (inspect and the line tables). The test modules
    # are scripts of test functions that import each other by name; four of
    # them do their work at import and break under pytest's capture (plain
    # pytest stops on their collection errors): left out.
    Project("dill", "0.4.1", "dill", paths=["dill/tests"],
            args=["dill/tests"] + ["--ignore=dill/tests/test_%s.py" % m
                                   for m in ("module", "objects", "registered", "selected")],
            pythons=("3.12", "3.11")),
    # A web framework: application and request contexts pushed and popped
    # around each request (context-local globals), signals, blueprints
    # registering their routes and handlers into the application's
    # registries, a test client, command-line tests through click's runner,
    # async views, every warning an error (its pytest settings); src layout.
    # Its conftest and CLI tests use pytest's `_pytest.monkeypatch.notset`,
    # which pytest 9.2 no longer has: the pytest its own lock file pins.
    Project("flask", "3.1.3", "src/flask", src="src", args=["tests"], tools=["pytest==9.0.2"],
            extra=["werkzeug==3.1.5", "jinja2==3.1.6", "markupsafe==3.0.3", "itsdangerous==2.2.0", "click==8.3.1",
                   "blinker==1.9.0", "asgiref==3.11.0", "greenlet==3.3.1", "python-dotenv==1.2.1"],
            pythons=("3.12", "3.11")),
    # Signing and serialising: key derivation and digests chosen by class
    # attributes, time-stamped signatures tested under a frozen clock
    # (freezegun patches the time functions for the test's length), every
    # warning an error; src layout.
    Project("itsdangerous", "2.2.0", "src/itsdangerous", src="src", args=["tests"], extra=["freezegun==1.5.5"],
            pythons=("3.12",)),
    # A WSGI toolkit: routing maps whose converters are registered at import,
    # request and response objects built from mixins, context-local proxies
    # over context variables, a test client, and live tests that start the
    # development server in a subprocess (sockets on localhost only, the
    # reloader watching files); every warning an error; src layout, installed
    # editable: the server's subprocess gets a PYTHONPATH of its own. The
    # test requirements are its lock file's.
    Project("werkzeug", "3.1.9", "src/werkzeug", src="src", args=["tests"], install="editable",
            extra=["markupsafe==3.0.3", "cffi==2.1.1", "pycparser==3.0", "cryptography==50.0.1",
                   "ephemeral-port-reserve==1.1.4", "pytest-timeout==2.4.0", "watchdog==6.0.0"],
            pythons=("3.12", "3.11")),
    # Sorted list, dict and set over lists of sublists: a base class whose
    # `__new__` hands back its keyed subclass when given a key, views with
    # empty `__slots__`, many short tests, stress tests that register their
    # actions by decorator and draw them from the module-level `random`
    # seeded at import, doctests in the modules and the documentation; flat
    # layout, run as `pytest` at the top (tox.ini's testpaths and options).
    # PyPI's source distribution has no tests: the release's tarball from
    # Debian.
    Project("sortedcontainers", "2.4.0", "sortedcontainers",
            source=("http://deb.debian.org/debian/pool/main/s/sortedcontainers/sortedcontainers_2.4.0.orig.tar.gz",
                    "70e22f4fd29b204f75f989e3c1e847aa1de267a028aab4233c0db783aaff78c1")),
    # A checker that walks the `ast` of source text given as strings:
    # node handlers found by name (getattr on the node's class name), a
    # scope stack of dicts, messages as classes; unittest TestCase classes
    # run by pytest, one base class of the suite's own that compiles and
    # checks each snippet; tests that swap sys.stdout and sys.stderr and run
    # the checker's own command line in a subprocess; flat layout.
    Project("pyflakes", "4.1.0", "pyflakes", args=["pyflakes"], pythons=("3.12", "3.11")),
    # Signature-preserving decorators: functions made anew from source text
    # by exec/compile (their code objects, defaults, annotations and
    # __wrapped__ copied over), generic functions dispatched on types,
    # doctests of the documentation module run from a test; the test module
    # is tests/test.py (no test_ prefix, named on the command line) and
    # shadows the standard library's `test` package; src layout.
    Project("decorator", "5.3.2", "src/decorator", src="src", args=["tests/test.py"], pythons=("3.12",)),
    # A frozen clock: at freeze time every loaded module's attributes are
    # walked (sys.modules, dir() of each module) and those bound to
    # time, datetime and uuid functions replaced module-wide, then put back;
    # datetime subclasses that stand in for the real classes, pickled and
    # compared; flat layout. tests/test_utils.py reloads freezegun.api under
    # a mocked platform and leaves it so: the tests after it in the same
    # process fail (plain pytest too, run in that order), which a worker
    # that steals earlier tests after it can show.
    Project("freezegun", "1.5.5", "freezegun", args=["tests"],
            extra=["python-dateutil==2.9.0.post0", "six==1.17.0"], pythons=("3.12",)),
    # Models made by a metaclass everywhere: fields collected from
    # annotations and class namespaces at class creation, validators and
    # serialisers registered by decorators, schemas built by a compiled core
    # (a PyPI wheel) from deep introspection of classes, signatures and
    # `__get_pydantic_core_schema__` hooks, generic models parametrized into
    # classes made at run time and cached; a few thousand tests; flat layout.
    # Left out: the type checkers' tests (tests/mypy, tests/typechecking),
    # the benchmarks and the documentation's examples (tests/test_docs.py,
    # whose files the sdist does not carry).
    Project("pydantic", "2.14.4", "pydantic",
            args=["tests", "--ignore=tests/mypy", "--ignore=tests/benchmarks", "--ignore=tests/typechecking",
                  "--ignore=tests/test_docs.py", "-p", "no:randomly"],
            extra=["pydantic-core==2.50.5", "typing-extensions", "annotated-types", "typing-inspection",
                   "dirty-equals", "pytest-mock", "pytest-benchmark", "pytest-run-parallel", "pytz", "jsonschema",
                   "packaging", "cloudpickle", "email-validator", "time-machine", "faker"],
            pythons=("3.12", "3.13")),
    # Caches held in module globals and class attributes: decorators that
    # wrap functions and methods around a cache object (its lock, key
    # function and statistics), caches subclassing MutableMapping with
    # timers and eviction order; many short unittest TestCase classes over
    # one mixin per cache kind; src layout.
    Project("cachetools", "8.0.5", "src/cachetools", src="src", args=["tests"], pythons=("3.12",)),
    # File locks: a hard lock (fcntl on a descriptor) and a soft one (a
    # marker file), re-entrant per thread, timeouts, threads and processes
    # that fight over a lock, tests that fork or spawn children, asyncio
    # locks; every warning an error and a 20 s timeout per test (its pytest
    # settings); src layout. 4.6's sdist builds with a backend PyPI does not
    # have: the release before it. The suite's 3,973 tests wait on locks
    # and timers (a quarter of their wall time is CPU): the hard lock's,
    # the forks', the owners' and the package's own tests, 1,367 of them in
    # about 4 minutes; the soft and SQLite-backed read-write locks' tests
    # (about 2,600) are left out. Its conftest ends any process other than
    # the one that imported it as soon as that process reports a test (a
    # fork child escaped into pytest): quon's workers are forks of the
    # process that collected, so no quon run of it gets past its first test
    # (tests/plugin/test_quon_worker_pid.py).
    Project("filelock", "4.5.3", "src/filelock", src="src",
            args=["tests/core", "tests/native", "tests/identity", "tests/test_pickle_compatibility.py",
                  "tests/test_lazy_import.py", "tests/test_public_api.py", "tests/test_asyncio.py",
                  "tests/test_installed_package.py"],
            extra=["pytest-asyncio", "pytest-mock", "pytest-timeout", "virtualenv"], pythons=("3.12",)),
    # An async event loop of its own: a run loop scheduling tasks from a
    # deque, instruments called at each step, KeyboardInterrupt protection
    # read from frames (a marker in the locals of the frames on the stack),
    # context variables carried into tasks and threads, signal handlers,
    # worker threads and a thread cache, subprocesses and pipes, sockets on
    # localhost, a fake network, an async test runner its own plugin puts in
    # pytest's call hook, every warning an error, `--import-mode=importlib`;
    # src layout, the tests inside the package. Tests needing what is not
    # installed here (pylint, jedi, mypy, pyright, astor, black, for its
    # export and code generation checks) skip by its own option; the SSL and
    # DTLS tests run (pyOpenSSL, trustme). Pins from its test lock file.
    Project("trio", "0.35.0", "src/trio", src="src", args=["src/trio", "--skip-optional-imports"],
            extra=["attrs==26.1.0", "sortedcontainers==2.4.0", "idna==3.20", "outcome==1.3.0.post0",
                   "sniffio==1.3.1", "async-generator==1.10", "cffi==2.1.1", "pycparser==3.12",
                   "cryptography==50.0.2", "pyopenssl==26.4.0", "trustme==1.2.1"],
            pythons=("3.12",)),
    # Text to HTML through registries: block, inline, tree and post
    # processors kept in priority-ordered registries that extensions fill
    # and empty per instance, extensions found by entry point or dotted
    # name, module-level state (the default HTML placeholders, the
    # serializer's tables), many small unittest cases comparing rendered
    # text; flat layout, installed editable (the built-in extensions are
    # found by their entry points). Its suite is run by unittest upstream:
    # tests/test_legacy.py makes every warning an error at import, and
    # pytest's collection then fails on the `TestSuite` that a test module
    # imports from unittest ("cannot collect test class"), so classes named
    # TestSu* are not collected. pytidylib is left out (its tests skip).
    Project("markdown", "3.11.4", "markdown", args=["tests", "-o", "python_classes=Test[!S]* TestS[!u]*"],
            install="editable", extra=["pyyaml==6.0.3", "pygments==2.21.0"], pythons=("3.12",)),
    # Templates compiled to Python source at run time: generated modules
    # written to a module directory and imported from there or exec'd from
    # strings, their line tables mapped back to the template's lines, a
    # template lookup with its own cache of compiled templates, a cache
    # plugin registry (beaker, dogpile), filters and Babel/lingua
    # extraction; flat layout, tests under test/ (setup.cfg names its
    # template and module directories). pytest-testmon 2.3.0 needs 3.11:
    # the release before it, for the 3.10 venv too.
    Project("mako", "1.4.3", "mako", args=["test"], tools=["pytest-testmon==2.2.0"],
            extra=["markupsafe==3.0.3", "pygments==2.21.0", "beaker==1.14.1", "babel==2.19.0",
                   "dogpile.cache==1.5.0", "lingua==4.16.2"],
            pythons=("3.12", "3.10")),
    # Locale data loaded lazily from pickled files into module-level caches
    # (a dict of loaded locales, merged on first use), read through proxies
    # of those dicts that resolve aliases on access; lazy translation
    # proxies pickled and copied; time zones through zoneinfo and pytz;
    # doctests of the modules collected by its own conftest, several
    # thousand tests parametrized over every locale; flat layout, run as
    # `pytest` at the top. One test fails under plain pytest too: it runs
    # the `setup.py` commands of a sample project in a child, which this
    # setuptools no longer offers.
    Project("babel", "2.17.0", "babel", extra=["freezegun==1.5.5", "pytz==2026.6", "setuptools==84.2.1"],
            pythons=("3.12",)),
    # Dates and times: time zones through dateutil, zoneinfo and pytz,
    # a parser whose pattern compiler is an `lru_cache` made per instance,
    # locale classes registered in a module-level map by
    # `__init_subclass__` as they are defined, class attributes holding
    # instances of their own class (`Arrow.min`), many parametrized tests,
    # the clock mocked by pytest-mock;
    # flat layout. Its pytest settings add coverage with a floor and a
    # JUnit file (pytest-cov): emptied, as any tool's own options.
    Project("arrow", "1.4.0", "arrow", args=["tests", "-o", "addopts="],
            extra=["python-dateutil==2.9.0.post0", "six==1.17.0", "tzdata==2026.6", "pytz==2026.6",
                   "simplejson==4.3.0", "pytest-mock==3.17.0"], pythons=("3.12", "3.13")),
    # Structured concurrency over asyncio and trio: its own pytest plugin
    # (an entry point, loaded by `-p anyio` in its settings) runs each async
    # test in an event loop of each backend, worker threads and processes
    # started by the library, subprocesses, signals, context variables
    # copied into threads, every warning an error; src layout, installed
    # editable (the plugin is found by its entry point). Left out: the tests
    # marked as needing the network; those over IPv6 and dual-stack
    # sockets, which fail on a host without IPv6 and leave their sockets
    # unclosed, so that whichever later test the collector runs in fails
    # with a ResourceWarning: which test that is moves with the collector's
    # timing; and a test that gives a child
    # pytest 3 seconds, which a loaded machine misses. Under pytest 9.2 its
    # class-scoped fixtures written as methods are errors (plain pytest's
    # own, kept). The bench's suite over a minute: 2,643 tests in 95-98 s
    # plain on 4 pinned cores at load 15, 55-62 s of it CPU (the rest waits
    # on timers, threads, children and sockets); its longest tests run
    # pytest in children (pytester).
    Project("anyio", "4.12.1", "src/anyio", src="src", install="editable",
            args=["tests", "-m", "not network", "-k", "not ipv6 and not dualstack",
                  "--deselect", "tests/test_pytest_plugin.py::test_keyboardinterrupt_during_test"],
            extra=["idna==3.22", "typing_extensions==4.16.0", "trio==0.35.0", "blockbuster==1.5.29",
                   "hypothesis==6.175.0", "psutil==7.2.2", "pytest-mock==3.17.0", "trustme==1.2.1",
                   "truststore==0.10.5", "uvloop==0.24.0", "exceptiongroup==1.3.2"], pythons=("3.12",)),
    # A Python parser: grammars generated from grammar files and kept in a
    # module-level cache per version, a parser cache keyed by path (pickled
    # to disk by some tests), syntax-error rules registered on a checker
    # class by a decorator (`register_rule`, by node type and value), node
    # classes of a deep hierarchy, tests parametrized by the conftest's
    # `pytest_generate_tests` over example files and grammar versions,
    # doctests of the package; flat layout, run as `pytest` at the top
    # (pytest.ini's testpaths and options), every warning an error.
    Project("parso", "0.8.8", "parso", pythons=("3.12", "3.10")),
    # Markdown to HTML: plugins and directives found by dotted name
    # (`import_module` bound at module level) and registered into the
    # parser's rule tables per instance, renderers as class hierarchies,
    # TestCase classes whose methods are generated at import from fixture
    # texts; src layout, every warning an error. Left out: the tests that
    # time the parser (its growth on inputs twice as long, or a bound in
    # seconds: `*_near_linear`, `*_linear_time`, `*_quickly`,
    # `*_recurse_forever`, `*_rescan*`, `*_quadratically`), which fail on a
    # loaded machine, whatever changed.
    Project("mistune", "3.4.0", "src/mistune", src="src",
            args=["tests", "-k", "not linear and not quickly and not recurse_forever and not rescan "
                                 "and not quadratically"],
            pythons=("3.12", "3.10")),
    # Tables as text: output formats kept in a module-level registry of
    # named tuples (`_table_formats`), functions chosen from tables by
    # name, a command line run in-process and in a child; flat layout. The
    # tests needing numpy or pandas skip.
    Project("tabulate", "0.10.0", "tabulate", args=["test"], extra=["wcwidth==0.2.13"], pythons=("3.12", "3.10")),
    # Static inference over syntax trees: a manager singleton holding the
    # trees it built (a module cache, lru caches on methods and functions
    # cleared by the tests), transforms and inference tips registered by
    # dozens of plugin modules ("brains") at import, modules imported by
    # dotted name, a deep node class hierarchy with mixins, unittest and
    # pytest tests side by side over a data tree of sample packages; flat
    # layout, run as `pytest` at the top (its settings: testpaths, test
    # file names, acceptance tests left out, every warning an error). The
    # tests of the brains for libraries not installed here skip;
    # setuptools for the old namespace-package tests. About 70 s plain.
    Project("astroid", "4.4.1", "astroid", extra=["setuptools==80.9.0"], pythons=("3.12", "3.13")),
    # A parsing toolkit: grammars read at run time from .lark files (the
    # package's own grammars/ and the tests' files, imported by relative
    # and dotted names), parser and lexer classes chosen by name from
    # module-level tables, a grammar cache pickled to files keyed by the
    # grammar's digest, a standalone parser generated as Python source and
    # exec'd, test classes made by functions at import for each parser and
    # lexer pair and gathered into tests/__main__.py by star imports (its
    # settings collect only that file); flat layout, run as `pytest` at
    # the top. js2py for the nearley tests, interegular for the
    # lexer's collision checks. About 13 s plain.
    Project("lark", "1.3.1", "lark", extra=["interegular==0.3.3", "Js2Py==0.74", "regex==2026.12.10"],
            pythons=("3.12",)),
    # SQL parser and transpiler: dialect classes registered in a
    # module-level registry by their metaclass as they are defined, loaded
    # lazily by name (and by entry point), tokenizer and generator tables
    # built per class from the bases' tables; tests read SQL
    # fixture files at run time, unittest classes with many subtests;
    # flat layout. Left out for time: the optimizer and executor tests
    # (about 55 s of optimizer fixtures, 60 s of TPC-DS through duckdb and
    # pandas) and two tests over huge inputs (a query of a million nodes,
    # 43 s; the generator's memory over a deep tree, 11 s); the tests of
    # the compiled build (they build a C extension with setuptools). About
    # 26 s plain.
    Project("sqlglot", "30.40.0", "sqlglot",
            args=["tests", "--ignore=tests/test_sqlglotc.py", "--ignore=tests/test_executor.py",
                  "--ignore=tests/test_optimizer.py",
                  "--deselect", "tests/test_parser.py::TestParser::test_max_nodes",
                  "--deselect", "tests/test_generator.py::TestGenerator::test_generator_memory"],
            extra=["pytz==2026.6", "python-dateutil==2.9.0.post0"], pythons=("3.12",)),
    # English inflection: word tables compiled at import into module-level
    # regexes and dicts, methods wrapped by typeguard's `@typechecked` (the
    # checks added by rewriting the function's code) and by a decorator of
    # its own, an engine whose user-defined words are kept per instance;
    # doctests of the package, tests reading a word list file at run time;
    # flat layout, run as `pytest` at the top (its settings: doctests of
    # the modules, `--import-mode importlib`). About 5 s plain.
    Project("inflect", "7.6.0", "inflect",
            extra=["jaraco.functools==4.6.0", "more_itertools==11.2.1", "typeguard==4.7.0",
                   "typing_extensions==4.16.0", "pygments==2.21.0"],
            pythons=("3.12",)),
]

JOB_RE = re.compile(r"/jobs/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")


def log(msg):
    print("[%s] %s" % (datetime.datetime.now().strftime("%H:%M:%S"), msg), flush=True)


def find_python(version):
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
        if shutil.which("pyenv") else os.path.expanduser("~/.pyenv")
    cands = sorted(pathlib.Path(root, "versions").glob(version + ".*/bin/python" + version))
    cands += [pathlib.Path("/usr/bin/python" + version), pathlib.Path("/usr/local/bin/python" + version)]
    for c in cands:
        if c.exists():
            return str(c)
    raise SystemExit("CPython %s not found" % version)


def sh(cmd, **kw):
    kw.setdefault("check", True)
    return subprocess.run([str(c) for c in cmd], **kw)


def pip(python, *args):
    sh([python, "-m", "pip", "install", "-q", "--disable-pip-version-check", *args])


def make_venv(path, python_version, packages, key=None):
    """A venv with ``packages``, made again only when the list (or ``key``,
    what stands for it) changes."""
    stamp = path / (".suites-" + hashlib.sha256("\n".join(key or packages).encode()).hexdigest()[:16])
    py = path / "bin" / "python"
    path.parent.mkdir(parents=True, exist_ok=True)
    # Benchmarks started at once wait for the one making the venv instead
    # of removing it half made.
    with open(path.parent / (path.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not stamp.exists():
            log("venv %s" % path.name)
            shutil.rmtree(path, ignore_errors=True)
            sh([find_python(python_version), "-m", "venv", path])
            pip(py, *packages)
            stamp.touch()
    return py


def tree_digest(root):
    """A digest of the files under ``root`` (names and contents), leaving out
    what building and running them leave behind."""
    h = hashlib.sha256()
    for f in sorted(root.rglob("*")):
        rel = f.relative_to(root)
        if f.is_file() and not any(part in ("__pycache__", "build") or part.endswith(".egg-info")
                                   for part in rel.parts):
            h.update(str(rel).encode() + b"\0" + f.read_bytes() + b"\0")
    return h.hexdigest()[:12]


def tools_venv(cache, qorl=REPO / "qorl"):
    """The tools venv (matplotlib and the daemon from ``qorl``): one per
    content of the daemon's sources, so that benchmarks started from other
    checkouts at once share it when their daemons are the same and never
    remove one another's (a venv keyed by the checkout's path was made
    anew, under the feet of the benchmarks using it, by each checkout that
    started)."""
    key = PLOT_TOOLS + ["qorl " + tree_digest(qorl)]
    name = "tools-" + hashlib.sha256("\n".join(key).encode()).hexdigest()[:12]
    return make_venv(cache / "venvs" / name, "3.12", PLOT_TOOLS + [str(qorl)], key=key)


def fetch_sdist(cache, project, python):
    """The unpacked source distribution, fetched once."""
    src = cache / "src" / ("%s-%s" % (project.name, project.version))
    if (src / ".complete").exists():
        return src
    d = cache / "sdist"
    d.mkdir(parents=True, exist_ok=True)
    if project.source:
        url, digest = project.source
        tgz = d / url.rsplit("/", 1)[1]
        if not tgz.exists():
            with urllib.request.urlopen(url, timeout=120) as r:
                data = r.read()
            if hashlib.sha256(data).hexdigest() != digest:
                raise SystemExit("%s: the download does not match its sha256 %s" % (url, digest))
            tgz.write_bytes(data)
    else:
        env = dict(os.environ)
        if project.sdist_constraints:
            constraints = d / ("%s-%s.constraints" % (project.name, project.version))
            constraints.write_text("\n".join(project.sdist_constraints) + "\n")
            env["PIP_CONSTRAINT"] = str(constraints)
        sh([python, "-m", "pip", "download", "-q", "--disable-pip-version-check", "--no-deps", "--no-binary", ":all:",
            "%s==%s" % (project.name, project.version), "-d", d], env=env)
        tgz = next(t for stem in (project.name, project.sdist_name)
                   for t in d.glob("%s-%s.tar.gz" % (stem, project.version)))
    shutil.rmtree(src, ignore_errors=True)
    with tarfile.open(tgz) as t:
        top = t.getnames()[0].split("/")[0]
        tmp = cache / "src" / (".unpack-" + project.name)
        shutil.rmtree(tmp, ignore_errors=True)
        if sys.version_info >= (3, 12):
            t.extractall(tmp, filter="data")
        else:
            t.extractall(tmp)
    (tmp / top).rename(src)
    shutil.rmtree(tmp)
    (src / ".complete").touch()
    return src


def quon_wheel(cache, tools_py, repo, rebuild):
    """A wheel of quon built from ``repo`` (one abi3 wheel serves every
    interpreter), cached by the repository's commit; None when it does not
    build."""
    head = subprocess.run(["git", "-C", str(repo), "rev-parse", "HEAD"], capture_output=True,
                          text=True).stdout.strip() or "nogit"
    d = cache / "wheels" / head[:12]
    found = sorted(d.glob("quon-*.whl"))
    if found and not rebuild:
        return found[0]
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    log("building the quon wheel from %s (%s)" % (repo, head[:12]))
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "3"))
    out = subprocess.run([str(tools_py), "-m", "pip", "wheel", "-q", "--disable-pip-version-check", "--no-deps",
                          "-w", str(d), str(repo)], env=env, capture_output=True, text=True)
    found = sorted(d.glob("quon-*.whl"))
    if out.returncode != 0 or not found:
        log("quon wheel did not build; the quon columns stay empty\n" + out.stdout[-2000:] + out.stderr[-2000:])
        return None
    return found[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Daemon:
    """The local daemon in a home of the benchmark's own."""

    def __init__(self, tools_py, home):
        self.tools_py = tools_py
        self.home = home
        local = home / ".quon" / "local.env"
        if not (local / "daemon.yaml").exists():
            local.mkdir(parents=True, exist_ok=True)
            (local / "daemon.yaml").write_text("listen:\n  web_port: %d\n  kv_port: %d\n"
                                               % (free_port(), free_port()))

    def qorl(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUON_") and k != "PYTHONPATH"}
        env["HOME"] = str(self.home)
        return subprocess.run([str(self.tools_py), "-m", "qorl", *args], env=env, capture_output=True,
                              text=True, timeout=120)

    def pid(self):
        """The pid of the pid file when that process is a qorl daemon."""
        try:
            pid = int((self.home / ".quon" / "local.env" / "daemon.pid").read_text().split()[0])
            cmdline = pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()
        except (OSError, ValueError, IndexError):
            return None
        return pid if b"qorl" in cmdline else None

    def up(self):
        """Starts the daemon; one that runs but does not answer (left
        behind by a stop that never finished) is ended first."""
        if self.qorl("daemon", "status").returncode == 1:
            self._end_stuck()
        r = self.qorl("daemon", "up", "--bg")
        if r.returncode != 0:
            log("qorl daemon up failed: " + r.stdout + r.stderr)
        return r.returncode == 0

    def down(self):
        self.qorl("daemon", "down")
        self._end_stuck()

    def _end_stuck(self):
        """Ends the daemon process when it still runs after a stop (its
        stop can wait forever on a connection)."""
        pid = self.pid()
        if pid is None:
            return
        for sig, wait in ((signal.SIGTERM, 10), (signal.SIGKILL, 5)):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                return
            deadline = time.monotonic() + wait
            while time.monotonic() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    return
                time.sleep(0.2)
            log("the daemon (pid %d) did not end on signal %d" % (pid, sig))


class Bench:
    """The runs over one project on one interpreter."""

    def __init__(self, project, python, py, work, home, out, quon, timeout):
        self.project = project
        self.python = python
        self.py = py
        self.work = work
        self.home = home
        self.out = out
        self.quon = quon
        self.timeout = timeout
        self.count = 0
        self.prefix = []  # a command that runs pytest's, e.g. taskset
        self.messages = {}  # the last run's failing tests -> first line of their explanation
        self.progress = None  # called with the project's result so far after each mutant
        self.covered_only = False  # mutants only on lines the plain run executed
        self.lines = None  # relative path -> executed lines, from the warm-up run
        self.earlier = {}  # mutant key -> its item from an earlier benchmark (--resume)
        self.safety_series = QUON_SERIES[:1]  # the quon run each mutant is checked with
        self.rng = random.Random()  # the runs' hash seeds
        self.hashseed = None  # the last run's

    def env(self):
        # As a user runs pytest: Python and pytest keep their bytecode caches
        # (a machine-wide PYTHONDONTWRITEBYTECODE would make every run compile
        # and rewrite every module again, plain runs included).
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUON_") and k not in ("PYTHONPATH", "PYTHONDONTWRITEBYTECODE")}
        env["HOME"] = str(self.home)
        roots = [str(HERE)]
        if self.project.install == "path":
            roots.append(str(self.work / self.project.src))
        roots += [str(self.work / p) for p in self.project.paths]
        env["PYTHONPATH"] = os.pathsep.join(roots)
        return env

    def pytest(self, label, *args, timeout=None, env=None, hashseed=None):
        """One pytest run: wall time, exit status, node id -> outcome.

        Every run has a hash seed of its own, drawn at random as a user's
        interpreter draws one, but set (``self.hashseed`` is the last run's,
        kept as "hashseed" with the plain and full runs): runs compared test
        by test share it (``hashseed``), so that a suite whose test ids
        follow the order of a set of strings names the same tests in both."""
        self.count += 1
        if hashseed is None:
            hashseed = self.rng.randrange(1, 2 ** 32 - 1)
        name = "%02d-%s" % (self.count, label)
        outcomes_dir = self.out / "outcomes" / name
        outcomes_dir.mkdir(parents=True)
        env = dict(self.env(), **(env or {}))
        env["SUITES_OUTCOMES"] = str(outcomes_dir)
        env["PYTHONHASHSEED"] = str(hashseed)
        self.hashseed = hashseed
        # Every venv has pytest-testmon installed, whose plugin imports
        # coverage at start-up (some 0.17 s) even without --testmon: a run of
        # another tool goes without it, as its users' runs would.
        others = [] if "--testmon" in args else ["-p", "no:pytest-testmon"]
        cmd = [*self.prefix, str(self.py), "-m", "pytest", "-p", "no:cacheprovider", "-p", "suites_outcomes", *others,
               "-q", *self.project.args, *args]
        t0 = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, start_new_session=True)
        try:
            output, _ = proc.communicate(timeout=timeout or self.timeout)
            timed_out = False
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            output, _ = proc.communicate()
            timed_out = True
        wall = time.perf_counter() - t0
        (self.out / "logs").mkdir(exist_ok=True)
        (self.out / "logs" / (name + ".log")).write_text(" ".join(cmd) + "\n\n" + output)
        outcomes = report.read_outcomes(outcomes_dir)
        self.messages = report.read_messages(outcomes_dir)
        m = JOB_RE.findall(output)
        # Exit 1 with no test reported: the run broke down (an xdist worker
        # collected other tests), it did not test. Exit 2 with collection
        # errors reported: pytest stopped before the tests because test
        # modules failed to import, an outcome of the tree a selecting run
        # must show too (each such module counts as a test in error).
        collect_failed = any(o == "error" for o in outcomes.values())
        ok = not timed_out and (proc.returncode in (0, 5) or proc.returncode == 1 and bool(outcomes)
                                or proc.returncode == 2 and collect_failed)
        run = {"wall": wall, "rc": proc.returncode, "tests": len(outcomes), "ok": ok, "timed_out": timed_out,
               "job": m[-1] if m else None, "log": name + ".log"}
        # A plain run that broke down inside a test (a mutant of the plugin
        # framework pytest itself runs on) gives no outcome for that test nor
        # for the tests after it: it is no full run to judge a selection
        # against. quon's runs, whose reports come from several processes,
        # keep the rule above.
        broke = report.unfinished(outcomes_dir) if "--quon" not in args else []
        if broke:
            run.update(ok=False, unfinished=broke[:20])
        log("%s %s: %.2f s, %d tests, exit %s%s%s" % (self.project.name, label, wall, len(outcomes), proc.returncode,
                                                       " (timed out)" if timed_out else "",
                                                       " (broke down in %s)" % broke[0] if broke else ""))
        return run, outcomes

    def timed(self, label, *args, rounds=1, before=None, timeout=None, hashseed=None):
        """``rounds`` runs of one command back to back, ``before()`` ahead of
        each (to start a tool's data afresh): the last run's record, with the
        wall time of every round in "walls" (ok only when every round was),
        and its outcomes."""
        walls, ok = [], True
        for i in range(rounds):
            if before is not None:
                before()
            run, out = self.pytest(label if rounds == 1 else "%s-r%d" % (label, i + 1), *args, timeout=timeout,
                                   hashseed=hashseed)
            walls.append(run["wall"])
            ok = ok and run["ok"]
        run = dict(run, walls=walls, ok=ok)
        return run, out

    # --- quon and testmon state -------------------------------------------------

    def quon_args(self, workers, baseline=None, record=False, full=False):
        """A quon run that skips the tests no change reaches; a recording
        ignores stored baselines, a later run selects against ``baseline``;
        a ``full`` run runs every test, planned from the baseline's
        durations (a user's full run once a baseline is there)."""
        args = ["--quon", "--quon-no-skip-redundant" if full else "--quon-skip-redundant", "--quon-workers",
                str(workers)]
        if record:
            args.append("--quon-no-baseline")
        if baseline:
            args += ["--quon-baseline", baseline]
        return args

    def testmon_files(self):
        return sorted(self.work.glob(".testmondata*"))

    def testmon_snapshot(self):
        snap = self.out / "testmon-snapshot"
        shutil.rmtree(snap, ignore_errors=True)
        snap.mkdir()
        for f in self.testmon_files():
            shutil.copy2(f, snap / f.name)

    def testmon_restore(self):
        for f in self.testmon_files():
            f.unlink()
        for f in (self.out / "testmon-snapshot").iterdir():
            shutil.copy2(f, self.work / f.name)


def write_metadata(project, work):
    """The distribution's name and version beside its import root, as an
    install would leave them (a suite may read its own version through
    importlib.metadata)."""
    d = work / project.src / ("%s-%s.dist-info" % (project.name, project.version))
    d.mkdir(parents=True, exist_ok=True)
    (d / "METADATA").write_text("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (project.name, project.version))


def prepare_work(project, src, work, name):
    """A fresh copy of the sources as a git repository with one commit and
    an origin: quon names the project after its remote, so each benchmark
    run's ``name`` keeps it from finding an earlier run's baselines."""
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(src, work, ignore=shutil.ignore_patterns(".complete"))
    if project.install == "path":
        write_metadata(project, work)
    git = ["git", "-C", str(work), "-c", "user.name=suites", "-c", "user.email=suites@localhost"]
    sh(git[:3] + ["init", "-q", "-b", "main"])
    sh(git[:3] + ["remote", "add", "origin", "git@example.com:suites/%s.git" % name])
    (work / ".gitignore").write_text(".quon/\n.testmondata*\n__pycache__/\n*.egg-info/\nbuild/\n*.so\n")
    sh(git + ["add", "-A"])
    sh(git + ["commit", "-q", "-m", "sources"])


def has_quon(b):
    """Whether ``pytest --help`` lists ``--quon`` in the project's run
    environment."""
    out = subprocess.run([str(b.py), "-m", "pytest", "--help"], cwd=b.work, env=b.env(), capture_output=True,
                         text=True)
    return "--quon" in out.stdout


# The quon series: name in the results, workers per node.
QUON_SERIES = (("quon", 1), ("quon4", 4))


def quon_record(b, result, plain, plain_messages, series=QUON_SERIES, nochange=True, rounds=1):
    """Each quon series' recording run (its outcomes and failure explanations
    checked against plain pytest's) and no-change run; returns series -> the
    recording's job id, the baseline its later runs select against (the
    last round's)."""
    runs = result["runs"]
    baselines = {}
    seed = runs["plain"]["hashseed"]
    for tool, workers in series:
        runs[tool + "_record"], rec = b.timed(tool + "-record", *b.quon_args(workers, record=True), rounds=rounds,
                                              hashseed=seed)
        rec_messages = b.messages
        baselines[tool] = runs[tool + "_record"]["job"]
        if baselines[tool] is None:
            log("%s: no job id in the recording's output; later runs use the latest baseline" % tool)
        diffs = report.outcome_diffs(plain, rec) + report.message_diffs(plain_messages, rec_messages)
        if diffs:
            # Tests that a second plain run gives the recording's outcome (or
            # explanation) vary under plain pytest alone: listed apart.
            _, again = b.pytest("plain-again", hashseed=seed)
            vary = sorted(set(report.vary_under_plain(plain, again, rec))
                          | set(report.vary_under_plain(plain_messages, b.messages, rec_messages)))
            diffs = [d for d in diffs if d[0] not in vary]
            if vary:
                result.setdefault("plain_varies", {})[tool] = vary
                log("%s: %d tests differ from plain pytest as plain pytest differs from itself" % (tool, len(vary)))
        result["same_outcomes"][tool] = not diffs
        if diffs:
            result.setdefault("outcome_diffs", {})[tool] = diffs[:50]
        if nochange:
            runs[tool + "_nochange"], _ = b.timed(tool + "-nochange", *b.quon_args(workers, baselines[tool]),
                                                  rounds=rounds)
            # Every test again, against the recording's baseline: its
            # outcomes must be plain pytest's too.
            runs[tool + "_full"], full = b.timed(tool + "-full", *b.quon_args(workers, baselines[tool], full=True),
                                                 rounds=rounds, hashseed=seed)
            vary = set((result.get("plain_varies") or {}).get(tool, ()))
            diffs = [d for d in report.outcome_diffs(plain, full) if d[0] not in vary]
            result["same_outcomes"][tool + "_full"] = not diffs
            if diffs:
                result.setdefault("outcome_diffs", {})[tool + "_full"] = diffs[:50]
    return baselines


def quon_phases(b, result, baseline):
    """A recording and a no-change run (against ``baseline``) with one worker
    and quon's debug output: the seconds of each phase their master logs,
    and the modules of the program graph it reports."""
    phases = result["phases"] = {}
    for label, args in (("record", b.quon_args(1, record=True)), ("nochange", b.quon_args(1, baseline))):
        run, _ = b.pytest("phases-" + label, *args, "--quon-debug")
        text = (b.out / "logs" / run["log"]).read_text(errors="replace")
        phases[label] = dict(run, phases=report.read_phases(text), graph_modules=report.read_graph_modules(text))


def count_modules(work, package):
    """The project's Python files under its package."""
    return sum(1 for p in (work / package).rglob("*.py") if "__pycache__" not in p.parts)


def quon_selecting_run(b, label, item, full_out, baselines, series=QUON_SERIES, rounds=1, full_args=()):
    """The quon runs of the series after one change (with the full run's
    hash seed), each with the tests failing under the full run that it did
    not run, and the tests it ran to another outcome. A change that fails
    many tests makes the full run slow too: the selecting run may take as
    long as several of it before it counts as hung."""
    timeout = max(b.timeout, 5 * item["full"]["wall"])
    seed = item["full"]["hashseed"]
    again = None
    for tool, workers in series:
        run, out = b.timed("%s-%s" % (label, tool), *b.quon_args(workers, baselines[tool]), rounds=rounds,
                           timeout=timeout, hashseed=seed)
        # A run that broke down selected nothing: counted apart, not as missed.
        item[tool] = dict(run, missed=report.missed(full_out, out) if run["ok"] else None,
                          differs=report.ran_differently(full_out, out) if run["ok"] else None)
        if item[tool]["missed"]:
            log("MISSED by %s: %s: %s" % (tool, item["edit"]["function"], ", ".join(item[tool]["missed"][:5])))
        if item[tool]["differs"]:
            # A test that a second full plain run of the same tree gives the
            # selecting run's outcome varies under plain pytest alone (time,
            # order, its own randomness): listed apart, not as a difference.
            if again is None:
                _, again = b.pytest("%s-full-again" % label, *full_args, hashseed=seed)
            vary = set(report.vary_under_plain(full_out, again, out))
            item[tool]["plain_varies"] = sorted(vary & set(item[tool]["differs"]))
            item[tool]["differs"] = [n for n in item[tool]["differs"] if n not in vary]
            if item[tool]["plain_varies"]:
                log("%s: %d tests ran as plain pytest ran them once of two" % (tool, len(item[tool]["plain_varies"])))


def bench_project(b, n_changes, n_mutations, seed, safety_only=False, full_args=(), rounds=1, phases=True):
    """The runs over one project. ``safety_only``: only what the safety
    check needs (plain, quon's recording with one worker, the mutants);
    ``full_args``: extra arguments of the full plain runs of the mutants
    (e.g. ``-n 4`` on a long suite; a test missed there is checked again by
    a plain run of that test alone); ``rounds``: how many times each timed
    run runs; ``phases``: the phase runs (quon's debug output)."""
    p = b.project
    result = {"project": p.name, "python": b.python, "quon": b.quon, "runs": {}, "changes": [], "mutations": [],
              "same_outcomes": {}, "rounds": rounds, "modules": count_modules(b.work, p.package)}
    runs = result["runs"]
    lines = b.out / "lines.json"
    b.pytest("warm-up", *(("-p", "suites_lines") if b.covered_only else ()),
             env={"SUITES_LINES": str(lines), "SUITES_LINES_ROOT": str(b.work / p.package)})
    b.lines = mutate.read_lines(lines, b.work) if b.covered_only else None
    if b.covered_only and b.lines is None:
        log("no executed lines recorded (CPython before 3.12): mutants drawn everywhere")
    runs["plain"], plain = b.timed("plain", rounds=rounds)
    runs["plain"]["hashseed"] = b.hashseed
    plain_messages = b.messages
    # Tests that fail before any change: a mutant kills only when it fails others.
    result["plain_failing"] = report.failing(plain)
    b.timeout = max(60.0, 10 * runs["plain"]["wall"])
    if safety_only:
        return safety_project(b, result, plain, plain_messages, n_mutations, seed, full_args)
    runs["xdist4"], _ = b.timed("xdist4", "-n", "4", rounds=rounds)

    def no_testmon_data():
        for f in b.testmon_files():
            f.unlink()

    runs["testmon_record"], _ = b.timed("testmon-record", "--testmon", rounds=rounds, before=no_testmon_data)
    b.testmon_snapshot()
    runs["testmon_nochange"], _ = b.timed("testmon-nochange", "--testmon", rounds=rounds, before=b.testmon_restore)
    b.testmon_restore()

    baselines = quon_record(b, result, plain, plain_messages, rounds=rounds) if b.quon else {}
    if b.quon and phases and baselines.get("quon"):
        quon_phases(b, result, baselines["quon"])

    funcs = mutate.functions(b.work, p.package)
    for i, edit in enumerate(mutate.draw_changes(funcs, n_changes, seed)):
        item = {"edit": edit.to_json()}
        edit.apply(b.work)
        try:
            full, full_out = b.pytest("change%d-full" % i)
            item["full"] = dict(full, failing=report.failing(full_out), hashseed=b.hashseed)
            if b.quon:
                quon_selecting_run(b, "change%d" % i, item, full_out, baselines, rounds=rounds)
            run, out = b.timed("change%d-testmon" % i, "--testmon", rounds=rounds, before=b.testmon_restore)
            item["testmon"] = dict(run, missed=report.missed(full_out, out) if run["ok"] else None)
        finally:
            edit.revert(b.work)
        result["changes"].append(item)

    run_mutants(b, result, funcs, baselines, n_mutations, seed)
    return result


def safety_project(b, result, plain, plain_messages, n_mutations, seed, full_args):
    baselines = quon_record(b, result, plain, plain_messages, b.safety_series, nochange=False) if b.quon else {}
    funcs = mutate.functions(b.work, b.project.package)
    run_mutants(b, result, funcs, baselines, n_mutations, seed, full_args)
    return result


def recheck_missed(b, item, tool, full_out):
    """Runs the missed tests again plainly in one process, after the
    project's arguments: where those name its test directories (most
    projects), every test runs, in plain pytest's order. A test that a
    parallel full run failed (order, shared state, the tests a worker ran
    before it) but that a plain run in one process passes with the mutant
    in place was not missed."""
    missed = item[tool]["missed"]
    if not missed:
        return
    _, alone = b.pytest("recheck", "-p", "no:randomly", *missed, hashseed=item["full"]["hashseed"])
    really = [n for n in missed if alone.get(n) in report.FAILED]
    if len(really) != len(missed):
        log("rechecked in one process: %d of %d missed tests fail" % (len(really), len(missed)))
        item[tool]["missed_parallel_only"] = sorted(set(missed) - set(really))
        item[tool]["missed"] = really


def broke_as_plain(b, item, tool, label):
    """Whether a selecting run that broke down did as plain pytest does in
    one process on the same tree. A full run given extra arguments (``-n
    2``) may go on where plain pytest stops: pytest-xdist runs the modules
    that collected when one failed to, where pytest ends the session with
    the collection error; such a mutant's full run in one process did not
    finish, and it is discarded as such, not counted as a selecting run
    that broke down."""
    if item[tool]["ok"]:
        return False
    plain, _ = b.pytest(label, hashseed=item["full"]["hashseed"])
    return not plain["ok"] and plain["rc"] == item[tool]["rc"]


def _edit_key(edit):
    return tuple(edit[k] for k in ("path", "function", "kind", "line", "old", "new"))


def earlier_mutants(results_dirs, project, python):
    """Mutant key -> its item from earlier results.json files, for the
    mutants whose full run and quon run both finished."""
    found = {}
    for d in results_dirs:
        try:
            results = json.loads((d / "results.json").read_text())
        except (OSError, ValueError):
            continue
        for r in results:
            if r["project"] != project or r["python"] != python:
                continue
            for m in r["mutations"]:
                if m.get("full", {}).get("ok") and (m.get("quon") or {}).get("ok"):
                    found.setdefault(_edit_key(m["edit"]), m)
    return found


def run_mutants(b, result, funcs, baselines, n_mutations, seed, full_args=()):
    """Mutants until ``n_mutations`` of them made some test fail (a mutant no
    test notices shows nothing about the selection), or 5 times as many
    were tried."""
    attempts = killed = 0
    for edit in mutate.draw_mutations(funcs, seed, mutate.modules(b.work, b.project.package), b.lines):
        if killed == n_mutations or attempts == 5 * n_mutations:
            break
        attempts += 1
        done = b.earlier.get(_edit_key(edit.to_json()))
        if done is not None:
            # Run by an earlier benchmark of the same sources and quon.
            result["mutations"].append(dict(done, resumed=True))
            killed += report.kills(done["full"]["failing"], result["plain_failing"])
            log("%s: resumed %s; %d killing mutants of %d tried" % (b.project.name, edit.describe(), killed,
                                                                     attempts))
            continue
        item = {"edit": edit.to_json()}
        edit.apply(b.work)
        try:
            full, full_out = b.pytest("mutant%d-full" % attempts, *full_args)
            if not full["ok"]:
                log("mutant discarded (the full run did not finish): " + edit.describe())
                continue
            item["full"] = dict(full, failing=report.failing(full_out), hashseed=b.hashseed)
            if b.quon:
                quon_selecting_run(b, "mutant%d" % attempts, item, full_out, baselines, b.safety_series,
                                   full_args=full_args)
                if full_args and broke_as_plain(b, item, b.safety_series[0][0], "mutant%d-plain" % attempts):
                    log("mutant discarded (a plain run in one process did not finish either): " + edit.describe())
                    result.setdefault("discarded", []).append(dict(item, reason="a plain run in one process did "
                                                                                  "not finish"))
                    continue
                if full_args:
                    recheck_missed(b, item, b.safety_series[0][0], full_out)
            killed += report.kills(item["full"]["failing"], result["plain_failing"])
        finally:
            edit.revert(b.work)
        result["mutations"].append(item)
        log("%s: %d killing mutants of %d tried" % (b.project.name, killed, attempts))
        if b.progress is not None:
            b.progress(result)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--cache", type=pathlib.Path, default=pathlib.Path.home() / ".cache" / "quon-suites")
    ap.add_argument("--projects", default=",".join(p.name for p in PROJECTS))
    ap.add_argument("--pythons", default=None, help="only these interpreters, e.g. 3.12")
    ap.add_argument("--changes", type=int, default=10)
    ap.add_argument("--mutations", type=int, default=20)
    ap.add_argument("--seed", default="1")
    ap.add_argument("--repo", type=pathlib.Path, default=REPO, help="the quon sources to build the wheel from")
    ap.add_argument("--no-quon", action="store_true", help="do not install quon")
    ap.add_argument("--rebuild-quon", action="store_true")
    ap.add_argument("--quon-wheel", type=pathlib.Path, default=None, help="install this quon wheel instead")
    ap.add_argument("--safety", action="store_true",
                    help="only the safety check: plain, quon's recording and the mutants (no timing peers)")
    ap.add_argument("--safety-workers", type=int, default=1,
                    help="with --safety: the workers of quon's recording and selecting runs (the state chain is "
                         "per worker: with more, a test can run on another worker than the test that changed "
                         "what it reads)")
    ap.add_argument("--full-args", default="", help="extra arguments of the mutants' full plain runs, e.g. '-n 4'")
    ap.add_argument("--home", type=pathlib.Path, default=None,
                    help="the daemon's home (default <cache>/home); benchmarks that run at once need one each")
    ap.add_argument("--rounds", type=int, default=1,
                    help="how many times each timed run runs (the table gives min and median)")
    ap.add_argument("--cpus", default="", help="taskset CPU list for every pytest run, e.g. 0-3")
    ap.add_argument("--no-phases", action="store_true", help="no phase runs (quon's debug output) and no phase table")
    ap.add_argument("--resume", type=pathlib.Path, action="append", default=[],
                    help="an earlier results directory (of the same sources and quon wheel): its finished mutants "
                         "are taken as they are instead of being run again; may be given several times")
    ap.add_argument("--covered-only", default="",
                    help="projects (comma-separated, or 'all') whose mutants are drawn only on lines their plain "
                         "run executed (CPython 3.12 and later): fewer mutants that no test notices on a long suite")
    args = ap.parse_args()
    # A benchmark started in the background of a shell without job control
    # ignores SIGINT, and its pytest runs would inherit that: a suite that
    # sends itself SIGINT (trio's KeyboardInterrupt tests) waits forever.
    # A handled signal is reset to its default in the programs it starts.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    if args.rounds < 1:
        ap.error("--rounds must be at least 1")

    cache = args.cache.resolve()
    cache.mkdir(parents=True, exist_ok=True)
    out = cache / "results" / datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out.mkdir(parents=True)
    log("results in %s" % out)

    tools_py = tools_venv(cache)
    wheel = None if args.no_quon else args.quon_wheel.resolve() if args.quon_wheel else \
        quon_wheel(cache, tools_py, args.repo, args.rebuild_quon)
    home = (args.home or cache / "home").resolve()
    daemon = Daemon(tools_py, home)
    if wheel is not None and not daemon.up():
        wheel = None

    wanted = args.projects.split(",")
    results = []
    try:
        for p in PROJECTS:
            if p.name not in wanted:
                continue
            for v in p.pythons:
                if args.pythons and v not in args.pythons.split(","):
                    continue
                py = make_venv(cache / "venvs" / ("%s-py%s" % (p.name, v)), v, p.packages)
                if wheel is not None:
                    pip(py, "--no-deps", "--force-reinstall", wheel)
                else:
                    subprocess.run([str(py), "-m", "pip", "uninstall", "-q", "-y", "quon"], capture_output=True)
                src = fetch_sdist(cache, p, py)
                work = cache / "work" / ("%s-py%s" % (p.name, v))
                prepare_work(p, src, work, "%s-py%s-%s" % (p.name, v, out.name))
                if p.install == "editable":
                    pip(py, "--no-deps", "-e", work)
                b = Bench(p, v, py, work, home, out / ("%s-py%s" % (p.name, v)), False, timeout=600)
                if args.cpus:
                    b.prefix = ["taskset", "-c", args.cpus]
                b.quon = wheel is not None and has_quon(b)
                b.covered_only = args.covered_only == "all" or p.name in args.covered_only.split(",")
                b.earlier = earlier_mutants(args.resume, p.name, v)
                if args.safety:
                    b.safety_series = (("quon", args.safety_workers),)
                # results.json holds the mutants so far of the project under
                # way too: a run stopped early still has a table.
                b.progress = lambda partial: (out / "results.json").write_text(
                    json.dumps(results + [dict(partial, partial=True)], indent=1))
                log("%s %s on CPython %s: quon %s" % (p.name, p.version, v, "on" if b.quon else "off"))
                b.out.mkdir(parents=True)
                results.append(bench_project(b, args.changes, args.mutations, args.seed, args.safety,
                                             args.full_args.split(), args.rounds, not args.no_phases))
                (out / "results.json").write_text(json.dumps(results, indent=1))
    finally:
        if wheel is not None:
            daemon.down()
    # The report's own entry point writes the table (and the phase table) and
    # the plot, in the tools venv that has matplotlib.
    sh([tools_py, HERE / "suites_report.py", out / "results.json", out])
    log("table %s, plot %s" % (out / "table.md", out / "ratios.png"))


if __name__ == "__main__":
    main()
