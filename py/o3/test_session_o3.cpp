// TestSessionO3: the type and its methods (construction: test_session_o3_init.cpp).
#include "test_session_o3.hpp"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine_build.hpp"
#include "error_map.hpp"
#include "infra/log.hpp"
#include "sensor_session.hpp"
#include "session_hooks.hpp"
#include "session_lock.hpp"
#include "tracer/tracer.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view TEST_SESSION_LOG_TARGET = "quon_o3::test_session";

// An unchecked cast: self must be an instance of this type, which holds for a method or property
// that Python calls through the type.
TestSessionObject* session_of(PyObject* self) { return reinterpret_cast<TestSessionObject*>(self); }

PyObject* none_or_engine(const run::EngineResult<void>& r) {
  if (!r) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

// The engine session under the object's mutex; a RuntimeError "session
// poisoned" while it is the placeholder.
template <class F>
PyObject* with_session(PyObject* self, F&& f) {
  // The mutex is held for the whole of f and is not recursive, so nothing f runs on this thread
  // may come back through a method that locks it. The poison check sits under the same lock
  // because m_finish_load swaps the session there.
  TestSessionObject* o = session_of(self);
  std::lock_guard lk(*o->mu);
  run::TestSession& s = **o->session;
  if (s.type_id() == typeid(PoisonedSession)) {
    PyErr_SetString(PyExc_RuntimeError, std::string(POISONED).c_str());
    return nullptr;
  }
  return f(s);
}

// ---- The run's phases.

PyObject* m_load(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"preload_all", nullptr};
  PyObject* preload_all;
  // `$` without `|` makes the argument keyword-only and required, so preload_all is set whenever
  // parsing succeeds. The check below takes True or False alone; 1 is refused.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "$O:load", const_cast<char**>(keywords), &preload_all)) return nullptr;
  if (!PyBool_Check(preload_all)) return arg_error("load", "preload_all", "bool", preload_all).restore();
  return with_session(self, [&](run::TestSession& s) { return none_or_engine(s.load(preload_all == Py_True)); });
}

PyObject* m_finish_load(PyObject* self, PyObject*) {
  TestSessionObject* o = session_of(self);
  std::lock_guard lk(*o->mu);
  // The engine call below consumes the session, so the placeholder goes into the slot first and
  // the slot is never null. If that call fails, the placeholder stays and later calls through
  // with_session raise the poisoned error.
  std::unique_ptr<run::TestSession> taken = std::exchange(*o->session, std::make_unique<PoisonedSession>());
  // An earlier failure left a placeholder here. The exchange has just put in a new one, so the
  // object stays poisoned.
  if (taken->type_id() == typeid(PoisonedSession)) {
    PyErr_SetString(PyExc_RuntimeError, std::string(POISONED).c_str());
    return nullptr;
  }
  auto next = run::TestSession::finish_load(std::move(taken));
  if (!next) return raise_engine_error(next.error());
  *o->session = std::move(*next);
  Py_RETURN_NONE;
}

// The collected tests: (item, info dict) entries.
PyResult<std::vector<run::CollectedTest>> collected_tests(PyObject* test_infos) {
  std::vector<run::CollectedTest> out;
  PyRef it = PyRef::steal(PyObject_GetIter(test_infos));
  if (!it) return fetch_err();
  // PyIter_Next returns null both at the end and on an exception; the PyErr_Occurred check after
  // the loop tells them apart.
  while (PyRef entry = PyRef::steal(PyIter_Next(it.get()))) {
    PyRef item = PyRef::steal(PySequence_GetItem(entry.get(), 0));
    // The second item is fetched only when the first succeeded, so no further Python call is made
    // with an exception already pending.
    PyRef info = item ? PyRef::steal(PySequence_GetItem(entry.get(), 1)) : PyRef();
    if (!item || !info) return fetch_err();
    auto nodeid = QUON_TRY(get_attr(item.get(), "nodeid"));
    if (!PyUnicode_Check(nodeid.get()))
      return std::unexpected(arg_error("finish_collect", "nodeid", "str", nodeid.get()));
    run::CollectedTest t;
    auto id = QUON_TRY(to_text(nodeid.get()));
    t.nodeid = std::move(id);
    bool marker[2];
    const char* markers[2] = {"quon_node_mutex", "quon_main_worker"};
    for (int i = 0; i < 2; ++i) {
      // The item answers None when it has no such marker, so presence is a test against None; a
      // null return is an exception.
      PyRef m = PyRef::steal(PyObject_CallMethod(item.get(), "get_closest_marker", "s", markers[i]));
      if (!m) return fetch_err();
      marker[i] = m.get() != Py_None;
    }
    if (!PyDict_Check(info.get()))
      return std::unexpected(arg_error("finish_collect", "test_infos", "dict", info.get()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    // PyDict_Next lends its key and value and needs the dict to keep its size during the walk.
    // Only the keys are copied out; the values are not looked at.
    while (PyDict_Next(info.get(), &pos, &key, &value)) {
      auto k = QUON_TRY(to_text(key));
      t.info_keys.push_back(std::move(k));
    }
    // The first marker wins: a test with both goes to NodeExclusive, one with only the second to
    // MainOnly, and one with neither to Regular.
    t.queue = marker[0] ? jobs::QueueId::NodeExclusive : (marker[1] ? jobs::QueueId::MainOnly : jobs::QueueId::Regular);
    out.push_back(std::move(t));
  }
  if (PyErr_Occurred()) return fetch_err();
  return out;
}

// Every Python argument is converted to plain C++ data before the session's mutex is taken, so a
// bad argument raises without the engine session having been touched.
PyObject* m_finish_collect(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"test_infos",    "deselected",   "errors", "collect_reports",
                                   "collect_notes", "unimportable", nullptr};
  PyObject *test_infos = Py_None, *deselected = nullptr, *errors = Py_None, *reports = Py_None, *notes = Py_None,
           *unimportable = Py_None;
  // `|` makes all the arguments optional to the parser, which is why the required `deselected`
  // starts as null and is checked by hand below. The targets must stay in the order of the
  // keywords array.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOO:finish_collect", const_cast<char**>(keywords), &test_infos,
                                   &deselected, &errors, &reports, &notes, &unimportable))
    return nullptr;
  if (deselected == nullptr) {
    PyErr_SetString(PyExc_TypeError, "finish_collect() missing required keyword argument 'deselected'");
    return nullptr;
  }
  auto deselected_ids = to_text_list(deselected);
  if (!deselected_ids) return std::move(deselected_ids.error()).restore();
  // The error texts and their reports, when `errors` is given.
  std::vector<std::string> error_texts;
  std::vector<uint8_t> report_bytes;
  if (errors != Py_None) {
    auto texts = to_text_list(errors);
    if (!texts) return std::move(texts.error()).restore();
    error_texts = std::move(*texts);
    // Reports are read only along with errors; given without them they are ignored, not even
    // checked for their type.
    if (reports != Py_None) {
      auto b = to_bytes(reports);
      if (!b) return std::move(b.error()).restore();
      report_bytes = std::move(*b);
    }
    QUON_LOG_INFO(TEST_SESSION_LOG_TARGET, "Sending collect errors: {}, reports_len={}", error_texts.size(),
                  report_bytes.size());
  }
  std::vector<uint8_t> note_bytes;
  if (notes != Py_None) {
    auto b = to_bytes(notes);
    if (!b) return std::move(b.error()).restore();
    note_bytes = std::move(*b);
  }
  std::vector<std::string> unimportable_names;
  if (unimportable != Py_None) {
    auto names = to_text_list(unimportable);
    if (!names) return std::move(names.error()).restore();
    unimportable_names = std::move(*names);
  }
  // test_infos decides first: when it is given, even as an empty list, the full message is sent
  // and carries the errors too. With errors alone the result is CollectErrors, which carries
  // neither the deselected tests nor the unimportable names. With neither, the call raises.
  run::CollectedTestsResult result;
  if (test_infos != Py_None) {
    // With errors as well: a collection that went on after them (pytest's
    // --continue-on-collection-errors); the tests run and the errors are
    // reported.
    auto tests = collected_tests(test_infos);
    if (!tests) return std::move(tests.error()).restore();
    run::CollectedTestsMsg msg;
    msg.tests = std::move(*tests);
    msg.deselected = std::move(*deselected_ids);
    msg.errors = std::move(error_texts);
    msg.collect_reports = std::move(report_bytes);
    msg.collect_notes = std::move(note_bytes);
    msg.unimportable = std::move(unimportable_names);
    result = std::move(msg);
  } else if (errors != Py_None) {
    result = run::CollectErrors{std::move(error_texts), std::move(report_bytes), std::move(note_bytes)};
  } else {
    QUON_LOG_ERROR(TEST_SESSION_LOG_TARGET, "finish_collect without ambiguous results");
    PyErr_SetString(PyExc_RuntimeError, "finish_collect requires test_infos or errors");
    return nullptr;
  }
  // The result is moved out by the single call of the lambda; on a poisoned session the lambda
  // never runs and the result is dropped with this frame.
  return with_session(self, [&](run::TestSession& s) { return none_or_engine(s.finish_collect(std::move(result))); });
}

PyObject* m_get_exit_status(PyObject* self, PyObject*) {
  return with_session(self, [](run::TestSession& s) { return PyLong_FromLong(s.get_exit_status()); });
}

// Before 3.12 the interpreter counts each call of a C function into the
// thread's recursion depth. The tests of a worker run from the engine's loop
// inside the session's run (or its stand-in for pytest's protocol hook), one
// C call that pytest's own loop (Python frames all the way) does not make:
// while it runs, that count is given back, so a test reaches RecursionError
// at the depth of a plain run. Other threads keep their own count.
class RunAtCallersDepth {
 public:
  // The count is lowered by one here and must be raised by one again on the same thread, so the
  // object belongs on the stack around the call it covers.
  RunAtCallersDepth() : given_back_(c_calls_count()) {
    if (given_back_) Py_LeaveRecursiveCall();
  }
  ~RunAtCallersDepth() {
    if (!given_back_) return;
    // Counted again as the call returns. A limit the program lowered below
    // the depth in between must not fail that (the count would stay one
    // short for the rest of the thread): the limit is let past it once.
    PyObject *type, *value, *traceback;
    // The covered call may have ended with an exception. It is set aside, because a failed enter
    // sets a RecursionError and clearing that would lose the first one; it is put back at the end.
    PyErr_Fetch(&type, &value, &traceback);
    if (Py_EnterRecursiveCall("") != 0) {
      PyErr_Clear();
      const int limit = Py_GetRecursionLimit();
      // With a limit of 100, the limit is 150 for this one enter and 100 again right after it.
      Py_SetRecursionLimit(limit + 50);
      if (Py_EnterRecursiveCall("") != 0) PyErr_Clear();
      Py_SetRecursionLimit(limit);
    }
    PyErr_Restore(type, value, traceback);
  }
  RunAtCallersDepth(const RunAtCallersDepth&) = delete;
  RunAtCallersDepth& operator=(const RunAtCallersDepth&) = delete;

 private:
  static bool c_calls_count() {
    // Worked out once per process. If the version cannot be read, the answer is false and the
    // recursion count is left alone.
    static const bool counted = [] {
      auto hexversion = module_attr("sys", "hexversion");
      if (!hexversion) return false;
      const long version = PyLong_AsLong(hexversion->get());
      // -1 is also a value PyLong_AsLong can return for a real number, so only a pending exception
      // marks a failure.
      if (version == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      // The top byte is the major version and the next the minor: 3.11.4 final is 0x030B04F0,
      // which is below, and 3.12.0 final is 0x030C00F0, which is not.
      return version < 0x030C0000;
    }();
    return counted;
  }

  // Remembers whether the constructor lowered the count, so that the destructor raises it only
  // then.
  bool given_back_;
};

PyObject* m_run(PyObject* self, PyObject*) {
  // Declared before the call, so its destructor runs after with_session has returned and the mutex
  // is free, possibly with an exception pending.
  RunAtCallersDepth depth;
  return with_session(self, [](run::TestSession& s) {
    s.run();
    Py_RETURN_NONE;
  });
}

// The vassal's run as the protocol hook that pytest's own test loop calls
// for its first test: `before` is called first (it puts back the hook this
// stands in for, so that the workers forked from here call pytest's), the
// arguments pytest passes (`item`, `nextitem`) are left alone, and the
// process ends with the run, so that pytest's loop never goes on to its
// next test here. A worker's tests thus stand on the frame of pytest's loop,
// at its line, as in a plain run. `bound` is (session, before): the stand-in
// is a builtin function of its own, called by pytest as a hook caller is,
// with no other call in between that would count into the recursion depth.
PyObject* stand_in_call(PyObject* bound, PyObject*, PyObject*) {
  // Both tuple items are borrowed; the tuple made in m_test_loop_stand_in keeps them alive. The
  // session object comes from there, which makes the cast in with_session valid.
  PyObject* self = PyTuple_GetItem(bound, 0);
  PyObject* put_back = PyObject_CallNoArgs(PyTuple_GetItem(bound, 1));
  // If `before` raises, the run never starts and its exception goes to the caller.
  if (put_back == nullptr) return nullptr;
  Py_DECREF(put_back);
  {
    // The block ends before the exit status is asked for, so the recursion count is back in place
    // by then, also on the early return.
    RunAtCallersDepth depth;
    PyObject* ran = with_session(self, [](run::TestSession& s) {
      s.run();
      Py_RETURN_NONE;
    });
    if (ran == nullptr) return nullptr;
    Py_DECREF(ran);
  }
  // A second with_session: the mutex was released after the run and the poison check is made anew.
  return with_session(self, [](run::TestSession& s) { return PyLong_FromLong(s.get_exit_status()); });
}

// A builtin function keeps a pointer to its definition, not a copy, so this must have static
// storage. The two keyword flags match the three-parameter signature of stand_in_call.
PyMethodDef stand_in_def = {"run_as_test_loop",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stand_in_call)),
                            METH_VARARGS | METH_KEYWORDS,
                            "run_as_test_loop(**protocol_args)\n--\n\n"
                            "The session's run() then get_exit_status() (which ends the vassal's process)."};

PyObject* m_test_loop_stand_in(PyObject* self, PyObject* args) {
  PyObject* before = nullptr;
  if (!PyArg_ParseTuple(args, "O:test_loop_stand_in", &before)) return nullptr;
  if (!PyCallable_Check(before)) return arg_error("test_loop_stand_in", "before", "callable", before).restore();
  PyObject* bound = PyTuple_Pack(2, self, before);
  if (bound == nullptr) return nullptr;
  // The function takes its own reference to the tuple, so the callable keeps the session object
  // and `before` alive. The local reference is dropped whether or not the creation worked.
  PyObject* stand_in = PyCFunction_New(&stand_in_def, bound);
  Py_DECREF(bound);
  return stand_in;
}

PyObject* m_redundant_skipped(PyObject* self, PyObject*) {
  return with_session(self, [](run::TestSession& s) { return PyLong_FromUnsignedLongLong(redundant_skipped(s)); });
}

PyObject* m_close(PyObject* self, PyObject*) {
  // Closing leaves the session in its slot and puts no placeholder there, so later calls still
  // reach the same object.
  return with_session(self, [](run::TestSession& s) {
    s.close();
    Py_RETURN_NONE;
  });
}

// The vassal's load plan, taken with the interpreter lock released; absent
// (with the Python error set) on a poisoned session.
std::optional<live::LoadPlan> load_plan_of(PyObject* self) {
  TestSessionObject* o = session_of(self);
  live::LoadPlan plan;
  bool poisoned = false;
  {
    // Declared before the mutex guard, so destroyed after it: the mutex is free before this thread
    // waits for the interpreter lock again. In the other order it could hold the mutex while
    // waiting for a thread that holds the interpreter lock and wants the mutex.
    GilRelease release;
    std::lock_guard lk(*o->mu);
    run::TestSession& s = **o->session;
    // Only a flag is set here, because raising needs the interpreter lock; the exception follows
    // after the block.
    poisoned = s.type_id() == typeid(PoisonedSession);
    if (!poisoned) plan = s.get_load_plan();
  }
  if (poisoned) {
    PyErr_SetString(PyExc_RuntimeError, std::string(POISONED).c_str());
    return std::nullopt;
  }
  return plan;
}

PyObject* str_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& t : texts) {
    auto s = make_str(t);
    if (!s) return std::move(s.error()).restore();
    // The list takes its own reference, and the local one ends with each round. On a failure the
    // partly filled list is released too.
    if (PyList_Append(list.get(), s->get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* m_get_collect_filter(PyObject* self, PyObject*) {
  auto plan = load_plan_of(self);
  if (!plan) return nullptr;
  PyRef dirs = PyRef::steal(str_list(plan->dirs));
  if (!dirs) return nullptr;
  // The O format takes new references, so the one held by dirs is still released on return.
  return Py_BuildValue("(OO)", plan->filtered ? Py_True : Py_False, dirs.get());
}

// The test modules the selection knows as unaffected (absolute paths): the
// only files a filtering collection may leave out.
PyObject* m_get_unaffected_test_modules(PyObject* self, PyObject*) {
  // The plan is not kept between calls: this method, the filter and the import checks each ask the
  // session again.
  auto plan = load_plan_of(self);
  if (!plan) return nullptr;
  return str_list(plan->unaffected);
}

// The modules to import before collecting, in order, as (name, path) pairs:
// a change touched what they run when imported.
PyObject* m_get_import_checks(PyObject* self, PyObject*) {
  auto plan = load_plan_of(self);
  if (!plan) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const live::ImportCheck& c : plan->import_checks) {
    auto name = make_str(c.module);
    if (!name) return std::move(name.error()).restore();
    auto path = make_str(c.path);
    if (!path) return std::move(path.error()).restore();
    PyRef pair = PyRef::steal(PyTuple_Pack(2, name->get(), path->get()));
    // A null pair stops the test before the append, with the exception of PyTuple_Pack still set.
    // The pair holds its own references to both strings.
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* m_wait_for_vassal_collect(PyObject* self, PyObject*) {
  TestSessionObject* o = session_of(self);
  // Filled only when the session is not poisoned, so it may be dereferenced only after the
  // poisoned return below.
  std::optional<run::EngineResult<VassalCollected>> r;
  bool poisoned = false;
  {
    GilRelease release;
    std::lock_guard lk(*o->mu);
    run::TestSession& s = **o->session;
    poisoned = s.type_id() == typeid(PoisonedSession);
    // Python threads can run during the wait, but the object's mutex stays held, so methods that
    // lock it wait until this returns.
    if (!poisoned) r = wait_for_vassal(s);
  }
  if (poisoned) {
    PyErr_SetString(PyExc_RuntimeError, std::string(POISONED).c_str());
    return nullptr;
  }
  if (!*r) return raise_engine_error(r->error());
  const VassalCollected& got = **r;
  // An absent value becomes None while an empty one becomes b'', so the caller can tell the two
  // apart.
  auto bytes_or_none = [](const std::optional<std::vector<uint8_t>>& b) {
    if (!b) return PyRef::borrow(Py_None);
    return PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b->data()), static_cast<Py_ssize_t>(b->size())));
  };
  PyRef report = bytes_or_none(got.report);
  if (!report) return nullptr;
  PyRef notes = bytes_or_none(got.notes);
  if (!notes) return nullptr;
  // `n` reads a Py_ssize_t from the variable arguments, where nothing is converted, so the cast on
  // the count is needed.
  return Py_BuildValue("(nOO)", static_cast<Py_ssize_t>(got.count), report.get(), notes.get());
}

PyObject* m_flush(PyObject*, PyObject*) {
  {
    // The flush goes to the process-wide tracer and never looks at the session, so it works on a
    // poisoned one too. The block ends before None is returned, since that needs the interpreter
    // lock.
    GilRelease release;
    tracer::Tracer::instance().tele().flush();
  }
  Py_RETURN_NONE;
}

// ---- Properties of their own.

PyObject* g_is_master_node(PyObject* self, void*) { return PyBool_FromLong(session_of(self)->is_master_node); }

PyObject* g_forward_pytest_reports(PyObject* self, void*) {
  // Reads the sensor's configuration without the mutex or a poison check. With no sensor the
  // answer is False, whereas the setter raises.
  SessionO3* s = session_of(self)->base.sensor;
  return PyBool_FromLong(s != nullptr && s->config().forward_pytest_reports);
}

int s_forward_pytest_reports(PyObject* self, PyObject* value, void*) {
  // Python calls a setter with a null value for `del obj.attr`.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (!PyBool_Check(value)) {
    std::move(arg_error("forward_pytest_reports", "forward", "bool", value)).restore();
    return -1;
  }
  SessionO3* s = session_of(self)->base.sensor;
  if (s == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "SessionO3 not installed");
    return -1;
  }
  s->config_mut().forward_pytest_reports = value == Py_True;
  return 0;
}

// ---- The type.

PyObject* test_session_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"early_config", "session_hooks", nullptr};
  PyObject *early_config = nullptr, *session_hooks = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OO:TestSessionO3", const_cast<char**>(keywords), &early_config,
                                   &session_hooks))
    return nullptr;
  // Both arguments are optional to the parser so that the error can name the missing one; when
  // both are missing it names early_config.
  if (early_config == nullptr || session_hooks == nullptr) {
    PyErr_Format(PyExc_TypeError, "TestSessionO3() missing required keyword argument '%s'",
                 early_config == nullptr ? "early_config" : "session_hooks");
    return nullptr;
  }
  // Built before the object is allocated, so a failed build leaves no half-filled object for
  // test_session_dealloc to take apart.
  auto built = build_test_session(early_config, session_hooks);
  if (!built) return std::move(built.error()).restore();
  auto alloc_fn = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc_fn(type, 0);
  if (obj == nullptr) return nullptr;
  TestSessionObject* o = session_of(obj);
  o->base.sensor = built->sensor;
  // The allocator returns zeroed memory and runs no C++ constructors, so the mutex and the session
  // slot are created with new and held by pointer. The sensor pointer is only stored; the dealloc
  // does not delete it.
  o->mu = new std::mutex();
  o->session = new std::unique_ptr<run::TestSession>(std::move(built->session));
  o->is_master_node = built->is_master_node;
  return obj;
}

void test_session_dealloc(PyObject* self) {
  TestSessionObject* o = session_of(self);
  // Deletes the slot and the engine session it owns. The type is read before self is freed, and
  // its reference is dropped last.
  delete o->session;
  delete o->mu;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Casts a function that also takes keyword arguments to the type the method table wants, passing
// through a plain function pointer. Use it only with METH_KEYWORDS in the flags, which makes
// Python pass the third argument.
#define O3_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

std::vector<PyGetSetDef>* getset_table() {
  // Allocated once and never freed, because the type's property descriptors point into the table.
  // All entries are added before data() is taken, as a later push_back could move them.
  static std::vector<PyGetSetDef>* table = [] {
    auto* v = new std::vector<PyGetSetDef>{
        {"is_master_node", g_is_master_node, nullptr, nullptr, nullptr},
    };
    for (const PyGetSetDef* g = SENSOR_GETSETS; g->name != nullptr; ++g) {
      v->push_back(*g);
      // The property is placed right after collect_caches; without an entry of that name in the
      // shared table it would not be added at all.
      if (std::strcmp(g->name, "collect_caches") == 0) {
        v->push_back({"forward_pytest_reports", g_forward_pytest_reports, s_forward_pytest_reports, nullptr, nullptr});
      }
    }
    // The null entry ends the table; the loop above stops before copying the shared table's own.
    v->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return v;
  }();
  return table;
}

PyObject* test_session_type_object = nullptr;

}  // namespace

PyResult<PyObject*> test_session_type() {
  // Made once and then shared. A failure returns before the pointer is set, so the next call tries
  // again.
  if (test_session_type_object != nullptr) return test_session_type_object;
  static PyMethodDef* methods = method_table({
      {"load", O3_METHOD(m_load), METH_VARARGS | METH_KEYWORDS, "load($self, *, preload_all)\n--\n\n"},
      {"finish_load", m_finish_load, METH_NOARGS, "finish_load($self)\n--\n\n"},
      {"finish_collect", O3_METHOD(m_finish_collect), METH_VARARGS | METH_KEYWORDS,
       "finish_collect($self, *, test_infos=None, deselected, errors=None, collect_reports=None, "
       "collect_notes=None, unimportable=None)\n--\n\n"
       "Finish collection. Called by the spawner with test_infos (success), error + reports (failure), or all three "
       "(a collection that went on after errors); unimportable names the modules of get_import_checks() whose "
       "import raised."},
      {"get_exit_status", m_get_exit_status, METH_NOARGS, "get_exit_status($self)\n--\n\n"},
      {"run", m_run, METH_NOARGS, "run($self)\n--\n\n"},
      {"test_loop_stand_in", m_test_loop_stand_in, METH_VARARGS,
       "test_loop_stand_in($self, before, /)\n--\n\n"
       "A callable that pytest's test loop calls in place of its protocol hook (any arguments): it calls before(), "
       "then run() and get_exit_status(), which ends the vassal's process."},
      {"get_collect_filter", m_get_collect_filter, METH_NOARGS, "get_collect_filter($self)\n--\n\n"},
      {"get_unaffected_test_modules", m_get_unaffected_test_modules, METH_NOARGS,
       "get_unaffected_test_modules($self)\n--\n\n"
       "The test modules the selection knows as unaffected: the only files a filtering collection may skip."},
      {"get_import_checks", m_get_import_checks, METH_NOARGS,
       "get_import_checks($self)\n--\n\n"
       "The modules to import before collecting, in order, as (name, path) pairs: a change touched what they run when "
       "imported."},
      {"close", m_close, METH_NOARGS, "close($self)\n--\n\n"},
      {"redundant_skipped", m_redundant_skipped, METH_NOARGS,
       "redundant_skipped($self)\n--\n\nThe tests the selection skipped as redundant (master; 0 on a vassal)."},
      {"flush", m_flush, METH_NOARGS, "flush($self)\n--\n\n"},
      sensor("get_subproc_init"),
      sensor("should_instrument"),
      sensor("get_config_fingerprint"),
      sensor("start_span"),
      sensor("finish_span"),
      sensor("set_current_span_attrib"),
      sensor("start_module_load"),
      sensor("register_package"),
      sensor("instrument_module_code"),
      sensor("finish_module_load"),
      sensor("log"),
      sensor("inject_ast_hooks"),
      sensor("needs_ast_hooks"),
      sensor("ast_hooks_key"),
      sensor("ignore_registry_elements"),
      sensor("code_cache_dir"),
      sensor("wrap_dynamic_import"),
      sensor("add_called_span"),
      sensor("mark_child_unfollowed"),
      sensor("keep_test_state"),
      sensor("state_reads"),
      sensor("install_hooks"),
      sensor("uninstall_hooks"),
      sensor("import_hook"),
      sensor("record_import"),
      sensor("record_module_run"),
      sensor("install_dynamic_import_hooks"),
      sensor("uninstall_dynamic_import_hooks"),
      sensor("mark_untraced"),
      sensor("mark_preimported"),
      sensor("exec_module"),
      {"wait_for_vassal_collect", m_wait_for_vassal_collect, METH_NOARGS, "wait_for_vassal_collect($self)\n--\n\n"},
  });
  // The size must cover the whole TestSessionObject, since test_session_new writes its fields into
  // the memory allocated from it.
  auto t = QUON_TRY(make_session_type("quon.sensor.o3.TestSessionO3", sizeof(TestSessionObject),
                                      "TestSessionO3(*, early_config, session_hooks)\n--\n\n", test_session_new,
                                      test_session_dealloc, methods, getset_table()->data()));
  // The released reference stays with the static pointer for the life of the process, so callers
  // receive a borrowed one.
  test_session_type_object = t.release();
  return test_session_type_object;
}

}  // namespace quon::o3
