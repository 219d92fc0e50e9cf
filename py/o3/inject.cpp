/*
 * Rewrites Python code objects so that probes run at chosen places in their bytecode.
 * InjectImports::create reads the opcode numbers and cache sizes of the running interpreter once,
 * and the result is passed to the functions that find places and rewrite. instrument_code handles
 * the nested code objects first, then asks its plan for places and probes, and hands both to
 * instrument_injections. That function lays out the new constants and names, rewrites the bytecode
 * with its tables, makes a new code object through `replace`, and arms the probes on it. CodeFacts
 * carries the bytecode and line table from the search to the rewrite, so they need not be read
 * twice. Python exceptions travel as the error side of PyResult.
 */
#include "inject.hpp"

#include <optional>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "registered.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view INJECT_LOG_TARGET = "quon_o3::instrument";

PyErr internal_error(std::string text) { return PyErr::make(PyExc_SystemError, "internal error: " + text); }

// An int in 0..255; anything else is a ValueError (or the conversion error).
PyResult<uint8_t> to_byte(PyObject* obj, std::string_view what) {
  // PyLong_AsLong returns -1 both for the number -1 and for a failure, so the pending exception
  // decides. A real -1 goes on to the range check and becomes a ValueError.
  long v = PyLong_AsLong(obj);
  if (v == -1 && PyErr_Occurred()) return fetch_err();
  if (v < 0 || v > 255)
    return std::unexpected(PyErr::make(PyExc_ValueError, fmt::format("{} {} is not a byte", what, v)));
  return static_cast<uint8_t>(v);
}

// Calls `each(item)` for every item of an iterable.
template <class F>
PyResult<void> for_each(PyObject* iterable, F&& each) {
  // PyIter_Next gives null both at the end of the iterable and on an exception, hence the check
  // after the loop. An error returned by `each` ends the walk early, leaving the remaining items
  // unread.
  PyRef it = PyRef::steal(PyObject_GetIter(iterable));
  if (!it) return fetch_err();
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    QUON_TRY(each(item.get()));
  }
  if (PyErr_Occurred()) return fetch_err();
  return {};
}

// The names instrumenting reads of a code object and passes to `replace`,
// made once for the process (every code object of every module reads them).
enum CodeName {
  // The values index CODE_NAME_TEXTS and the cache in code_name, so both lists must keep the same
  // order. CODE_NAMES stays last because it serves as the array size.
  CO_CONSTS,
  CO_LINETABLE,
  CO_STACKSIZE,
  CO_EXCEPTIONTABLE,
  CO_CODE,
  CO_NAMES,
  CO_FIRSTLINENO,
  REPLACE,
  CODE_NAMES
};
constexpr const char* CODE_NAME_TEXTS[CODE_NAMES] = {"co_consts", "co_linetable", "co_stacksize",   "co_exceptiontable",
                                                     "co_code",   "co_names",     "co_firstlineno", "replace"};

// Returns a borrowed pointer: the static array owns the reference, so callers must not release it.
// A failed creation leaves the slot null, and the next call tries again.
PyResult<PyObject*> code_name(CodeName name) {
  static PyObject* names[CODE_NAMES] = {};  // kept for the process
  if (names[name] == nullptr) {
    names[name] = PyUnicode_InternFromString(CODE_NAME_TEXTS[name]);
    if (names[name] == nullptr) return fetch_err();
  }
  return names[name];
}

PyResult<PyRef> code_attr(PyObject* code, CodeName name) {
  PyObject* key = QUON_TRY(code_name(name));
  PyObject* v = PyObject_GetAttr(code, key);
  if (v == nullptr) return fetch_err();
  return PyRef::steal(v);
}

// The type check is what allows bytes_view to be used on the result, as that function does no
// checking of its own.
PyResult<PyRef> bytes_attr(PyObject* obj, CodeName name) {
  auto v = QUON_TRY(code_attr(obj, name));
  if (!PyBytes_Check(v.get()))
    return std::unexpected(PyErr::make(
        PyExc_TypeError, fmt::format("{} must be bytes, not {}", CODE_NAME_TEXTS[name], type_name(v.get()))));
  return v;
}

// The view points into the bytes object's own buffer, so the caller must hold a reference for as
// long as the view is in use.
std::string_view bytes_view(PyObject* b) { return {PyBytes_AsString(b), static_cast<size_t>(PyBytes_Size(b))}; }

// A null value is taken as a failed constructor whose exception is still pending. That lets a
// caller pass a freshly made object without checking it first, as the stack size is passed in
// instrument_injections. The dict takes its own reference to the value.
PyResult<void> set_item(PyObject* dict, CodeName key, PyObject* value) {
  if (value == nullptr) return fetch_err();
  PyObject* name = QUON_TRY(code_name(key));
  if (PyDict_SetItem(dict, name, value) < 0) return fetch_err();
  return {};
}

PyResult<PyRef> make_bytes(const std::string& s) {
  PyObject* b = PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (b == nullptr) return fetch_err();
  return PyRef::steal(b);
}

PyResult<PyRef> make_py_tuple(const std::vector<PyRef>& items) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) return fetch_err();
  // PyTuple_SetItem steals the reference it is given, so each item gets a new one and the vector
  // keeps its own.
  for (size_t i = 0; i < items.size(); ++i) PyTuple_SetItem(t, static_cast<Py_ssize_t>(i), items[i].new_ref());
  return PyRef::steal(t);
}

PyResult<PyRef> call_replace(PyObject* code, PyObject* kwargs) {
  auto replace = QUON_TRY(code_attr(code, REPLACE));
  PyRef args = PyRef::steal(PyTuple_New(0));
  auto made = QUON_TRY(call(replace.get(), args.get(), kwargs));
  // Callers treat the result as a code object and read its attributes, so anything whose type
  // differs from that of the input is turned into a TypeError here.
  if (Py_TYPE(made.get()) != Py_TYPE(code))
    return std::unexpected(
        PyErr::make(PyExc_TypeError, fmt::format("replace() gave {}, not a code object", type_name(made.get()))));
  return made;
}

}  // namespace

// Returns 0 for a name the interpreter does not have, and also for a value that does not convert
// to a long; the exception is cleared in both cases. Only a number outside 0..255 is an error.
// Callers therefore read 0 as absent, except for CACHE, whose real number is 0.
PyResult<uint8_t> get_opt_opcode(PyObject* opmap, const char* name) {
  PyObject* v = PyMapping_GetItemString(opmap, name);
  if (v == nullptr) {
    PyErr_Clear();
    return 0;
  }
  PyRef value = PyRef::steal(v);
  long n = PyLong_AsLong(value.get());
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  if (n < 0 || n > 255)
    return std::unexpected(PyErr::make(PyExc_ValueError, fmt::format("opcode {} = {} is not a byte", name, n)));
  return static_cast<uint8_t>(n);
}

// Builds the opcode description in steps that depend on each other: cache sizes, jump kinds,
// required opcodes, callback, optional opcodes, then a check of what this minor version needs. An
// error at any step returns no object, though the builtin may already have been set by then.
PyResult<InjectImports> InjectImports::create(PyObject* callback, const char* name, bool set_builtin) {
  InjectImports ii;
  auto version = QUON_TRY(module_attr("sys", "version_info"));
  auto minor_obj = QUON_TRY(get_attr(version.get(), "minor"));
  auto minor = QUON_TRY(to_u64(minor_obj.get()));
  ii.python_minor = static_cast<int>(minor);
  ii.ops.python_minor = static_cast<uint8_t>(minor);

  auto dis = QUON_TRY(import_module("dis"));
  auto opmap = QUON_TRY(get_attr(dis.get(), "opmap"));
  auto opname_obj = QUON_TRY(get_attr(dis.get(), "opname"));
  auto opname = QUON_TRY(to_text_list(opname_obj.get()));

  if (ii.python_minor > 10) {
    auto caches = QUON_TRY(get_attr(dis.get(), "_inline_cache_entries"));
    if (PyDict_Check(caches.get())) {
      // 3.13: {opname: count}, mapped to numbers through opmap.
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(caches.get(), &pos, &key, &value)) {
        auto name = QUON_TRY(to_text(key));
        auto op = QUON_TRY(get_opt_opcode(opmap.get(), name.c_str()));
        // A 0 here means the name is not in opmap, and storing its count would overwrite the entry
        // of CACHE, the one name that really maps to 0.
        if (op == 0 && name != "CACHE") continue;
        auto n = QUON_TRY(to_byte(value, "cache entry count"));
        ii.ops.cache_entries[op] = n;
      }
    } else {
      // In this form the position in the sequence is the opcode number, so the counter serves as
      // the table index and must stay below 256.
      size_t i = 0;
      QUON_TRY(for_each(caches.get(), [&](PyObject* item) -> PyResult<void> {
        if (i >= 256) return std::unexpected(internal_error("more than 256 inline cache entries"));
        auto n = QUON_TRY(to_byte(item, "cache entry count"));
        ii.ops.cache_entries[i++] = n;
        return {};
      }));
    }
  }

  // Records how the argument of each listed opcode is to be read as a jump. Entries that are not
  // integers in 0..255 are skipped without an error.
  auto mark_jumps = [&](const char* attr, bool absolute) -> PyResult<void> {
    auto list = QUON_TRY(get_attr(dis.get(), attr));
    return for_each(list.get(), [&](PyObject* item) -> PyResult<void> {
      long op = PyLong_AsLong(item);
      if (op == -1 && PyErr_Occurred()) PyErr_Clear();
      if (op < 0 || op > 255) return {};
      if (absolute) {
        ii.ops.jump_kind[op] = JUMP_ABSOLUTE;
      } else {
        // `hasjrel` does not tell the direction, so it is taken from the opcode's name:
        // JUMP_BACKWARD counts as backward, FOR_ITER as forward.
        bool backward = static_cast<size_t>(op) < opname.size() && opname[op].find("BACKWARD") != std::string::npos;
        ii.ops.jump_kind[op] = backward ? JUMP_REL_BACKWARD : JUMP_REL_FORWARD;
      }
      return {};
    });
  };
  QUON_TRY(mark_jumps("hasjrel", false));
  // Runs after the relative jumps, so an opcode found in both lists would end up absolute.
  QUON_TRY(mark_jumps("hasjabs", true));

  // Pairs an opcode name with the field that receives its number. The slots point into `ii`, so
  // they are valid only while this local object stays in place.
  struct Required {
    const char* name;
    uint8_t* slot;
  };
  for (Required req :
       {Required{"EXTENDED_ARG", &ii.ops.extended_arg}, Required{"NOP", &ii.ops.nop},
        Required{"LOAD_CONST", &ii.ops.load_const}, Required{"POP_TOP", &ii.ops.pop_top},
        Required{"MAKE_FUNCTION", &ii.ops.make_function}, Required{"LOAD_ATTR", &ii.ops.load_attr},
        Required{"CONTAINS_OP", &ii.ops.contains_op}, Required{"BINARY_SUBSCR", &ii.ops.binary_subscr}}) {
    // These opcodes have no fallback: a missing one ends the setup with the lookup's exception,
    // before the version switch below is reached.
    PyObject* v = PyMapping_GetItemString(opmap.get(), req.name);
    if (v == nullptr) return fetch_err();
    PyRef value = PyRef::steal(v);
    auto b = QUON_TRY(to_byte(value.get(), req.name));
    *req.slot = b;
  }

  // A callback given by the caller is used as it is; otherwise one is made from the sensor module.
  if (callback != nullptr) {
    ii.trace_callback = PyRef::borrow(callback);
  } else {
    auto module = QUON_TRY(import_module("quon.sensor.o3"));
    auto cb = QUON_TRY(make_probe_call(module.get()));
    ii.trace_callback = std::move(cb);
  }
  auto cb_name = QUON_TRY(make_str(name));
  ii.callback_name = std::move(cb_name);
  // The name registered here is the same text that instrument_injections later places among the
  // constants, so the two must not drift apart.
  if (set_builtin) QUON_TRY(set_probe_builtin(name, ii.trace_callback.get()));

  for (Required opt :
       {Required{"CALL_FUNCTION", &ii.ops.call_function}, Required{"CALL", &ii.ops.call},
        Required{"PRECALL", &ii.ops.precall}, Required{"CACHE", &ii.ops.cache}, Required{"RESUME", &ii.ops.resume},
        Required{"RETURN_GENERATOR", &ii.ops.return_generator}, Required{"PUSH_NULL", &ii.ops.push_null},
        Required{"END_FOR", &ii.ops.end_for}, Required{"END_SEND", &ii.ops.end_send},
        Required{"CLEANUP_THROW", &ii.ops.cleanup_throw}, Required{"KW_NAMES", &ii.ops.kw_names},
        Required{"COPY", &ii.ops.copy}, Required{"SWAP", &ii.ops.swap}, Required{"DUP_TOP", &ii.ops.dup_top},
        Required{"ROT_TWO", &ii.ops.rot_two}, Required{"BUILD_TUPLE", &ii.ops.build_tuple},
        Required{"BINARY_MULTIPLY", &ii.ops.binary_multiply}, Required{"GET_ITER", &ii.ops.get_iter},
        Required{"FOR_ITER", &ii.ops.for_iter},
        // 3.10's POP_JUMP_IF_FALSE is absolute: the sequence does without.
        Required{ii.python_minor == 11 ? "POP_JUMP_FORWARD_IF_FALSE" : "POP_JUMP_IF_FALSE",
                 &ii.ops.pop_jump_if_false}}) {
    // A missing opcode is stored as 0 rather than reported, because the set differs between
    // versions; the switch below decides which zeros matter.
    auto b = QUON_TRY(get_opt_opcode(opmap.get(), opt.name));
    *opt.slot = b;
  }

  const Opcodes& o = ii.ops;
  bool ok = true;
  // Python 3.13 passes this check, but instrument_code and instrument_injections accept only 3.10
  // to 3.12.
  switch (ii.python_minor) {
    case 10:
      ok = o.call_function != 0 && o.dup_top != 0 && o.rot_two != 0 && o.build_tuple != 0 && o.binary_multiply != 0 &&
           o.get_iter != 0 && o.for_iter != 0;
      break;
    case 11:
    case 12:
    case 13:
      ok = o.call != 0 && o.resume != 0 && o.return_generator != 0 && o.push_null != 0 && o.copy != 0 && o.swap != 0 &&
           o.pop_jump_if_false != 0;
      if (ii.python_minor == 11) ok = ok && o.precall != 0;
      if (ii.python_minor >= 12) ok = ok && o.end_for != 0 && o.end_send != 0 && o.cleanup_throw != 0;
      break;
    default:
      return std::unexpected(PyErr::make(
          PyExc_NotImplementedError, fmt::format("not implemented: Unsupported Python version 3.{}", ii.python_minor)));
  }
  if (!ok)
    return std::unexpected(internal_error(fmt::format("an opcode Python 3.{} needs is missing", ii.python_minor)));
  // The 3.10 opmap does have this name, so the loop above filled the slot; zeroing it marks the
  // opcode as absent.
  if (ii.python_minor == 10) ii.ops.pop_jump_if_false = 0;
  // Has to come after the opcode fields are filled, since it receives them. The result also
  // decides whether instrument_injections adds "__builtins__" to the names.
  if (set_builtin) ii.ops.made_function_probes = watch_probe_functions(ii.ops);
  return ii;
}

// Gives line entries by byte offset. With `positions` the packed 3.11+ table is decoded directly;
// otherwise the ranges come from `co_lines()`, which knows lines but no columns.
PyResult<std::vector<LineEntry>> decode_line_table(PyObject* code, bool positions) {
  if (positions) {
    // Read here rather than through `co_positions()`, which makes a tuple of
    // four numbers for every code unit.
    auto table = QUON_TRY(bytes_attr(code, CO_LINETABLE));
    auto first_obj = QUON_TRY(code_attr(code, CO_FIRSTLINENO));
    long long first = PyLong_AsLongLong(first_obj.get());
    if (first == -1 && PyErr_Occurred()) return fetch_err();
    auto decoded = decode_line_table_py311(first, bytes_view(table.get()));
    if (!decoded) return std::unexpected(internal_error(decoded.error().to_string()));
    return std::move(*decoded);
  }
  auto lines = QUON_TRY(call_method(code, "co_lines"));
  std::vector<LineEntry> out;
  QUON_TRY(for_each(lines.get(), [&](PyObject* item) -> PyResult<void> {
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 3)
      return std::unexpected(PyErr::make(PyExc_TypeError, "co_lines() item is not a 3-tuple"));
    auto start = QUON_TRY(to_u64(PyTuple_GetItem(item, 0)));
    auto end = QUON_TRY(to_u64(PyTuple_GetItem(item, 1)));
    LineEntry e{static_cast<uint32_t>(start), static_cast<uint32_t>(end), std::nullopt};
    PyObject* line = PyTuple_GetItem(item, 2);
    // Ranges without a source line are kept, with an empty line number: (4, 8, None) becomes an
    // entry from 4 to 8 with no line.
    if (line != Py_None) {
      long l = PyLong_AsLong(line);
      if (l == -1 && PyErr_Occurred()) return fetch_err();
      if (l >= 0) e.lineno = static_cast<uint32_t>(l);
    }
    out.push_back(e);
    return {};
  }));
  return out;
}

// Fills `facts` once; later calls with the same object return at once.
PyResult<void> read_code_facts(PyObject* code, CodeFacts& facts, int python_minor) {
  if (facts.co_code) return {};
  auto co_code = QUON_TRY(bytes_attr(code, CO_CODE));
  // From 3.12 on, one decoding supplies both the lines for the search and the positions for the
  // rewrite. Before that only the lines are read here, and 3.11 decodes its positions in
  // instrument_injections.
  if (python_minor >= 12) {
    auto positions = QUON_TRY(decode_line_table(code, true));
    facts.lines = lines_of_positions(positions);
    facts.positions = std::move(positions);
  } else {
    facts.lines = QUON_TRY(decode_line_table(code));
  }
  // `co_code` doubles as the mark that the facts are complete, so it is set last. Had it been set
  // before a failing table read, the next call would have accepted half-filled facts.
  facts.co_code = std::move(co_code);
  return {};
}

// Leaves what it read in `facts`, so the caller can pass them on to instrument_injections.
PyResult<std::vector<LineEntry>> inject_locations(const InjectImports& ii, PyObject* code, CodeFacts& facts,
                                                  std::string_view where) {
  QUON_TRY(read_code_facts(code, facts, ii.python_minor));
  return find_inject_locations(ii.ops, bytes_view(facts.co_code.get()), facts.lines, where);
}

PyResult<std::vector<LineEntry>> inject_locations(const InjectImports& ii, PyObject* code, std::string_view where) {
  CodeFacts facts;
  return inject_locations(ii, code, facts, where);
}

// Used when only nested code objects changed: everything but the constants stays as compiled, and
// no marker is added.
PyResult<PyRef> replace_consts(PyObject* code, const std::vector<PyRef>& consts) {
  auto py_tuple = QUON_TRY(make_py_tuple(consts));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return fetch_err();
  QUON_TRY(set_item(kwargs.get(), CO_CONSTS, py_tuple.get()));
  return call_replace(code, kwargs.get());
}

// `offsets` and `probes` run in parallel, probe i belonging at offset i. `consts` are the code's
// constants with nested code already replaced; their order must be kept, since existing
// instructions refer to them by index. New entries are therefore only appended.
PyResult<PyRef> instrument_injections(const InjectImports& ii, PyObject* code, const std::vector<uint32_t>& offsets,
                                      const std::vector<Probe*>& probes, std::vector<PyRef> consts, CodeFacts facts) {
  if (ii.python_minor < 10 || ii.python_minor > 12)
    return std::unexpected(
        PyErr::make(PyExc_NotImplementedError, "not implemented: Unsupported Python version for trampolines"));
  QUON_TRY(read_code_facts(code, facts, ii.python_minor));
  // The local reference keeps the bytes alive while rewrite_code reads them through a view.
  PyRef co_code = std::move(facts.co_code);
  // The places were found on the line table; the rewrite keeps every
  // instruction's position (columns too, 3.11 on), read from the table itself.
  std::vector<LineEntry> lines;
  if (facts.positions)
    lines = std::move(*facts.positions);
  else if (ii.python_minor > 10)
    lines = QUON_TRY(decode_line_table(code, true));
  else
    lines = std::move(facts.lines);
  // Stays empty on 3.10, where handlers are set up by instructions instead of a table.
  std::vector<ExceptionTableEntry> exceptions;
  if (ii.python_minor > 10) {
    auto table = QUON_TRY(bytes_attr(code, CO_EXCEPTIONTABLE));
    auto decoded = decode_exception_table(bytes_view(table.get()));
    if (!decoded) return std::unexpected(internal_error(decoded.error().to_string()));
    exceptions = std::move(*decoded);
  }
  auto first_line_obj = QUON_TRY(code_attr(code, CO_FIRSTLINENO));
  long long first_line = PyLong_AsLongLong(first_line_obj.get());
  if (first_line == -1 && PyErr_Occurred()) return fetch_err();
  auto stack_obj = QUON_TRY(code_attr(code, CO_STACKSIZE));
  auto stacksize = QUON_TRY(to_u64(stack_obj.get()));

  // "__builtins__" joins the names (once); after the compiled constants come
  // the probes' keys (with their flags), the callback's name, the code as
  // compiled (which the sequences also make their throwaway function of) and
  // the marker.
  auto names_obj = QUON_TRY(code_attr(code, CO_NAMES));
  if (!PyTuple_Check(names_obj.get())) return std::unexpected(PyErr::make(PyExc_TypeError, "co_names is not a tuple"));
  std::vector<PyRef> names;
  std::optional<uint32_t> builtins_name;
  for (Py_ssize_t i = 0; i < PyTuple_Size(names_obj.get()); ++i) {
    PyObject* n = PyTuple_GetItem(names_obj.get(), i);
    if (!builtins_name && PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(n, "__builtins__") == 0)
      builtins_name = static_cast<uint32_t>(i);
    names.push_back(PyRef::borrow(n));
  }
  // Appending keeps the indexes used by existing instructions valid: with three names the new one
  // gets index 3. The name is left out when the probes are called from made functions.
  if (!builtins_name && !ii.ops.made_function_probes) {
    auto attr = QUON_TRY(make_str("__builtins__"));
    builtins_name = static_cast<uint32_t>(names.size());
    names.push_back(std::move(attr));
  }
  // Suppose there are 5 constants and 2 probes with flags. The flags land at 5 and 7, the keys at
  // 6 and 8, the callback name at 9, the original code at 10 and the marker at 11.
  // consts_per_probe has to match what the loop pushes, here 2, or later probes would point at the
  // wrong constants.
  auto first_probe = static_cast<uint32_t>(consts.size());
  const uint32_t per_probe = consts_per_probe(ii.ops);
  for (const Probe* p : probes) {
    if (flag_probes(ii.ops)) consts.push_back(PyRef::borrow(probe_armed_flag()));
    PyObject* key = PyLong_FromUnsignedLongLong(probe_key(*p));
    if (key == nullptr) return fetch_err();
    consts.push_back(PyRef::steal(key));
  }
  ProbeRefs refs;
  // The 0 is only a filler for the case where no "__builtins__" name was found or added.
  refs.builtins_attr = builtins_name.value_or(0);
  refs.callback = static_cast<uint32_t>(consts.size());
  consts.push_back(ii.callback_name);
  refs.function_code = static_cast<uint32_t>(consts.size());
  // This reference also keeps the original code object alive for as long as the new one holds its
  // constants.
  consts.push_back(PyRef::borrow(code));
  // The constant indexes must be settled before this call, because they are passed in for the
  // inserted instructions to use.
  auto rewritten =
      rewrite_code(ii.ops, bytes_view(co_code.get()), std::move(lines), exceptions, offsets, refs, first_probe);
  if (!rewritten) return std::unexpected(internal_error(rewritten.error().to_string()));
  // The marker has to be the last constant, as instrument_code looks for it only there.
  auto marker = QUON_TRY(make_str(INSTRUMENTED_MARKER));
  consts.push_back(std::move(marker));

  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return fetch_err();
  std::string linetable = ii.python_minor < 11 ? encode_line_table_py39_310(first_line, rewritten->lines)
                                               : encode_line_table_py311(first_line, rewritten->lines);
  auto lt = QUON_TRY(make_bytes(linetable));
  QUON_TRY(set_item(kwargs.get(), CO_LINETABLE, lt.get()));
  // Reserves three slots beyond the compiled depth for what the inserted sequences push, so a
  // depth of 4 becomes 7.
  PyRef depth = PyRef::steal(PyLong_FromUnsignedLongLong(stacksize + 3));
  QUON_TRY(set_item(kwargs.get(), CO_STACKSIZE, depth.get()));
  if (ii.python_minor > 10) {
    auto et = QUON_TRY(make_bytes(encode_exception_table(rewritten->exceptions)));
    QUON_TRY(set_item(kwargs.get(), CO_EXCEPTIONTABLE, et.get()));
  }
  auto new_code_bytes = QUON_TRY(make_bytes(rewritten->code));
  QUON_TRY(set_item(kwargs.get(), CO_CODE, new_code_bytes.get()));
  auto py_tuple = QUON_TRY(make_py_tuple(consts));
  QUON_TRY(set_item(kwargs.get(), CO_CONSTS, py_tuple.get()));
  auto names_tuple = QUON_TRY(make_py_tuple(names));
  QUON_TRY(set_item(kwargs.get(), CO_NAMES, names_tuple.get()));

  watch_code_copies(ii.ops, code);
  auto made = QUON_TRY(call_replace(code, kwargs.get()));
  // On 3.12 a probe's state is its flag among the constants: the bytes are
  // not read.
  PyRef live_code, live_consts;
  // Arming works on values read back from the finished code object, not on the buffers it was
  // built from. Only one of the two references is filled; the other is passed as null.
  if (ii.python_minor < 12)
    live_code = QUON_TRY(bytes_attr(made.get(), CO_CODE));
  else
    live_consts = QUON_TRY(code_attr(made.get(), CO_CONSTS));
  for (size_t i = 0; i < probes.size(); ++i) {
    // First constant of probe i, following the layout above: with first_probe 5 and two constants
    // per probe, probe 1 starts at 7.
    const uint32_t first = first_probe + static_cast<uint32_t>(i) * per_probe;
    const uint32_t delta = rewritten->call_deltas[i];
    QUON_TRY(arm_probe(*probes[i], made.get(), live_code.get(), live_consts.get(), rewritten->probe_offsets[i], delta,
                       ii.python_minor, first));
  }
  return made;
}

// Returns the same object when nothing changed, so a caller can tell by comparing pointers. The
// nested code is settled before this level is rewritten, because the new constants tuple must
// already hold the replaced children.
PyResult<PyRef> instrument_code(const InjectImports& ii, PyObject* code, const InstrumentPlan& plan) {
  if (ii.python_minor < 10 || ii.python_minor > 12)
    return std::unexpected(
        PyErr::make(PyExc_NotImplementedError, "not implemented: Unsupported Python version for trampolines"));
  auto consts_obj = QUON_TRY(code_attr(code, CO_CONSTS));
  if (!PyTuple_Check(consts_obj.get()))
    return std::unexpected(PyErr::make(PyExc_TypeError, "co_consts is not a tuple"));
  // Instrumented once is enough: its probes are armed already.
  if (Py_ssize_t n = PyTuple_Size(consts_obj.get()); n >= 2) {
    // Code that went through instrument_injections gained at least the callback name, the original
    // code and the marker, so a tuple with fewer than two constants cannot carry it.
    PyObject* last = PyTuple_GetItem(consts_obj.get(), n - 1);
    if (PyUnicode_Check(last) && PyUnicode_CompareWithASCIIString(last, INSTRUMENTED_MARKER) == 0)
      return PyRef::borrow(code);
  }
  std::vector<PyRef> consts;
  bool changed = false;
  size_t k = 0;
  Py_ssize_t n = PyTuple_Size(consts_obj.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GetItem(consts_obj.get(), i);
    if (Py_TYPE(item) != Py_TYPE(code)) {
      consts.push_back(PyRef::borrow(item));
      continue;
    }
    // `k` counts only the nested code objects: for the constants (None, A, "x", B) the plan is
    // asked for child 0 with A and child 1 with B.
    auto child = QUON_TRY(plan.child(k++, item));
    changed = changed || child.get() != item;
    consts.push_back(std::move(child));
  }
  CodeFacts facts;
  auto locations = QUON_TRY(plan.locations(code, facts));
  // Without places here, a new object is made only if some child was replaced.
  if (locations.empty()) return changed ? replace_consts(code, consts) : PyRef::borrow(code);
  std::vector<uint32_t> offsets;
  std::vector<Probe*> probes;
  for (size_t i = 0; i < locations.size(); ++i) {
    // Probes are requested in the order of the locations, which keeps `probes` and `offsets`
    // aligned for the rewrite.
    auto probe = QUON_TRY(plan.make_probe(i, locations[i]));
    probes.push_back(probe);
    offsets.push_back(locations[i].start);
  }
  return instrument_injections(ii, code, offsets, probes, std::move(consts), std::move(facts));
}

// Places a single entry probe at the first location found. Unlike instrument_code, it does not
// descend: nested code objects are carried over among the constants unchanged.
PyResult<PyRef> instrument_ctor(const InjectImports& ii, ProbeState& state, PyObject* code, core::CodeUnit* unit,
                                uint8_t extra_flags) {
  CodeFacts facts;
  auto locations = QUON_TRY(inject_locations(ii, code, facts, "ctor"));
  // Finding no place is not an error: the code is returned as it came, and no probe is created for
  // the unit.
  if (locations.empty()) {
    QUON_LOG_WARN(INJECT_LOG_TARGET, "No injection locations found for ctor at {}", unit->start.value);
    return PyRef::borrow(code);
  }
  auto consts_obj = QUON_TRY(code_attr(code, CO_CONSTS));
  std::vector<PyRef> consts;
  for (Py_ssize_t i = 0; i < PyTuple_Size(consts_obj.get()); ++i)
    consts.push_back(PyRef::borrow(PyTuple_GetItem(consts_obj.get(), i)));
  Probe& probe = probe_new(state, unit, unit->start.value, PROBE_ENTRY | PROBE_CTOR | extra_flags);
  return instrument_injections(ii, code, {locations.front().start}, {&probe}, std::move(consts), std::move(facts));
}

namespace {

// Appends one line for this code object and then recurses, so a parent comes before its children.
// Labels extend the parent's: the second code object inside "0.0" is "0.0.1".
PyResult<void> walk_tree(PyObject* code, const std::string& label, std::string& out) {
  auto file = QUON_TRY(get_attr(code, "co_filename"));
  auto file_text = QUON_TRY(str_of(file.get()));
  auto first_obj = QUON_TRY(get_attr(code, "co_firstlineno"));
  long first = PyLong_AsLong(first_obj.get());
  long lo_line = -1, lo_col = 0, hi_line = -1, hi_col = 0;
  // Without `co_positions` only lines are known, and the columns are printed as 0.
  bool has_positions = PyObject_HasAttrString(code, "co_positions");
  auto items = QUON_TRY(call_method(code, has_positions ? "co_positions" : "co_lines"));
  auto r = for_each(items.get(), [&](PyObject* t) -> PyResult<void> {
    auto num = [&](Py_ssize_t i) -> long {
      PyObject* v = PyTuple_GetItem(t, i);
      return v == nullptr || v == Py_None ? -1 : PyLong_AsLong(v);
    };
    // The two iterators order their tuples differently: (line, end line, column, end column)
    // against (start offset, end offset, line).
    long line = has_positions ? num(0) : num(2);
    long end_line = has_positions ? num(1) : line;
    long col = has_positions ? num(2) : -1;
    long end_col = has_positions ? num(3) : -1;
    if (line > 0 && (lo_line < 0 || line < lo_line || (line == lo_line && col >= 0 && col < lo_col))) {
      lo_line = line;
      lo_col = col < 0 ? 0 : col;
    }
    // The end is the largest pair by the same ordering: (5, 10) followed by (5, 20) gives (5, 20).
    if (end_line > 0 && (end_line > hi_line || (end_line == hi_line && end_col > hi_col))) {
      hi_line = end_line;
      hi_col = end_col < 0 ? 0 : end_col;
    }
    return {};
  });
  PyErr_Clear();
  if (!r) return r;
  // Code without any usable line is shown at its first line number, with columns 0.
  if (lo_line < 0) lo_line = first;
  if (hi_line < 0) hi_line = first;
  out += fmt::format("{} CodeObject: File \"{}\", line {}, col {} until line {}, col {}\n", label, file_text, lo_line,
                     lo_col, hi_line, hi_col);
  auto consts = QUON_TRY(get_attr(code, "co_consts"));
  size_t k = 0;
  for (Py_ssize_t i = 0; i < PyTuple_Size(consts.get()); ++i) {
    PyObject* item = PyTuple_GetItem(consts.get(), i);
    if (Py_TYPE(item) != Py_TYPE(code)) continue;
    QUON_TRY(walk_tree(item, fmt::format("{}.{}", label, k++), out));
  }
  return {};
}

}  // namespace

// The root gets the label "0". If any code object in the tree fails to read, the error is returned
// and the text gathered so far is dropped.
PyResult<std::string> dump_code_tree(PyObject* code) {
  std::string out;
  QUON_TRY(walk_tree(code, "0", out));
  return out;
}

}  // namespace quon::o3
