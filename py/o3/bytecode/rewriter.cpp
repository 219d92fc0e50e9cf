#include "bytecode/rewriter.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "infra/log.hpp"

namespace quon::o3 {

namespace {

constexpr std::string_view BYTECODE_REWRITER_LOG_TARGET = "quon_o3::instrument";

uint8_t byte_at(std::string_view code, size_t i) { return static_cast<uint8_t>(code[i]); }

uint32_t prefixes_for(uint32_t arg) {
  if (arg < 0x100) return 0;
  if (arg < 0x10000) return 1;
  if (arg < 0x1000000) return 2;
  return 3;
}

infra::Error internal(std::string message) { return infra::Error::other(std::move(message)); }

// One instruction of the code being rewritten: an EXTENDED_ARG chain with the
// instruction it prefixes, or one inline cache unit.
struct LogicalInstr {
  uint32_t orig_offset = 0;
  uint32_t offset = 0;
  uint32_t arg = 0;
  uint32_t prefixes = 0;
  uint8_t opcode = 0;
  uint8_t jump_kind = NOT_A_JUMP;
  uint8_t cache_entries = 0;
  bool is_cache = false;
  int target = -1;
  int injection = -1;
  uint32_t injection_offset = 0;
};

struct Parsed {
  std::vector<LogicalInstr> instrs;
  // Code unit index -> instruction index; -1 inside an EXTENDED_ARG chain.
  std::vector<int> unit_to_instr;
};

// The parses of this thread, in arrays kept from one call to the next: an
// import instruments every code object of the module, and the arrays of a
// large body, freed each time, gave their pages back to the system, so that
// every parse faulted them in afresh. The probes' places and the rewrite
// read the same code one after the other: the second parse of the same bytes
// (with the same opcodes) is the first one's, as long as nothing changed it.
struct ParseCache {
  Parsed parsed;
  std::string code;
  Opcodes ops;
  bool pristine = false;
};

ParseCache& parse_cache() {
  thread_local ParseCache cache;
  return cache;
}

void parse_into(Parsed& p, const Opcodes& ops, std::string_view code) {
  const size_t units = code.size() / 2;
  const bool caches = ops.python_minor > 10;
  p.unit_to_instr.assign(units, -1);
  // At most one instruction per code unit: written in place, then cut to
  // the count.
  p.instrs.resize(units);
  size_t n = 0;
  size_t u = 0;
  while (u < units) {
    LogicalInstr& in = p.instrs[n];
    in = LogicalInstr{};
    in.orig_offset = static_cast<uint32_t>(2 * u);
    p.unit_to_instr[u] = static_cast<int>(n);
    ++n;
    uint8_t op = byte_at(code, 2 * u);
    uint64_t arg = byte_at(code, 2 * u + 1);
    while (op == ops.extended_arg && u + 1 < units) {
      ++u;
      ++in.prefixes;
      op = byte_at(code, 2 * u);
      arg = (arg << 8) | byte_at(code, 2 * u + 1);
    }
    ++u;
    in.opcode = op;
    in.arg = static_cast<uint32_t>(arg);
    in.offset = in.orig_offset;
    in.jump_kind = ops.jump_kind[op];
    in.cache_entries = ops.cache_entries[op];
    if (caches) {
      for (uint32_t c = 0; c < in.cache_entries && u < units; ++c, ++u) {
        LogicalInstr& cache = p.instrs[n];
        cache = LogicalInstr{};
        cache.orig_offset = cache.offset = static_cast<uint32_t>(2 * u);
        cache.opcode = byte_at(code, 2 * u);
        cache.arg = byte_at(code, 2 * u + 1);
        cache.is_cache = true;
        p.unit_to_instr[u] = static_cast<int>(n);
        ++n;
      }
    }
  }
  p.instrs.resize(n);
}

// The parse of `code`, to read. Holds until the next parse on the thread.
const Parsed& parse(const Opcodes& ops, std::string_view code) {
  ParseCache& c = parse_cache();
  if (c.pristine && c.ops == ops && std::string_view(c.code) == code) return c.parsed;
  c.pristine = false;
  parse_into(c.parsed, ops, code);
  c.code.assign(code);
  c.ops = ops;
  c.pristine = true;
  return c.parsed;
}

// The parse of `code`, for the caller to change: a later parse of the same
// bytes starts afresh.
Parsed& parse_to_change(const Opcodes& ops, std::string_view code) {
  (void)parse(ops, code);
  ParseCache& c = parse_cache();
  c.pristine = false;
  return c.parsed;
}

// Code units between an instruction's start and the base of its relative jump.
uint32_t jump_base_units(const Opcodes& ops, const LogicalInstr& in, uint32_t prefixes) {
  uint32_t caches = ops.python_minor >= 12 ? in.cache_entries : 0;
  return 1 + prefixes + caches;
}

std::optional<int64_t> jump_target(const Opcodes& ops, const LogicalInstr& in) {
  int64_t base = in.orig_offset + 2 * static_cast<int64_t>(jump_base_units(ops, in, in.prefixes));
  switch (in.jump_kind) {
    case JUMP_REL_FORWARD: return base + 2 * static_cast<int64_t>(in.arg);
    case JUMP_REL_BACKWARD: return base - 2 * static_cast<int64_t>(in.arg);
    case JUMP_ABSOLUTE: return 2 * static_cast<int64_t>(in.arg);
    default: return std::nullopt;
  }
}

// Moves entry bounds that fall inside an EXTENDED_ARG chain down to its start.
void normalize_line_table(const Parsed& p, std::vector<LineEntry>& lines) {
  if (p.instrs.empty()) return;
  uint32_t last_start = p.instrs.back().orig_offset;
  auto aligned = [&](uint32_t v) { return v >= last_start || (v % 2 == 0 && p.unit_to_instr[v / 2] >= 0); };
  // The compiler's tables have every bound on an instruction: nothing to fix.
  if (std::all_of(lines.begin(), lines.end(), [&](const LineEntry& e) { return aligned(e.start) && aligned(e.end); }))
    return;
  auto fix = [&](uint32_t LineEntry::* field, std::string_view which) {
    std::vector<size_t> order(lines.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lines[a].*field < lines[b].*field; });
    for (size_t k = 0; k < order.size(); ++k) {
      LineEntry& e = lines[order[k]];
      uint32_t v = e.*field;
      if (v >= last_start) continue;
      size_t u = v / 2;
      if (v % 2 == 0 && p.unit_to_instr[u] >= 0) continue;
      while (u > 0 && (p.unit_to_instr[u] < 0 || 2 * u > v)) --u;
      auto fixed = static_cast<uint32_t>(2 * u);
      QUON_LOG_DEBUG(BYTECODE_REWRITER_LOG_TARGET,
                     "Malformed line table: {} offset not aligned at entry #{} line {}, fixing {} -> {}", which, k,
                     e.lineno.value_or(0), v, fixed);
      e.*field = fixed;
    }
  };
  fix(&LineEntry::start, "start");
  fix(&LineEntry::end, "end");
}

}  // namespace

void inject_instr(std::string& out, const Opcodes& ops, uint8_t opcode, uint32_t arg, uint32_t caches) {
  for (uint32_t k = prefixes_for(arg); k > 0; --k) {
    out.push_back(static_cast<char>(ops.extended_arg));
    out.push_back(static_cast<char>((arg >> (8 * k)) & 0xff));
  }
  out.push_back(static_cast<char>(opcode));
  out.push_back(static_cast<char>(arg & 0xff));
  if (caches != 0 && ops.python_minor > 10) {
    for (uint32_t c = 0; c < caches; ++c) {
      out.push_back(static_cast<char>(ops.cache));
      out.push_back(0);
    }
  }
}

namespace {

void plain_instr(std::string& out, uint8_t opcode, uint8_t arg = 0) {
  out.push_back(static_cast<char>(opcode));
  out.push_back(static_cast<char>(arg));
}

// Points the relative forward jump at byte `at` of `s` (one byte of argument)
// at byte `target`.
void jump_forward_to(std::string& s, const Opcodes& ops, size_t at, size_t target) {
  const auto op = static_cast<uint8_t>(s[at]);
  const size_t caches = ops.python_minor > 10 ? ops.cache_entries[op] : 0;
  s[at + 1] = static_cast<char>((target - (at + 2 + 2 * caches)) / 2);
}

// The whole sequence, appended to `s`; returns the offset of its call
// instruction from the sequence's start.
size_t build_sequence(std::string& s, const Opcodes& ops, const ProbeRefs& refs, uint32_t p) {
  const uint32_t key = flag_probes(ops) ? p + 1 : p;
  const size_t start = s.size();
  size_t guard = 0;
  if (flag_probes(ops)) {
    inject_instr(s, ops, ops.load_const, p, 0);
    guard = s.size();
    plain_instr(s, ops.pop_jump_if_false);
  } else {
    plain_instr(s, ops.nop);
  }
  if (flag_probes(ops) && ops.made_function_probes) {
    inject_instr(s, ops, ops.load_const, refs.function_code, 0);
    const size_t made = s.size();
    plain_instr(s, ops.make_function);
    plain_instr(s, ops.pop_top);
    jump_forward_to(s, ops, guard, s.size());
    return made - start;
  }
  // The builtins the frame would use: those of a function made in it.
  inject_instr(s, ops, ops.load_const, refs.function_code, 0);
  if (ops.python_minor == 10) inject_instr(s, ops, ops.load_const, refs.callback, 0);  // its qualified name
  plain_instr(s, ops.make_function);
  const uint32_t attr = ops.python_minor >= 12 ? refs.builtins_attr << 1 : refs.builtins_attr;
  inject_instr(s, ops, ops.load_attr, attr, ops.cache_entries[ops.load_attr]);
  size_t branch = 0;
  size_t call = 0;
  if (ops.python_minor == 10) {
    // [b] -> [b, name in b] -> [b, (name,) * found] -> FOR_ITER over it.
    plain_instr(s, ops.dup_top);
    inject_instr(s, ops, ops.load_const, refs.callback, 0);
    plain_instr(s, ops.rot_two);
    plain_instr(s, ops.contains_op);
    inject_instr(s, ops, ops.load_const, refs.callback, 0);
    plain_instr(s, ops.build_tuple, 1);
    plain_instr(s, ops.binary_multiply);
    plain_instr(s, ops.get_iter);
    branch = s.size();
    plain_instr(s, ops.for_iter);
    // [b, iterator, name] -> [b, name] -> [callback]
    plain_instr(s, ops.rot_two);
    plain_instr(s, ops.pop_top);
    plain_instr(s, ops.binary_subscr);
    inject_instr(s, ops, ops.load_const, key, 0);
    call = s.size();
    plain_instr(s, ops.call_function, 1);
  } else {
    // [b] -> [b, name, b] -> [b, found] -> [b]
    inject_instr(s, ops, ops.load_const, refs.callback, 0);
    plain_instr(s, ops.copy, 2);
    plain_instr(s, ops.contains_op);
    branch = s.size();
    plain_instr(s, ops.pop_jump_if_false);
    // [b, name] -> [callback] -> [NULL, callback, key]
    inject_instr(s, ops, ops.load_const, refs.callback, 0);
    inject_instr(s, ops, ops.binary_subscr, 0, ops.cache_entries[ops.binary_subscr]);
    plain_instr(s, ops.push_null);
    plain_instr(s, ops.swap, 2);
    inject_instr(s, ops, ops.load_const, key, 0);
    if (ops.python_minor == 11) inject_instr(s, ops, ops.precall, 1, ops.cache_entries[ops.precall]);
    call = s.size();
    inject_instr(s, ops, ops.call, 1, ops.cache_entries[ops.call]);
  }
  // Both ways end here with one item: the builtins, or the call's result.
  const size_t drop = s.size();
  plain_instr(s, ops.pop_top);
  jump_forward_to(s, ops, branch, drop);
  if (flag_probes(ops)) {
    jump_forward_to(s, ops, guard, s.size());
  } else {
    s[start + 1] = static_cast<char>((s.size() - start) / 2 - 1);
  }
  return call - start;
}

}  // namespace

uint32_t probe_call_delta(const Opcodes& ops, const ProbeRefs& refs, uint32_t p) {
  std::string s;
  return static_cast<uint32_t>(build_sequence(s, ops, refs, p));
}

std::string probe_sequence(const Opcodes& ops, const ProbeRefs& refs, uint32_t p) {
  std::string s;
  build_sequence(s, ops, refs, p);
  return s;
}

std::vector<LineEntry> find_inject_locations(const Opcodes& ops, std::string_view code,
                                             const std::vector<LineEntry>& lines, std::string_view where) {
  std::vector<LineEntry> out;
  const Parsed& p = parse(ops, code);
  // On 3.11+ the instructions up to the first RESUME are the frame prologue
  // (cells, free variables, RETURN_GENERATOR): nothing may run in between.
  uint32_t prologue_end = 0;
  if (ops.python_minor > 10 && ops.resume != 0) {
    for (const LogicalInstr& in : p.instrs)
      if (!in.is_cache && in.opcode == ops.resume) {
        prologue_end = in.orig_offset + 2;
        break;
      }
  }
  // The lines given a probe so far: a module body may span thousands.
  std::unordered_set<uint32_t> seen;
  seen.reserve(lines.size());
  std::optional<uint32_t> last;
  auto instr_at = [&](uint32_t off) -> const LogicalInstr* {
    if (off % 2 != 0 || off / 2 >= p.unit_to_instr.size()) return nullptr;
    int i = p.unit_to_instr[off / 2];
    return i < 0 ? nullptr : &p.instrs[i];
  };
  for (const LineEntry& e : lines) {
    if (!e.lineno || *e.lineno == 0) continue;
    uint32_t line = *e.lineno;
    if (seen.contains(line)) continue;
    uint32_t off = e.start;
    if (off >= code.size()) {
      QUON_LOG_ERROR(BYTECODE_REWRITER_LOG_TARGET, "Invalid line offset {} in line table entry for {}", off, line);
      continue;
    }
    uint8_t op = byte_at(code, off & ~1u);
    if ((ops.end_for != 0 && op == ops.end_for) || (ops.end_send != 0 && op == ops.end_send)) continue;
    if (ops.cleanup_throw != 0 && op == ops.cleanup_throw)
      QUON_LOG_WARN(BYTECODE_REWRITER_LOG_TARGET, "CLEANUP_THROW starts a line! file={}:{}", where, line);
    if (ops.python_minor > 10 && (op == ops.resume || op == ops.return_generator)) continue;
    if (off < prologue_end) continue;
    seen.insert(line);
    while (off >= 2 && off < code.size() && byte_at(code, off - 2) == ops.extended_arg) off += 2;
    const LogicalInstr* in = instr_at(off);
    if (off >= code.size() || in == nullptr || in->is_cache) {
      QUON_LOG_ERROR(BYTECODE_REWRITER_LOG_TARGET, "Invalid line offset {} in line table entry for {}", e.start, line);
      continue;
    }
    // KW_NAMES hands its names to the next call: a probe call in between
    // would consume them.
    int idx = p.unit_to_instr[off / 2];
    if (ops.kw_names != 0 && idx > 0 && p.instrs[idx - 1].opcode == ops.kw_names && !p.instrs[idx - 1].is_cache)
      continue;
    if (last && *last == off) continue;
    out.push_back({off, off, line});
    last = off;
  }
  return out;
}

infra::Result<Rewrite> rewrite_code(const Opcodes& ops, std::string_view code, std::vector<LineEntry> lines,
                                    const std::vector<ExceptionTableEntry>& exceptions,
                                    const std::vector<uint32_t>& inject_at, const ProbeRefs& refs,
                                    uint32_t first_probe_const) {
  Parsed& p = parse_to_change(ops, code);
  auto& instrs = p.instrs;
  auto code_len = static_cast<uint32_t>(code.size());

  // Jump targets.
  for (LogicalInstr& in : instrs) {
    if (in.is_cache || in.jump_kind == NOT_A_JUMP) continue;
    auto target = jump_target(ops, in);
    if (!target) continue;
    int64_t t = *target;
    if (t < 0 || t >= code_len)
      return std::unexpected(internal(fmt::format("Jump target offset {} is out of bounds, cannot resolve jump", t)));
    int idx = p.unit_to_instr[t / 2];
    if (t % 2 != 0 || idx < 0)
      return std::unexpected(internal(fmt::format(
          "Jump target offset {} is in the middle of an instruction at {}, cannot resolve jump", t, in.orig_offset)));
    in.target = idx;
  }

  normalize_line_table(p, lines);

  // Sequences, one after the other in one buffer (a module has thousands of
  // probes), then their places.
  std::string seq_bytes;
  std::vector<uint32_t> seq_start;
  std::vector<uint32_t> call_deltas;
  seq_start.reserve(inject_at.size() + 1);
  call_deltas.reserve(inject_at.size());
  for (size_t i = 0; i < inject_at.size(); ++i) {
    seq_start.push_back(static_cast<uint32_t>(seq_bytes.size()));
    call_deltas.push_back(static_cast<uint32_t>(
        build_sequence(seq_bytes, ops, refs, first_probe_const + static_cast<uint32_t>(i) * consts_per_probe(ops))));
  }
  seq_start.push_back(static_cast<uint32_t>(seq_bytes.size()));
  auto seq = [&](int i) { return std::string_view(seq_bytes).substr(seq_start[i], seq_start[i + 1] - seq_start[i]); };
  for (size_t i = 0; i < inject_at.size(); ++i) {
    uint32_t off = inject_at[i];
    int idx = off % 2 == 0 && off / 2 < p.unit_to_instr.size() ? p.unit_to_instr[off / 2] : -1;
    if (idx < 0 || instrs[idx].is_cache)
      return std::unexpected(
          internal(fmt::format("Injection offset {} is beyond instruction offset {} after shift, cannot inject", off,
                               idx < 0 ? off : instrs[idx].orig_offset)));
    if (instrs[idx].injection >= 0) return std::unexpected(internal(fmt::format("Two injections at offset {}", off)));
    instrs[idx].injection = static_cast<int>(i);
  }

  // Lay out and fix jump arguments until no prefix count changes. Prefixes only
  // grow, so the rounds end.
  int round = 0;
  for (;; ++round) {
    if (round >= 1000) return std::unexpected(internal("Exceeded maximum iterations to fix jump offsets"));
    uint32_t pos = 0;
    for (LogicalInstr& in : instrs) {
      if (in.injection >= 0) {
        in.injection_offset = pos;
        pos += static_cast<uint32_t>(seq(in.injection).size());
      }
      in.offset = pos;
      pos += 2 * (1 + in.prefixes);
    }
    bool changed = false;
    for (LogicalInstr& in : instrs) {
      if (in.target < 0) continue;
      const LogicalInstr& t = instrs[in.target];
      int64_t tpos = t.injection >= 0 ? t.injection_offset : t.offset;
      int64_t base = in.offset + 2 * static_cast<int64_t>(jump_base_units(ops, in, in.prefixes));
      int64_t arg = in.jump_kind == JUMP_REL_FORWARD    ? (tpos - base) / 2
                    : in.jump_kind == JUMP_REL_BACKWARD ? (base - tpos) / 2
                                                        : tpos / 2;
      if (arg < 0 || arg > 0xffffffffLL)
        return std::unexpected(internal(fmt::format("Jump at {} cannot reach offset {}", in.orig_offset, tpos)));
      in.arg = static_cast<uint32_t>(arg);
      uint32_t need = prefixes_for(in.arg);
      if (need > in.prefixes) {
        QUON_LOG_TRACE(BYTECODE_REWRITER_LOG_TARGET, "shifting offsets by {} at instruction @{}, round {}",
                       need - in.prefixes, in.orig_offset, round);
        in.prefixes = need;
        changed = true;
      }
    }
    if (!changed) break;
  }
  if (round > 10)
    QUON_LOG_WARN(BYTECODE_REWRITER_LOG_TARGET, "More than 10 iterations ({}) to fix jump offsets", round);

  // Written in place into the laid-out length, one cursor through it.
  Rewrite r;
  r.code.resize(instrs.empty() ? 0 : instrs.back().offset + 2 * (1 + instrs.back().prefixes));
  size_t at = 0;
  for (const LogicalInstr& in : instrs) {
    if (in.injection >= 0) {
      const std::string_view s = seq(in.injection);
      if (at != in.injection_offset || at + s.size() > r.code.size())
        return std::unexpected(internal(fmt::format("injection at {} emitted at {}", in.injection_offset, at)));
      r.code.replace(at, s.size(), s);
      at += s.size();
    }
    if (at != in.offset || at + 2 * (1 + in.prefixes) > r.code.size())
      return std::unexpected(internal(fmt::format("instruction at {} emitted at {}", in.offset, at)));
    for (uint32_t k = in.prefixes; k > 0; --k) {
      r.code[at++] = static_cast<char>(ops.extended_arg);
      r.code[at++] = static_cast<char>(k > 3 ? 0 : (in.arg >> (8 * k)) & 0xff);
    }
    r.code[at++] = static_cast<char>(in.opcode);
    r.code[at++] = static_cast<char>(in.arg & 0xff);
  }
  if (at != r.code.size())
    return std::unexpected(internal(fmt::format("code of {} bytes emitted as {}", r.code.size(), at)));
  auto new_len = static_cast<uint32_t>(r.code.size());
  r.call_deltas = std::move(call_deltas);
  r.probe_offsets.assign(inject_at.size(), 0);
  for (const LogicalInstr& in : instrs)
    if (in.injection >= 0) r.probe_offsets[in.injection] = in.injection_offset;

  // Offset maps of the old instruction starts (caches included) and of the
  // code's end: (instruction itself, its probe or itself). Indexed by code
  // unit; an offset no instruction starts at maps to nothing.
  struct NewOffsets {
    uint32_t own = 0, probe = 0;
    bool known = false;
  };
  std::vector<NewOffsets> where(p.unit_to_instr.size());
  for (const LogicalInstr& in : instrs)
    where[in.orig_offset / 2] = {in.offset, in.injection >= 0 ? in.injection_offset : in.offset, true};
  auto show = [](std::optional<uint32_t> v) { return v ? fmt::format("{}", *v) : std::string("None"); };
  auto lookup = [&](uint32_t off, bool own) -> std::optional<uint32_t> {
    if (off == code_len) return new_len;
    if (off % 2 != 0 || off / 2 >= where.size() || !where[off / 2].known) return std::nullopt;
    return own ? where[off / 2].own : where[off / 2].probe;
  };

  for (LineEntry e : lines) {
    auto s = lookup(e.start, false), t = lookup(e.end, false);
    if (s && t) {
      e.start = *s;
      e.end = *t;
    } else {
      QUON_LOG_ERROR(BYTECODE_REWRITER_LOG_TARGET,
                     "Could not map line table entry ({}, {}, {}) to new offsets, got {}->{}, {}->{}", e.start, e.end,
                     show(e.lineno), e.start, show(s), e.end, show(t));
    }
    r.lines.push_back(e);
  }
  if (ops.python_minor > 10) {
    for (ExceptionTableEntry e : exceptions) {
      auto s = lookup(e.start, true), t = lookup(e.end, false), h = lookup(e.target, true);
      if (s && t && h) {
        e = {*s, *t, *h, e.other};
      } else {
        QUON_LOG_ERROR(
            BYTECODE_REWRITER_LOG_TARGET,
            "Could not map exception table entry ({}, {}, {}, {}) to new offsets, got {}->{}, {}->{}, {}->{}", e.start,
            e.end, e.target, e.other, e.start, show(s), e.end, show(t), e.target, show(h));
      }
      r.exceptions.push_back(e);
    }
  }
  return r;
}

}  // namespace quon::o3
