#include "probe.hpp"

#include <deque>
#include <map>
#include <optional>
#include <random>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include <dlfcn.h>
#include <structmember.h>

#include <cstring>

#include "bytecode/rewriter.hpp"
#include "infra/log.hpp"
#include "registered.hpp"
#include "session_lock.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view PROBE_LOG_TARGET = "quon_o3::probe";

// Where the interpreter's own instruction array starts inside a code object.
constexpr size_t LIVE_CODE_OFFSET_311 = 184;
constexpr size_t LIVE_CODE_OFFSET_312 = 192;

// The process's probes. An index is never reused: a copy of a code object
// may still call with the key of a probe whose own code is gone.
std::deque<Probe>& probe_table() {
  static auto* table = new std::deque<Probe>();  // kept for the process
  return *table;
}

// The tag in a key's upper half: random per process (a fork's child keeps
// it, and its probes), so a copy of code made in another process calls
// with keys this one does not take for its own.
uint32_t process_tag() {
  static const uint32_t tag = [] {
    std::random_device rd;
    uint32_t t = rd() & 0x7fffffffu;
    return t == 0 ? 1u : t;
  }();
  return tag;
}

int g_python_minor = 0;

// Issue counts of hits with no active collector, per module and offset.
std::map<std::pair<const core::FileModuleCore*, uint32_t>, uint64_t>& no_collector_counts() {
  static std::map<std::pair<const core::FileModuleCore*, uint32_t>, uint64_t> counts;
  return counts;
}

std::string position(const Probe& p) {
  const core::FileModuleCore* m = p.unit != nullptr ? p.unit->module : nullptr;
  std::string_view name = m != nullptr && m->inner != nullptr ? std::string_view(m->inner->name) : "?";
  return fmt::format("{}@{}", name, p.offset);
}

// Writes `value` at a live instruction byte only while it holds one of the two
// probe states: on 3.12 a tracer or sys.monitoring may have put an
// instrumented opcode there, which must stay.
void write_live(uint8_t* live, uint8_t value) {
  if (live != nullptr && (*live == OP_NOP || *live == OP_JUMP_FORWARD)) *live = value;
}

// `live_only`: the `co_code` bytes keep what they hold (see `Trampoline`).
void set_bytes(uint8_t* code_byte, uint8_t* live_byte, uint8_t value, bool live_only) {
  if (code_byte != nullptr && !(live_only && live_byte != code_byte)) *code_byte = value;
  if (live_byte != code_byte) write_live(live_byte, value);
}

PyObject** tuple_items(PyObject* tuple) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(tuple) + sizeof(PyVarObject));
}

bool is_armed_flag(PyObject* v) {
  if (v == probe_armed_flag()) return true;
  if (v == nullptr || !PyLong_CheckExact(v)) return false;
  const int eq = PyObject_RichCompareBool(v, probe_armed_flag(), Py_EQ);
  if (eq < 0) PyErr_Clear();
  return eq == 1;
}

// Sets a flag in place (the constants are the code's own): only over one of
// the two flag values.
void write_flag(PyObject* consts, uint32_t index, bool armed) {
  PyObject** items = tuple_items(consts);
  PyObject* old = items[index];
  PyObject* value = armed ? probe_armed_flag() : Py_False;
  if (old == value || (old != Py_False && !is_armed_flag(old))) return;
  Py_INCREF(value);
  items[index] = value;
  Py_DECREF(old);
}

void set_state(const Trampoline& t, bool armed) {
  if (t.consts != nullptr) {
    write_flag(t.consts, t.flag_index, armed);
  } else {
    set_bytes(t.code_byte, t.live_byte, armed ? OP_NOP : OP_JUMP_FORWARD, t.live_only);
  }
}

void record_hit(ProbeState& state, const Probe& p, core::DepsCollector* collector) {
  if (state.always_coverage || state.live == nullptr) {
    collector->add_probe(p.unit->module, p.probe_id);
    return;
  }
  auto r = state.live->add_probe_hit(p.unit->module, p.probe_id);
  if (!r) QUON_LOG_ERROR(PROBE_LOG_TARGET, "{}: {}", position(p), r.error().to_string());
}

size_t live_code_offset(int minor) { return minor == 11 ? LIVE_CODE_OFFSET_311 : LIVE_CODE_OFFSET_312; }

// The NOP at byte `offset` of `code`: its `co_code` byte and its live byte,
// or nothing when no armed probe with argument `skip` is there.
std::optional<Trampoline> locate(PyObject* code, long offset, uint8_t skip) {
  PyRef co_code = PyRef::steal(PyObject_GetAttrString(code, "co_code"));
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (!co_code || PyBytes_AsStringAndSize(co_code.get(), &data, &len) < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (offset < 0 || offset % 2 != 0 || offset + 1 >= len) return std::nullopt;
  auto* code_byte = reinterpret_cast<uint8_t*>(data) + offset;
  uint8_t* live_byte = code_byte;
  if (g_python_minor > 10) live_byte = reinterpret_cast<uint8_t*>(code) + live_code_offset(g_python_minor) + offset;
  // The state is the live byte's (`co_code` keeps the armed form), the
  // argument `co_code`'s.
  if (*live_byte != OP_NOP || code_byte[1] != skip) return std::nullopt;
  Trampoline t;
  t.code_byte = code_byte;
  t.live_byte = live_byte;
  t.code = PyRef::borrow(code);
  t.bytes = std::move(co_code);
  return t;
}

// `p`'s flag among the constants of `code`, when armed there (the key
// after it names the probe).
std::optional<Trampoline> locate_flag(PyObject* code, const Probe& p) {
  PyRef consts = PyRef::steal(PyObject_GetAttrString(code, "co_consts"));
  if (!consts || !PyTuple_Check(consts.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (p.flag_index + 1 >= static_cast<size_t>(PyTuple_Size(consts.get()))) return std::nullopt;
  PyObject* key = PyTuple_GetItem(consts.get(), p.flag_index + 1);
  if (!is_armed_flag(PyTuple_GetItem(consts.get(), p.flag_index)) || probe_of_key(key) != &p) return std::nullopt;
  Trampoline t;
  t.consts = consts.get();  // held by the code object
  t.flag_index = p.flag_index;
  t.code = PyRef::borrow(code);
  return t;
}

// Where the frame that called the callback put `p`'s NOP (the frame stands on
// the sequence's call, `call_delta` bytes past it), or on 3.12 its flag.
std::optional<Trampoline> locate_caller(const Probe& p) {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr || g_python_minor < 10 || g_python_minor > 12) return std::nullopt;
  PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  if (!code) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (g_python_minor >= 12) return locate_flag(code.get(), p);
  PyRef lasti = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), "f_lasti"));
  long at = lasti ? PyLong_AsLong(lasti.get()) : -1;
  if (at < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return locate(code.get(), at - static_cast<long>(p.call_delta), p.skip);
}

// Remembers `code`, a copy of `p`'s code that ran its probe (once; the
// references to copies that are gone are dropped).
void remember_copy(Probe& p, PyObject* code) {
  bool known = false;
  std::erase_if(p.copies, [&](const PyRef& weak) {
    PyObject* c = PyWeakref_GetObject(weak.get());
    known = known || c == code;
    return c == nullptr || c == Py_None;
  });
  if (known) return;
  PyObject* weak = PyWeakref_NewRef(code, nullptr);
  if (weak == nullptr) {
    PyErr_Clear();
    return;
  }
  p.copies.push_back(PyRef::steal(weak));
}

// The remembered copies of `p`'s code other than `running` that hold it armed.
std::vector<Trampoline> armed_copies(const Probe& p, PyObject* running) {
  std::vector<Trampoline> out;
  for (const PyRef& weak : p.copies) {
    PyObject* c = PyWeakref_GetObject(weak.get());
    if (c == nullptr || c == Py_None || c == running) continue;
    std::optional<Trampoline> t =
        g_python_minor >= 12 ? locate_flag(c, p) : locate(c, static_cast<long>(p.nop_offset), p.skip);
    if (t) out.push_back(std::move(*t));
  }
  return out;
}

// Whether the frame that called the callback runs code other than `own`.
bool caller_runs_other_code(PyObject* own) {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return false;
  PyCodeObject* code = PyFrame_GetCode(frame);
  const bool other = reinterpret_cast<PyObject*>(code) != own;
  Py_XDECREF(code);
  return other;
}

// Copies of instrumented code made while an entry probe was disarmed (its
// function ran earlier in the test): `marshal`, pickling by value and
// `types.CodeType` make them from `co_code` and `co_consts`. A copy that
// started disarmed would skip its entry probe on every run, and the tests
// that run it would never count its function as called. On 3.11 `co_code`
// keeps the armed NOP (see `probe_fire`). On 3.12 a code watcher arms the
// disarmed entry flags of every new code object that carries the marker;
// on 3.10, whose copies are made from the very bytes the interpreter runs,
// an audit hook arms the entry probes of code about to be marshalled. Either
// may arm the original as well (a copy by `replace` shares its constants or
// bytes): it then fires once more for the collector that is active, as on
// its first run. The copy's first run finds it among the copies (as a copy
// by `replace` is found) and it disarms and re-arms with the original.

PyTypeObject* g_code_type = nullptr;

// A re-armed probe: one whose first run in each collector reports it.
bool rearmed_probe(const Probe* p) {
  return p != nullptr && (p->flags & PROBE_ENTRY) && !(p->flags & PROBE_MODULE_LEVEL);
}

bool has_marker(PyObject* consts) {
  const Py_ssize_t n = PyTuple_Size(consts);
  if (n < 2) return false;
  PyObject* last = PyTuple_GetItem(consts, n - 1);
  return PyUnicode_Check(last) && PyUnicode_CompareWithASCIIString(last, INSTRUMENTED_MARKER) == 0;
}

// The constants of instrumented code, or null (nothing set).
PyRef instrumented_consts(PyObject* code) {
  PyRef consts = PyRef::steal(PyObject_GetAttrString(code, "co_consts"));
  if (!consts || !PyTuple_Check(consts.get()) || !has_marker(consts.get())) {
    PyErr_Clear();
    return {};
  }
  return consts;
}

// 3.12: arms the disarmed flags of re-armed probes among `code`'s constants.
void arm_entry_flags(PyObject* code) {
  PyRef consts = instrumented_consts(code);
  if (!consts) return;
  PyObject** items = tuple_items(consts.get());
  const Py_ssize_t n = PyTuple_Size(consts.get());
  for (Py_ssize_t i = 0; i + 1 < n; ++i) {
    if (items[i] != Py_False) continue;
    const Probe* p = probe_of_key(items[i + 1]);
    if (rearmed_probe(p) && p->flag_index == static_cast<uint32_t>(i))
      write_flag(consts.get(), static_cast<uint32_t>(i), true);
  }
}

// 3.10: arms the disarmed entry probes of `code` and of the code among its
// constants.
void arm_entry_nops(PyObject* code, int depth) {
  PyRef consts = PyRef::steal(PyObject_GetAttrString(code, "co_consts"));
  if (!consts || !PyTuple_Check(consts.get())) {
    PyErr_Clear();
    return;
  }
  const bool instrumented = has_marker(consts.get());
  PyRef co_code;
  char* data = nullptr;
  Py_ssize_t len = 0;
  const Py_ssize_t n = PyTuple_Size(consts.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GetItem(consts.get(), i);
    if (Py_TYPE(item) == g_code_type) {
      if (depth < 64) arm_entry_nops(item, depth + 1);
      continue;
    }
    if (!instrumented) continue;
    const Probe* p = probe_of_key(item);
    if (!rearmed_probe(p)) continue;
    if (!co_code) {
      co_code = PyRef::steal(PyObject_GetAttrString(code, "co_code"));
      if (!co_code || PyBytes_AsStringAndSize(co_code.get(), &data, &len) < 0) {
        PyErr_Clear();
        return;
      }
    }
    auto* at = reinterpret_cast<uint8_t*>(data) + p->nop_offset;
    if (p->nop_offset + 1 < static_cast<size_t>(len) && at[0] == OP_JUMP_FORWARD && at[1] == p->skip) at[0] = OP_NOP;
  }
}

// The code objects a value to marshal holds: its own, and those in the
// containers marshal writes (each container once: they may hold themselves).
void arm_marshalled(PyObject* value, int depth, std::unordered_set<PyObject*>& seen) {
  if (Py_TYPE(value) == g_code_type) {
    if (seen.insert(value).second) arm_entry_nops(value, 0);
    return;
  }
  const bool tuple = PyTuple_Check(value), list = PyList_Check(value), dict = PyDict_Check(value);
  if ((!tuple && !list && !dict) || depth > 64 || !seen.insert(value).second) return;
  if (dict) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &k, &v)) arm_marshalled(v, depth + 1, seen);
    return;
  }
  const Py_ssize_t n = tuple ? PyTuple_Size(value) : PyList_Size(value);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = tuple ? PyTuple_GetItem(value, i) : PyList_GetItem(value, i);
    if (item != nullptr) arm_marshalled(item, depth + 1, seen);
  }
}

// 3.12: the code objects that probe sequences make their throwaway
// functions of (an instrumented code's compiled original, or a copy's),
// while they live.
std::unordered_set<PyObject*>& throwaway_codes() {
  static auto* codes = new std::unordered_set<PyObject*>();  // kept for the process
  return *codes;
}
bool g_made_function_probes = false;
Opcodes g_ops;

int on_code_event(int event, PyObject* code) {
  if (event == 1) {  // PY_CODE_EVENT_DESTROY
    if (g_made_function_probes) throwaway_codes().erase(code);
    return 0;
  }
  if (event != 0) return 0;  // PY_CODE_EVENT_CREATE
  KeptError keep;
  arm_entry_flags(code);
  if (g_made_function_probes) {
    if (PyRef consts = instrumented_consts(code)) {
      PyObject* made_of = PyTuple_GetItem(consts.get(), PyTuple_Size(consts.get()) - 2);
      if (made_of != nullptr && Py_TYPE(made_of) == Py_TYPE(code)) throwaway_codes().insert(made_of);
    }
  }
  return 0;
}

// Where a function's code lies in the function object (3.12): after the
// object's head, its globals, builtins, name and qualified name.
constexpr size_t FUNC_CODE_OFFSET_312 = sizeof(PyObject) + 4 * sizeof(PyObject*);

PyObject* function_code(PyObject* func) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(func) + FUNC_CODE_OFFSET_312);
}

// The index of the flag constant of the probe sequence whose MAKE_FUNCTION
// is at byte `at` of the instructions `b` (`len` bytes): it follows
// LOAD_CONST flag; POP_JUMP_IF_FALSE; LOAD_CONST code, each with its
// EXTENDED_ARG prefixes. -1 when they are not there.
int64_t flag_before(const uint8_t* b, long len, long at) {
  if (at < 6 || at % 2 != 0 || at + 1 >= len) return -1;
  long u = at;
  if (b[u] != g_ops.make_function || b[u - 2] != g_ops.load_const) return -1;
  u -= 2;
  while (u >= 2 && b[u - 2] == g_ops.extended_arg) u -= 2;
  u -= 2;
  if (u < 2 || b[u] != g_ops.pop_jump_if_false || b[u - 2] != g_ops.load_const) return -1;
  u -= 2;
  int64_t flag = b[u + 1];
  for (int shift = 8; u >= 2 && b[u - 2] == g_ops.extended_arg && shift < 32; shift += 8) {
    u -= 2;
    flag |= static_cast<int64_t>(b[u + 1]) << shift;
  }
  return flag;
}

using GetLasti = int (*)(PyFrameObject*);
GetLasti g_get_lasti = nullptr;  // PyFrame_GetLasti: the byte offset of the frame's instruction
// Where a code object's constants lie (3.12): right after its head.
constexpr size_t CODE_CONSTS_OFFSET_312 = sizeof(PyVarObject);

PyObject* code_consts(PyObject* code) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(code) + CODE_CONSTS_OFFSET_312);
}

// The probe whose sequence the running frame executes: it stands on the
// sequence's MAKE_FUNCTION, and the key is the constant after the flag. The
// interpreter's own instructions are read first; where a tracer put its
// instrumented opcodes in them, the plain ones.
Probe* probe_of_making_frame() {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return nullptr;
  PyRef code = PyRef::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
  if (!code) return nullptr;
  PyObject* consts = code_consts(code.get());
  if (!PyTuple_Check(consts) || !has_marker(consts)) return nullptr;
  const long at = g_get_lasti(frame);
  const auto* live = reinterpret_cast<const uint8_t*>(code.get()) + LIVE_CODE_OFFSET_312;
  int64_t flag = flag_before(live, 2 * static_cast<long>(Py_SIZE(code.get())), at);
  if (flag < 0) {
    PyRef co_code = PyRef::steal(PyObject_GetAttrString(code.get(), "co_code"));
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (!co_code || PyBytes_AsStringAndSize(co_code.get(), &data, &len) < 0) {
      PyErr_Clear();
      return nullptr;
    }
    flag = flag_before(reinterpret_cast<const uint8_t*>(data), static_cast<long>(len), at);
  }
  if (flag < 0 || flag + 1 >= static_cast<int64_t>(PyTuple_Size(consts))) return nullptr;
  return probe_of_key(PyTuple_GetItem(consts, static_cast<Py_ssize_t>(flag + 1)));
}

int on_function_event(int event, PyObject* func, PyObject*) {
  if (event != 0) return 0;  // PyFunction_EVENT_CREATE
  if (!throwaway_codes().contains(function_code(func))) return 0;
  KeptError keep;
  if (Probe* p = probe_of_making_frame()) probe_fire(*p);
  return 0;
}

// 3.10: the opcodes of a probe sequence after its NOP.
std::vector<uint8_t>& sequence_opcodes() {
  static std::vector<uint8_t> ops;
  return ops;
}
uint8_t g_extended_arg = 0;

// Whether the NOP or JUMP_FORWARD at byte `at` of `b` starts a probe
// sequence: the instructions it skips are the sequence's, to the unit.
bool probe_sequence_at(const uint8_t* b, size_t len, size_t at) {
  const size_t end = at + 2 + 2 * static_cast<size_t>(b[at + 1]);
  if (end > len) return false;
  const std::vector<uint8_t>& want = sequence_opcodes();
  size_t k = 0;
  for (size_t i = at + 2; i < end; i += 2) {
    if (b[i] == g_extended_arg) continue;
    if (k == want.size() || b[i] != want[k]) return false;
    ++k;
  }
  return k == want.size();
}

// 3.10: arms the entry probe (the first probe) in the bytes a function's new
// code is made of. Pickling by value makes a copy from `co_code` and the
// constants without marshal: only the bytes reach the hook.
void arm_entry_nop_in(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (!PyBytes_Check(bytes) || PyBytes_AsStringAndSize(bytes, &data, &len) < 0) {
    PyErr_Clear();
    return;
  }
  auto* b = reinterpret_cast<uint8_t*>(data);
  const auto n = static_cast<size_t>(len);
  for (size_t at = 0; at + 1 < n; at += 2) {
    if ((b[at] != OP_NOP && b[at] != OP_JUMP_FORWARD) || !probe_sequence_at(b, n, at)) continue;
    b[at] = OP_NOP;
    return;
  }
}

constexpr long CO_NEWLOCALS_FLAG = 0x2;

int on_audit(const char* event, PyObject* args, void*) {
  if (!PyTuple_Check(args) || PyTuple_Size(args) < 1) return 0;
  if (std::strcmp(event, "marshal.dumps") == 0) {
    KeptError keep;
    std::unordered_set<PyObject*> seen;
    arm_marshalled(PyTuple_GetItem(args, 0), 0, seen);
  } else if (std::strcmp(event, "code.__new__") == 0 && PyTuple_Size(args) >= 9) {
    // Module and class bodies run once: only a function's entry probe is
    // re-armed.
    KeptError keep;
    const long flags = PyLong_AsLong(PyTuple_GetItem(args, 8));
    if (flags != -1 && (flags & CO_NEWLOCALS_FLAG)) arm_entry_nop_in(PyTuple_GetItem(args, 0));
  }
  return 0;
}

}  // namespace

namespace {

bool add_code_watcher() {
  static const bool added = [] {
    using AddWatcher = int (*)(int (*)(int, PyObject*));
    auto add = reinterpret_cast<AddWatcher>(dlsym(RTLD_DEFAULT, "PyCode_AddWatcher"));
    if (add != nullptr && add(&on_code_event) >= 0) return true;
    PyErr_Clear();
    return false;
  }();
  return added;
}

}  // namespace

bool watch_probe_functions(const Opcodes& ops) {
  static const bool watching = [&] {
    if (ops.python_minor != 12) return false;
    // The function type's layout is read, not compiled in: a function made
    // here must show its code where it is looked for.
    PyRef globals = PyRef::steal(PyDict_New());
    PyRef source = PyRef::steal(Py_CompileString("lambda: None", "<quon>", Py_eval_input));
    PyRef made =
        globals && source ? PyRef::steal(PyEval_EvalCode(source.get(), globals.get(), globals.get())) : PyRef();
    PyRef code = made ? PyRef::steal(PyObject_GetAttrString(made.get(), "__code__")) : PyRef();
    PyRef consts = code ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_consts")) : PyRef();
    g_get_lasti = reinterpret_cast<GetLasti>(dlsym(RTLD_DEFAULT, "PyFrame_GetLasti"));
    if (!consts || function_code(made.get()) != code.get() || code_consts(code.get()) != consts.get() ||
        g_get_lasti == nullptr) {
      PyErr_Clear();
      return false;
    }
    g_ops = ops;
    g_made_function_probes = true;
    using AddWatcher = int (*)(int (*)(int, PyObject*, PyObject*));
    auto add = reinterpret_cast<AddWatcher>(dlsym(RTLD_DEFAULT, "PyFunction_AddWatcher"));
    if (!add_code_watcher() || add == nullptr || add(&on_function_event) < 0) {
      PyErr_Clear();
      g_made_function_probes = false;
      return false;
    }
    return true;
  }();
  return watching;
}

void watch_code_copies(const Opcodes& ops, PyObject* code) {
  static bool installed = false;
  const int python_minor = ops.python_minor;
  if (installed || (python_minor != 10 && python_minor != 12)) return;
  installed = true;
  g_code_type = Py_TYPE(code);
  if (python_minor == 12) {
    if (!add_code_watcher())
      QUON_LOG_WARN(PROBE_LOG_TARGET, "No code watcher: copies of code made while its probes were disarmed skip them");
    return;
  }
  g_extended_arg = ops.extended_arg;
  const std::string seq = probe_sequence(ops, ProbeRefs{}, 0);
  for (size_t i = 2; i + 1 < seq.size(); i += 2)
    if (static_cast<uint8_t>(seq[i]) != ops.extended_arg) sequence_opcodes().push_back(static_cast<uint8_t>(seq[i]));
  using AddHook = int (*)(int (*)(const char*, PyObject*, void*), void*);
  auto add = reinterpret_cast<AddHook>(dlsym(RTLD_DEFAULT, "PySys_AddAuditHook"));
  if (add == nullptr || add(&on_audit, nullptr) < 0) {
    PyErr_Clear();
    QUON_LOG_WARN(PROBE_LOG_TARGET, "No audit hook: copies of code made while its probes were disarmed skip them");
  }
}

void ProbeState::rearm_all() {
  for (const Trampoline& t : rearm) set_state(t, true);
  rearm.clear();
}

void ProbeState::close() {
  rearm.clear();
  active_collector = nullptr;
  active_unit = nullptr;
  live = nullptr;
  session_lock.reset();
  closed = true;
}
void ProbeState::set_collector(core::DepsCollector* collector, core::CodeUnit* unit) {
  rearm_all();
  active_collector = collector;
  active_unit = unit;
}

Probe& probe_new(ProbeState& state, core::CodeUnit* unit, uint32_t offset, uint8_t flags) {
  std::deque<Probe>& table = probe_table();
  Probe& p = table.emplace_back();
  p.state = &state;
  p.unit = unit;
  p.offset = offset;
  p.flags = flags;
  p.index = static_cast<uint32_t>(table.size() - 1);
  std::optional<py::PySessionRef::Guard> guard;
  if (state.session_lock) guard.emplace(lock_session(*state.session_lock));
  auto& offsets = unit->module->probe_offsets;
  p.probe_id = static_cast<uint32_t>(offsets.size());
  offsets.push_back(offset);
  if (state.live != nullptr) state.live->probes_changed(unit->module);
  if (flags & PROBE_TRACE)
    QUON_LOG_DEBUG(PROBE_LOG_TARGET, "Add probe: {} unit #{} probe #{}", position(p), unit->ordinal, p.probe_id);
  return p;
}

uint64_t probe_key(const Probe& probe) { return (static_cast<uint64_t>(process_tag()) << 32) | probe.index; }

Probe* probe_of_key(PyObject* key) {
  if (key == nullptr || !PyLong_Check(key)) return nullptr;
  unsigned long long k = PyLong_AsUnsignedLongLong(key);
  if (k == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return nullptr;
  }
  std::deque<Probe>& table = probe_table();
  const uint64_t index = k & 0xffffffffu;
  if ((k >> 32) != process_tag() || index >= table.size()) return nullptr;
  return &table[index];
}

PyObject* probe_armed_flag() {
  static PyObject* flag = PyLong_FromUnsignedLongLong((1ull << 61) - 1);  // kept for the process
  return flag;
}

bool probe_armed(const Probe& p) {
  PyObject* own = p.code_ref ? PyWeakref_GetObject(p.code_ref.get()) : nullptr;
  if (own == nullptr || own == Py_None) return false;
  if (p.consts != nullptr) return tuple_items(p.consts)[p.flag_index] == probe_armed_flag();
  return p.live_byte != nullptr && *p.live_byte == OP_NOP;
}

PyResult<void> arm_probe(Probe& probe, PyObject* code, PyObject* co_code, PyObject* co_consts, uint32_t offset,
                         uint32_t call_delta, int python_minor, uint32_t flag_index) {
  if (python_minor < 10 || python_minor > 12)
    return std::unexpected(
        PyErr::make(PyExc_NotImplementedError, "not implemented: Unsupported Python version for trampolines"));
  g_python_minor = python_minor;
  if (python_minor >= 12) {
    PyObject* consts = co_consts;
    if (consts == nullptr || !PyTuple_Check(consts) || flag_index >= static_cast<size_t>(PyTuple_Size(consts)) ||
        PyTuple_GetItem(consts, flag_index) != probe_armed_flag())
      return std::unexpected(
          PyErr::make(PyExc_SystemError, fmt::format("internal error: no probe flag at constant {}", flag_index)));
    PyObject* weak = PyWeakref_NewRef(code, nullptr);
    if (weak == nullptr) return fetch_err();
    probe.consts = consts;  // held by the code object
    probe.flag_index = flag_index;
    probe.code_ref = PyRef::steal(weak);
    probe.call_delta = call_delta;
    return {};
  }
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(co_code, &data, &len) < 0) return fetch_err();
  auto* code_byte = reinterpret_cast<uint8_t*>(data) + offset;
  if (offset + 1 >= static_cast<size_t>(len) || *code_byte != OP_NOP)
    return std::unexpected(
        PyErr::make(PyExc_SystemError, fmt::format("internal error: no probe NOP at code offset {}", offset)));
  uint8_t* live_byte = code_byte;
  if (python_minor > 10) {
    live_byte = reinterpret_cast<uint8_t*>(code) + live_code_offset(python_minor) + offset;
    if (*live_byte != OP_NOP)
      return std::unexpected(PyErr::make(
          PyExc_SystemError, fmt::format("internal error: no probe NOP at live instruction offset {}", offset)));
  }
  PyObject* weak = PyWeakref_NewRef(code, nullptr);
  if (weak == nullptr) return fetch_err();
  probe.code_byte = code_byte;
  probe.live_byte = live_byte;
  probe.code_ref = PyRef::steal(weak);
  probe.call_delta = call_delta;
  probe.skip = code_byte[1];
  probe.nop_offset = offset;
  return {};
}

namespace {
uint64_t g_fires = 0;
}  // namespace

uint64_t probe_fires() { return g_fires; }

void probe_fire(Probe& p) {
  ++g_fires;
  // Its own code, while that lives and the probe is armed there, and the
  // caller's code when that is a copy of it holding the probe armed (or runs
  // a probe that a re-arm put back while the call was on its way). Both are
  // disarmed, and re-armed, together: a copy stays equal to its original, as
  // plain copies are, so a set of code objects that holds one finds the other.
  std::optional<Trampoline> own;
  std::optional<Trampoline> copy;
  PyObject* own_code = nullptr;
  if (probe_armed(p)) {
    own.emplace();
    own->code_byte = p.code_byte;
    own->live_byte = p.live_byte;
    own->consts = p.consts;
    own->flag_index = p.flag_index;
    own_code = PyWeakref_GetObject(p.code_ref.get());
    own->code = PyRef::borrow(own_code);
  }
  if (own_code == nullptr || caller_runs_other_code(own_code)) copy = locate_caller(p);
  if (!own && !copy) return;
  if (copy) remember_copy(p, copy->code.get());
  std::vector<Trampoline> others = armed_copies(p, copy ? copy->code.get() : nullptr);
  // A probe that the next collector re-arms changes only the live code on
  // 3.11: `co_code` keeps the NOP, and a copy made from it in between
  // (`code.replace`, marshal, pickling by value) starts armed, so its first
  // run reaches the callback, which takes it among the copies that disarm and
  // re-arm together. A copy made from the disarmed bytes would skip the probe
  // on every run, in every later test. A probe that fires once for good (a
  // line's) leaves both, so that a copy stays equal to its original.
  if (g_python_minor == 11 && (p.flags & PROBE_ENTRY) && !(p.flags & PROBE_MODULE_LEVEL)) {
    if (own) own->live_only = true;
    if (copy) copy->live_only = true;
    for (Trampoline& t : others) t.live_only = true;
  }
  auto disarm = [&] {
    if (own) set_state(*own, false);
    if (copy) set_state(*copy, false);
    for (const Trampoline& t : others) set_state(t, false);
  };
  ProbeState& state = *p.state;
  if (state.closed) {
    disarm();
    return;
  }
  std::optional<py::PySessionRef::Guard> guard;
  if (state.session_lock) guard.emplace(lock_session(*state.session_lock));
  core::DepsCollector* collector = state.active_collector;
  disarm();
  const bool tracing = (p.flags & PROBE_TRACE) != 0;

  if (p.flags & PROBE_MODULE_LEVEL) {
    core::DepsCollector* own = &p.unit->collector;
    if (collector != own) {
      if (tracing) QUON_LOG_DEBUG(PROBE_LOG_TARGET, "{}: Entering unit #{}", position(p), p.unit->ordinal);
      state.set_collector(own, p.unit);
    }
    record_hit(state, p, own);
    return;
  }

  // The code object is alive while its code runs; the list keeps it so until
  // the next collector change.
  if (p.flags & PROBE_ENTRY) {
    if (own) state.rearm.push_back(std::move(*own));
    if (copy) state.rearm.push_back(std::move(*copy));
    for (Trampoline& t : others) state.rearm.push_back(std::move(t));
  }
  if (collector == nullptr) {
    ++state.no_collector_hits;
    uint64_t n = ++no_collector_counts()[{p.unit->module, p.offset}];
    if (n == 1)
      QUON_LOG_WARN(PROBE_LOG_TARGET, "{}: No active collector during probe callback, unit=#{}", position(p),
                    p.unit->ordinal);
    return;
  }
  if (tracing)
    QUON_LOG_DEBUG(PROBE_LOG_TARGET, "{}: Probe hit from unit #{} during {}, covered=false first={}", position(p),
                   p.unit->ordinal, collector->name, (p.flags & PROBE_ENTRY) != 0);
  if (!(p.flags & PROBE_CTOR)) record_hit(state, p, collector);
  // A line of a method while its class's body runs (the class statement's
  // unit is the active one): the class statement binds the method's name to
  // what its def statement made, decorators applied. So the class counts as
  // assigning that name, and a change of what the class statement ran (a
  // decorator, the metaclass) reaches the name's readers, not only the
  // method's callers: `Widget.color.hooked`. What the method's body fills
  // when it runs is not the class statement's.
  if (!(p.flags & PROBE_ENTRY) && p.unit->class_unit != nullptr && p.unit->class_unit == state.active_unit) {
    for (core::SymbolCore* s : p.unit->assigns)
      if ((s->flags & core::SymbolCore::FILLED) == 0) collector->add_symbol_write(s);
  }
  if (p.flags & PROBE_ENTRY) {
    collector->add_callee(p.unit);
    if (p.unit->class_unit != nullptr) collector->add_callee(p.unit->class_unit);
    // A nested function's body: the code around its def (and that code's
    // class) counts as run too, as when they were one unit.
    for (core::CodeUnit* e = p.unit->enclosing_unit; e != nullptr; e = e->enclosing_unit) {
      collector->add_callee(e);
      if (e->class_unit != nullptr) collector->add_callee(e->class_unit);
    }
  }
}

PyObject* trace_callback_impl(PyObject*, PyObject* arg) {
  if (!PyLong_Check(arg)) return arg_error("trace_callback", "probe", "int", arg).restore();
  if (Probe* p = probe_of_key(arg)) probe_fire(*p);
  Py_RETURN_NONE;
}

namespace {

// What the probes call by default: `trace_callback` as an object called
// through vectorcall. Before 3.12 the interpreter counts a call of a C
// function (a builtin function or method) into the thread's recursion depth,
// and the probe of a line first run at the deepest level of a recursion made
// RecursionError come one call earlier than in a plain run. A call through an
// object's own vectorcall is not counted there (nor seen by a profiler as a
// C call), on 3.10 and 3.11 alike.
// Neither is in the limited API of 3.10; both are as they were in 3.8.
using VectorcallFn = PyObject* (*)(PyObject*, PyObject* const*, size_t, PyObject*);
constexpr unsigned long TPFLAGS_HAVE_VECTORCALL = 1UL << 11;

struct ProbeCallObject {
  PyObject_HEAD
  VectorcallFn vectorcall;
  PyObject* self;  // the module, as a builtin function's `__self__`
};

PyObject* probe_call_vectorcall(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Py_ssize_t n = static_cast<Py_ssize_t>(nargsf & ~(size_t(1) << (8 * sizeof(size_t) - 1)));
  if (n != 1 || (kwnames != nullptr && PyTuple_Size(kwnames) != 0)) {
    PyErr_SetString(PyExc_TypeError, "trace_callback() takes exactly one argument");
    return nullptr;
  }
  return trace_callback_impl(nullptr, args[0]);
}

PyObject* probe_call_call(PyObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_Size(args) != 1 || (kwargs != nullptr && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "trace_callback() takes exactly one argument");
    return nullptr;
  }
  return trace_callback_impl(nullptr, PyTuple_GetItem(args, 0));
}

void probe_call_dealloc(PyObject* self) {
  Py_XDECREF(reinterpret_cast<ProbeCallObject*>(self)->self);
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(Py_TYPE(self), Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// As a builtin function of the module reduces: to its name, which the copy
// module takes for an object to share rather than copy (a deep copy of the
// builtins' namespace works as in a plain run).
PyObject* probe_call_reduce(PyObject*, PyObject*) { return PyUnicode_FromString("trace_callback"); }

PyMethodDef probe_call_methods[] = {
    {"__reduce__", probe_call_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef probe_call_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ProbeCallObject, vectorcall), READONLY, nullptr},
    {"__self__", T_OBJECT, offsetof(ProbeCallObject, self), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot probe_call_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_call_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(probe_call_call)},
    {Py_tp_members, probe_call_members},
    {Py_tp_methods, probe_call_methods},
    {0, nullptr},
};
PyType_Spec probe_call_spec = {"quon.sensor.o3.ProbeCall", static_cast<int>(sizeof(ProbeCallObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | TPFLAGS_HAVE_VECTORCALL,
                               probe_call_slots};

}  // namespace

PyResult<PyRef> make_probe_call(PyObject* module) {
  static PyObject* type = nullptr;
  PyObject* obj = QUON_TRY(alloc_object(probe_call_spec, type));
  reinterpret_cast<ProbeCallObject*>(obj)->vectorcall = probe_call_vectorcall;
  reinterpret_cast<ProbeCallObject*>(obj)->self = Py_NewRef(module);
  return PyRef::steal(obj);
}

PyResult<void> set_probe_builtin(const char* name, PyObject* callback) {
  auto builtins = QUON_TRY(import_module("builtins"));
  if (PyObject_SetAttrString(builtins.get(), name, callback) < 0) return fetch_err();
  return {};
}

}  // namespace quon::o3
