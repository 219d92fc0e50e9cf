/*
 * Keeps the live graph and its lookup tables, and records coverage spans as they start and finish.
 * Modules are stored by one call and indexed by others, so a module is found by path only after
 * add_by_path and by name or hash only after add_module. Once enable_delta has run, new records
 * are also queued in `delta` for the next report, and "test" spans are then kept there instead of
 * in the graph. A span takes one of two ways: start_coverage_span puts it under its key at once
 * and record_finished_frame fills in its time, while a provisional span stays outside the graph
 * until finish_provisional_span places or merges it.
 */
#include "live/live_session.hpp"

#include "infra/pty_logger.hpp"

#include <charconv>
#include <cstdlib>
#include <random>

#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "tracer/console_logger.hpp"
#include "tracer/otel_env.hpp"
#include "tracer/trace_context.hpp"

namespace quon::live {

// ---- ModuleRef

core::ModuleCore* ModuleRef::core() const {
  // A reference holds either a file or a binary module, so when it is no file the binary pointer
  // is used without a check.
  if (const FileModule* f = as_file()) return f->core->inner;
  return as_binary()->core;
}

void ModuleRef::bind_parent(ModuleRef child, infra::StableAlloc& arena, ModuleRef parent) {
  const std::string_view leaf = child.core()->leaf_name();
  if (BinaryModule* b = parent.as_binary()) {
    // The name is interned so that the table's key does not depend on the child's record. For a
    // file parent the arena is handed to bind_sym instead.
    const std::string_view name = arena.intern_str(leaf);
    b->members.insert_check(name, SymbolBinding::module(child));
    return;
  }
  parent.as_file()->scope.bind_sym(arena, false, leaf, SymbolBinding::module(child), 0);
}

std::optional<SymbolBinding> ModuleRef::resolve_sym(std::string_view name) const {
  if (const BinaryModule* b = as_binary()) {
    if (const SymbolBinding* found = b->members.get(name)) return *found;
    return std::nullopt;
  }
  Symbol* const* found = as_file()->scope.defs.get(name);
  if (found == nullptr) return std::nullopt;
  const auto tag = (*found)->binding.tag();
  // A value or named binding is returned as an alias of the parent's symbol, so the importer
  // refers to that symbol. Other bindings, such as modules, are returned as they are.
  if (tag == SymbolBinding::Tag::Value || tag == SymbolBinding::Tag::Named) return SymbolBinding::alias(*found);
  return (*found)->binding;
}

// ---- Session

size_t RootedPathHash::operator()(const env::RootedPathBuf& p) const {
  // The root is hashed by address, so equal paths must hold the same root object to give the same
  // hash.
  return std::hash<const void*>{}(p.root.get()) * 31 + std::hash<std::string_view>{}(p.rel_path.native());
}

namespace {

// "1.5s", "250ms", "12µs", "40ns": a duration as the logs show it.
std::string duration_text(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  auto scaled = [](int64_t v, int64_t unit, std::string_view suffix) {
    std::string s = fmt::format("{}", v / unit);
    if (const int64_t frac = v % unit; frac != 0) {
      // The fraction is padded to the width of the unit before its trailing zeros are cut.
      // 1050000000 ns leaves 50000000, which is padded to 050000000 and gives "1.05s"; without the
      // padding it would read "1.5s".
      std::string f = fmt::format("{:0{}}", frac, unit == 1000000000 ? 9 : unit == 1000000 ? 6 : 3);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s + std::string(suffix);
  };
  if (ns >= 1000000000) return scaled(ns, 1000000000, "s");
  if (ns >= 1000000) return scaled(ns, 1000000, "ms");
  if (ns >= 1000) return scaled(ns, 1000, "µs");
  // Negative durations fail every test above and end up here too.
  return fmt::format("{}ns", ns);
}

// start_coverage_span rejects a fixture whose code is outside 16 to 20, while get_span just leaves
// the span's scope as it was.
bool is_fixture_scope_code(uint8_t scope) { return scope >= 16 && scope <= 20; }

constexpr uint8_t FUNCTION_FIXTURE_SCOPE = 16;

// Only ever sets the mark. A span that was covered before stays so even when its collector is
// empty.
void mark_has_deps(core::CoverageSpan& s) {
  if (s.collector.has_dependencies()) s.collector.covered = true;
}

}  // namespace

// `graph` gets a copy of the arena handle because `arena` takes it by move. The tables built on
// *arena need that member to be initialized before them, so the order of the declarations matters.
Session::Session(infra::StableAllocHandle arena_handle, SessionContext ctx,
                 std::vector<core::ImportDir> root_import_path)
    : parallel(std::move(ctx.parallel)),
      graph(arena_handle, std::move(ctx.job)),
      arena(std::move(arena_handle)),
      modules_by_name(*arena),
      symbols(*arena),
      binary_modules(*arena),
      root_env(nullptr),
      quiet_item_log(ctx.quiet_item_log),
      module_load_subspans(ctx.module_load_subspans),
      config(std::move(ctx.config)),
      stop_tracer_threads_(std::move(ctx.stop_tracer_threads)) {
  core::ModuleEnv* env = graph.records.make<core::ModuleEnv>(*arena);
  for (auto& dir : root_import_path) env->import_path.push(graph.records.make<core::ImportDir>(std::move(dir)));
  graph.module_envs.push(env);
  // Entered by hash so that a baseline environment with the same directories resolves to the root
  // environment.
  envs_by_hash.borrow_mut()->emplace(env->hash(), env);
  root_env = env;
}

Session::~Session() = default;

void Session::close(tracer::SpanResult result) {
  // The trace context is closed while the tracer threads still run, and they are stopped after it.
  // The qualified name calls the base version and not this method again.
  tracer::TraceContext::close(result);
  if (stop_tracer_threads_) stop_tracer_threads_();
}

void Session::enable_delta() {
  // A second call keeps the delta that has been collected so far.
  if (!delta) delta.emplace();
}

core::ModuleEnv* Session::add_module_env(core::ModuleEnv env) {
  core::ModuleEnv* p = graph.records.make<core::ModuleEnv>(std::move(env));
  graph.module_envs.push(p);
  // The delta holds the same pointer as the graph, so a later change to the record shows in both.
  if (delta) delta->module_envs.push_back(p);
  return p;
}

core::FileModuleCore* Session::add_file_module(core::FileModuleCore module) {
  core::FileModuleCore* p = graph.records.make<core::FileModuleCore>(std::move(module));
  graph.modules.push(p);
  if (delta) delta->modules.push_back(p);
  return p;
}

core::ModuleCore* Session::add_ext_module(core::ModuleCore module) {
  core::ModuleCore* p = graph.records.make<core::ModuleCore>(std::move(module));
  graph.bin_modules.push(p);
  if (delta) delta->bin_modules.push_back(p);
  return p;
}

// Takes a record that already exists, such as one from add_ext_module, and adds nothing to the
// graph or the delta itself.
BinaryModule* Session::add_binary_module(core::ModuleCore* core) { return binary_modules.emplace(*arena, core); }

FileModule* Session::keep_file_module(std::unique_ptr<FileModule> module) {
  // The vector holds pointers, so the returned address stays valid when the vector grows.
  file_modules_.push_back(std::move(module));
  return file_modules_.back().get();
}

void Session::add_module(ModuleRef module) {
  core::ModuleCore* rec = module.core();
  modules_by_name.insert_check(rec->name, module);
  // Only file modules are indexed by hash, since registry elements are looked up through them. A
  // module with a hash already present replaces the earlier one.
  if (FileModule* f = module.as_file()) (*modules_by_hash.borrow_mut())[rec->hash] = f;
}

infra::Result<void> Session::add_by_path(ModuleRef module) {
  core::ModuleCore* rec = module.core();
  env::RootedPathBuf key = rec->location().to_owned();
  auto table = modules_by_path.borrow_mut();
  // On a duplicate path the first module stays in the table and the new one is refused with an
  // error naming both.
  auto [it, inserted] = table->try_emplace(key, module);
  if (!inserted) {
    return std::unexpected(infra::Error::other(fmt::format("Module already exists by path: {} prev={} new={}",
                                                           key.to_string(), it->second.name(), rec->name)));
  }
  return {};
}

void Session::add_import(core::ModuleCore* importer, core::ModuleCore* imported) {
  // Skipping self-imports keeps a module's edge to itself free for mark_untraced, which uses it in
  // the delta.
  if (importer == imported) return;
  // The insert is true only for a new edge, so a repeated import is not queued again.
  if (importer->imported_mods.insert(imported) && delta) delta->module_deps.get_or_insert(importer).insert(imported);
}

bool Session::mark_untraced(core::ModuleCore* module) {
  if ((module->flags & core::ModuleCore::UNTRACED) != 0) return false;
  module->flags |= core::ModuleCore::UNTRACED;
  // The flag is reported as a dependency of the module on itself. add_import never makes such an
  // edge, so the two cannot be confused.
  if (delta) delta->module_deps.get_or_insert(module).insert(module);
  return true;
}

std::optional<ModuleRef> Session::find_by_path(env::RootedPath path) const {
  auto table = modules_by_path.borrow();
  auto it = table->find(path.to_owned());
  if (it == table->end()) return std::nullopt;
  // The reference is returned by value, so the borrow of the table ends here and callers may
  // change the table.
  return it->second;
}

const SourceFile* Session::find_source_file(env::RootedPath path) {
  auto m = find_by_path(path);
  if (!m || !m->is_file()) return nullptr;
  return &m->as_file()->source;
}

std::string Session::format_range(const core::ModuleCore& module, uint32_t start, uint32_t end) const {
  auto m = find_by_path(module.location());
  // A failed lookup still gives text that can be shown, with the raw offsets in place of line
  // positions.
  if (!m) return fmt::format("Unknown module: {}:{}:{}", module.name, start, end);
  if (!m->is_file()) return fmt::format("Invalid source offset in binary module: {}:{}:{}", module.name, start, end);
  return m->as_file()->format_range(start, end);
}

const RegistryElement* Session::get_registry_element(const core::ModuleHash& hash, uint64_t local_index) const {
  auto table = modules_by_hash.borrow();
  auto it = table->find(hash);
  // An unknown module hash and an unknown index both give null; registry_element_ignored reports
  // them alike.
  if (it == table->end()) return nullptr;
  return it->second->registry_elements.get(local_index);
}

infra::Result<core::CoverageSpan*> Session::start_coverage_span(const db::Span& row, tracer::SpanFlags flags) {
  if (row.type != "fixture") return get_span(row.type, row.name, flags);
  const uint8_t scope = flags.fixture_scope();
  if (!is_fixture_scope_code(scope)) {
    return std::unexpected(infra::Error::invalid_input("Invalid flags for fixture span"));
  }
  // A function fixture's set-up is merged into its one test's span. A class,
  // module, package or session fixture is set up for one test and used by
  // others through its span, which each set-up on this worker after the
  // first (another module's fixture of the name, another parameter) must
  // reach too.
  if (!delta || scope == FUNCTION_FIXTURE_SCOPE) return get_span(row.type, row.name, flags);
  // get_span appends to this list only when it creates a span, so an unchanged size means that the
  // fixture's span existed before.
  const size_t made = delta->spans.size();
  core::CoverageSpan* kept = get_span(row.type, row.name, flags);
  if (delta->spans.size() != made) return kept;  // new: it goes with the next report
  core::CoverageSpan* record =
      add_record(core::CoverageSpan::create(*arena, kept->typ, kept->name, kept->flags, kept->name), *kept);
  // Remembered by fixture name until record_finished_frame takes it out. The caller collects into
  // this record and not into the kept span.
  open_setup_records_[kept->name] = record;
  return record;
}

core::CoverageSpan* Session::get_span(std::string_view kind, std::string_view name, tracer::SpanFlags flags) {
  // The key "<kind>:<name>" is looked up as it is built, and interned in the
  // arena only for a span made here: a run looks up every span of its
  // baselines (each test, and each fixture that each test used) and makes
  // few.
  thread_local std::string text;
  // The buffer is reused by every call on this thread, so `key` must not be stored; the branches
  // that create a span intern it first.
  text.assign(kind).append(1, ':').append(name);
  const std::string_view key = text;
  core::CoverageSpan* s = nullptr;
  // With a delta, a test's span belongs to this worker's report alone and never enters
  // graph.spans.
  if (kind == "test" && delta) {
    auto it = delta->own_spans.find(key);
    if (it == delta->own_spans.end()) {
      const std::string_view k = arena->intern_str(key);
      const std::string_view n = arena->intern_str(name);
      // Callers keep this pointer, so own_spans must not move its values when it grows.
      return &delta->own_spans.emplace(k, core::CoverageSpan::create(*arena, kind, n, flags, n)).first->second;
    }
    s = &it->second;
  } else if (auto* box = graph.spans.get(key)) {
    s = box->get();
  } else {
    const std::string_view k = arena->intern_str(key);
    const std::string_view n = arena->intern_str(name);
    s = graph.spans.insert_box(k, core::CoverageSpan::create(*arena, kind, n, flags, n));
    // start_coverage_span depends on this append, and on its absence for a span found, to tell the
    // two apart.
    if (delta) delta->spans.push_back(s);
    return s;
  }
  // A span that already exists takes over a valid fixture scope and a nonzero coverage mode. Flags
  // that carry neither leave it alone, so a plain lookup cannot reset a span of mode 3.
  if (is_fixture_scope_code(flags.fixture_scope())) s->flags = s->flags.with_fixture_scope(flags.fixture_scope());
  if (const auto mode = flags.coverage(); mode && *mode != 0) s->flags = s->flags.with_coverage(*mode);
  return s;
}

std::optional<tracer::SpanFrame> Session::finish_span(std::optional<tracer::SpanResult> result) {
  auto frame = tracer::TraceContext::finish_span(result);
  if (frame) record_finished_frame(*frame);
  return frame;
}

void Session::record_finished_frame(const tracer::SpanFrame& frame) {
  const std::string& kind = frame.span.type;
  const std::string& name = frame.span.name;
  const auto d = std::chrono::nanoseconds(frame.span.elapsed);
  if (kind == "fixture") {
    core::CoverageSpan* s = get_span(kind, name, frame.flags);
    s->elapsed = d;
    // Summed up for the enclosing test, whose own time is reduced by it when its frame finishes.
    tracer::TraceContext::add_txn_fixture_time(d);
    if (!open_setup_records_.empty()) {
      if (auto it = open_setup_records_.find(name); it != open_setup_records_.end()) {
        core::CoverageSpan* record = it->second;
        // The record was copied out of the entry first, since erasing makes `it` invalid.
        open_setup_records_.erase(it);
        mark_has_deps(*record);
        // The set-up collected into the separate record, so the kept span learns only here that it
        // was covered.
        if (record->collector.covered) s->collector.covered = true;
      }
    }
    mark_has_deps(*s);
    return;
  }
  // A frame without a transaction is neither looked up nor timed.
  if (!frame.txn) return;
  core::CoverageSpan* s = get_span(kind, name, frame.flags);
  const auto f = frame.txn->fixture_time;
  // A test of 2 s with 500 ms of fixtures is recorded as 1.5 s. When the fixtures add up to more
  // than the total, the time becomes 0 instead of negative.
  if (f > d) {
    QUON_LOG_WARN(SESSION_LOG_TARGET,
                  "Fixture times ({}) is greater than total elapsed time ({}) for span {}, setting elapsed to 0",
                  duration_text(f), duration_text(d), name);
    s->elapsed = std::chrono::nanoseconds(0);
  } else {
    s->elapsed = d - f;
  }
}

core::CoverageSpan Session::start_provisional_span(const db::Span& row) {
  // Interned because the span outlives the row it is made from. The span is returned by value and
  // nothing can find it by key yet.
  const std::string_view n = arena->intern_str(row.name);
  return core::CoverageSpan::create(*arena, row.type, n, tracer::SpanFlags(static_cast<uint32_t>(row.flags)), n);
}

core::CoverageSpan* Session::add_record(core::CoverageSpan span, const core::CoverageSpan& kept) {
  // The kept span went to the master with what it held then, and a delta
  // names it again only by reference: this one goes as a record of its own
  // under a key of its own, with the kept span's type, name, flags, result
  // and time, and the master merges it into its span of that name.
  span.flags = kept.flags;
  span.result = kept.result;
  span.elapsed = kept.elapsed;
  // The number of spans in the graph makes the key unique, as each insert raises it. With 7 spans
  // present, the record of fixture:db gets that key, the separator and 7.
  const std::string_view own = arena->intern_str(fmt::format("{}\x1f{}", kept.key(), graph.spans.len()));
  core::CoverageSpan* s = graph.spans.insert_box(own, std::move(span));
  // There is no test for a delta here: each caller makes sure that one is enabled.
  delta->spans.push_back(s);
  return s;
}

void Session::add_late_reads(core::CoverageSpan& kept, std::span<core::SymbolCore* const> symbols) {
  core::CoverageSpan* to = &kept;
  if (delta) {
    to = add_record(core::CoverageSpan::create(*arena, kept.typ, kept.name, kept.flags, kept.name), kept);
    // The new record starts with an empty collector, so the mark is carried over by hand before
    // the reads are added.
    to->collector.covered = kept.collector.covered;
  }
  for (core::SymbolCore* s : symbols) to->collector.add_symbol_read(s);
}

core::CoverageSpan* Session::place_span(core::CoverageSpan span) {
  const std::string_view key = arena->intern_str(span.key());
  if (auto* box = graph.spans.get(key)) {
    // A provisional span of a name the graph holds (a fixture's teardown,
    // its set-up's span kept): what it recorded is that span's.
    core::CoverageSpan* kept = box->get();
    // Without a delta there is no report to keep apart, so the dependencies go straight into the
    // kept span. They are sets, so what both spans recorded is held once.
    if (!delta) {
      core::DepsCollector& to = kept->collector;
      for (core::CodeUnit* u : span.collector.units) to.units.insert(u);
      for (core::CodeUnit* u : span.collector.units_recursive) to.units_recursive.insert(u);
      for (core::SymbolCore* x : span.collector.symbols) to.symbols.insert(x);
      for (core::CoverageSpan* c : span.collector.called_spans) to.called_spans.insert(c);
      if (to.has_dependencies()) to.covered = true;
      return kept;
    }
    return add_record(std::move(span), *kept);
  }
  core::CoverageSpan* s = graph.spans.insert_box(key, std::move(span));
  if (delta) delta->spans.push_back(s);
  return s;
}

core::CoverageSpan* Session::finish_provisional_span(core::CoverageSpan p) {
  // Done before the span is placed, because a new span is moved into the graph as it stands.
  mark_has_deps(p);
  const auto mode = p.flags.coverage();
  if (mode && *mode == 3) {
    const core::DepsHash h = p.collector.hash();
    // Another span with the same dependencies stands for this one, and `p` is dropped together
    // with its name.
    if (auto it = anonymous_spans.find(h); it != anonymous_spans.end()) return it->second;
    QUON_LOG_DEBUG(SESSION_LOG_TARGET, "Creating anonymous span: {}:{}", p.typ, p.name);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // Spans of one name with different dependencies need different keys, so a random number is
    // appended. Without it place_span would merge them into one.
    p.name = arena->intern_str(fmt::format("{}:{}", p.name, rng()));
    // The collector has its own copy of the name, which has to follow the change.
    p.collector.name = p.name;
    core::CoverageSpan* s = place_span(std::move(p));
    anonymous_spans.emplace(h, s);
    return s;
  }
  return place_span(std::move(p));
}

infra::Result<void> Session::add_probe_hit(core::FileModuleCore* module, uint32_t ordinal) {
  std::vector<bool>* bits = probe_hits.get(module);
  if (bits == nullptr) {
    const size_t n = module->probe_offsets.size();
    // Checked before the table entry is made, so a bad ordinal leaves no entry behind. A module
    // with 4 probes accepts 0 to 3.
    if (ordinal >= n) {
      return std::unexpected(infra::Error::invalid_input(
          fmt::format("Probe ordinal {} out of bounds for module {} ({} probes)", ordinal, module->inner->name, n)));
    }
    bits = &probe_hits.get_or_insert(module);
    bits->assign(n, false);
  }
  if (ordinal >= bits->size()) {
    return std::unexpected(infra::Error::invalid_input(fmt::format(
        "Probe ordinal {} out of bounds for module {} ({} probes)", ordinal, module->inner->name, bits->size())));
  }
  // A probe counts once per module; later hits succeed without being listed again.
  if ((*bits)[ordinal]) return {};
  (*bits)[ordinal] = true;
  if (delta) {
    // The hit goes either to the delta or to the graph, not to both.
    delta->line_probes.get_or_insert(module).push_back(ordinal);
  } else {
    graph.line_probes.get_or_insert(module).push_back(ordinal);
  }
  return {};
}

void Session::registry_element_ignored(const core::ModuleHash& hash, uint64_t local_index) {
  if (const RegistryElement* e = get_registry_element(hash, local_index)) {
    // An element without a holder or a unit is known but has nothing to record, so it is passed
    // over without a message.
    if (e->holder != nullptr && e->unit != nullptr) e->holder->collector.add_callee(e->unit);
    return;
  }
  // The hash as one hexadecimal number, without leading zeros.
  std::string hex = hash.to_string();
  const size_t first = hex.find_first_not_of('0');
  // A hash of zeros only would be trimmed to nothing, so it is written as a single 0.
  hex = first == std::string::npos ? "0" : hex.substr(first);
  QUON_LOG_ERROR(SESSION_LOG_TARGET, "registry_element_ignored: unknown module_hash={} local_index={}", hex,
                 local_index);
}

uint64_t Session::add_issue(core::CoverageSpan* span, int32_t code, std::string text) {
  auto table = issues.borrow_mut();
  // A new key starts at zero, so the first report of an issue returns 1 and each repeat one more.
  return ++(*table)[IssueKey{span, std::move(text), code}];
}

// Accepts an optional sign and decimal digits that fit in 32 bits. Empty text, a lone sign, spaces
// and other characters give no value.
std::optional<int32_t> parse_fd_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so a long text cannot overflow the 64-bit value. 2147483648 itself
    // passes, because with a minus sign it is the lowest 32-bit number; without one the range
    // check below rejects it.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

infra::Result<Session::SubprocInit> Session::get_subproc_init() const {
  SubprocInit init;
  for (auto& [k, v] : tracer::export_otel_env()) init.env[k] = v;
  if (parallel) parallel->fill_subproc_env(init.env);
  // The capture of this process (or of the one it was forked from) keeps
  // its console descriptor in the process; a process started by the run
  // was handed it in its environment.
  std::optional<infra::ConsoleFd> published = infra::published_console_fd();
  if (!published && std::getenv("QUON_CONSOLE_FD") == nullptr) {
    // Without a capture (turned off, or at the debug levels) this process
    // writes its console lines to a copy of its standard error of before
    // the tests. A child gets that copy too: its own standard error is the
    // program's (a pipe the test reads), where nothing of ours may appear.
    const int own = tracer::ConsoleOutput::get_default_output().fd();
    // A negative descriptor leaves `published` empty, and the child is then given no console
    // descriptor.
    if (own >= 0) published = infra::ConsoleFd{own, infra::fd_identity(own)};
  }
  // Kept in a variable of its own because `raw` may point into it until the end of the function.
  const std::string published_fd = published ? std::to_string(published->fd) : std::string();
  const char* raw = published ? published_fd.c_str() : std::getenv("QUON_CONSOLE_FD");
  // An unset variable, or one that is not valid UTF-8, is passed over quietly, while readable text
  // that is no number is an error.
  if (raw != nullptr && infra::is_valid_utf8(raw)) {
    const auto fd = parse_fd_text(raw);
    if (!fd) return std::unexpected(infra::Error::invalid_input("QUON_CONSOLE_FD is not a valid fd"));
    // With the identity the capture published beside the number, a number
    // that now names another file is not handed on: the child writes to its
    // standard error instead of into that file.
    const char* id = published ? published->id.c_str() : std::getenv(infra::CONSOLE_FD_ID_VAR);
    // The identity is compared only when there is one; otherwise the number is handed on as it is.
    if (id != nullptr && *id != '\0') {
      if (infra::fd_identity(*fd) != id) return init;
      init.env[infra::CONSOLE_FD_ID_VAR] = id;
    }
    init.env["QUON_CONSOLE_FD"] = raw;
    // The child needs both: the variable tells it the number, and this list names the descriptor
    // to pass along.
    init.fds.push_back(*fd);
  }
  return init;
}

}  // namespace quon::live
