/*
 * Creates the session and implements its loader switch, small lookups, re-entrant lock and compile
 * verdicts. Creation resolves the import directories, constructs the session on the heap and loads
 * `builtins` before handing it out. Calls from the live layer are answered from the Python
 * registry, and the record found is turned back into a live handle. The lock adds an owner id and
 * a depth to a plain mutex so that one thread can nest. Verdicts are kept per module, so the
 * interpreter is asked in one batch about the unknown ones only.
 */
#include "py/py_session.hpp"

#include <fmt/format.h>

#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "py/ast/parser.hpp"
#include "py/baseline_loader.hpp"
#include "py/compile_check.hpp"
#include "py/function_header.hpp"

namespace quon::py {

live::Result<std::unique_ptr<PySession>> PySession::create(PySessionContext ctx) {
  if (!ctx.live_loader) return std::unexpected(live::Error::other("Cannot load builtins module: no loader"));
  infra::StableAllocHandle arena = infra::StableAlloc::create();
  // Resolved before the constructor runs, because that moves the workspace out of `ctx`.
  std::vector<core::ImportDir> dirs;
  for (const auto& path : ctx.config.venv.last_import_dirs) {
    env::RootedPath rooted = ctx.config.workspace.resolve_path(path.native());
    if (rooted.root.kind() == env::SourceRoot::Kind::Unknowns) continue;
    dirs.push_back(core::ImportDir{rooted.root, std::filesystem::path(rooted.rel_path)});
  }
  // The records the session creates keep its address: it is on the heap
  // before the first module is loaded.
  std::unique_ptr<PySession> s(new PySession(ctx, std::move(arena), std::move(dirs)));
  // The lambda limits the borrow of the loader cell to this one call.
  auto load_builtins = [&]() -> live::Result<PyModuleRef> {
    auto loader = s->loader_.borrow();
    return (*loader)->load_module(*s, "builtins");
  };
  PyModuleRef builtins = QUON_TRY_CTX(load_builtins(), "Cannot load builtins module");
  if (!builtins.is_binary())
    return std::unexpected(live::Error::other("Cannot load builtins module: builtins is a source module"));
  s->builtins_ = builtins.as_binary();
  return s;
}

infra::Result<std::string> decode_python_source(std::string_view bytes) {
  auto text = ast::decode_source(bytes);
  if (!text) return std::unexpected(infra::Error::invalid_data(text.error().message));
  return std::move(*text);
}

// Members initialise in the order the class declares them: `config_` takes the workspace first, so
// `source_loader_` is given the member and not the moved-from `ctx`. The live loader is stored
// twice: `loader_` may be replaced, while `live_loader_` stays for `use_baseline` to restore.
PySession::PySession(PySessionContext& ctx, infra::StableAllocHandle arena, std::vector<core::ImportDir> dirs)
    : config_(std::move(ctx.config)),
      session_(std::make_unique<live::Session>(arena, std::move(ctx.session), std::move(dirs))),
      live_loader_(ctx.live_loader),
      loader_(ctx.live_loader),
      source_loader_(std::make_unique<live::WorktreeSourceLoader>(config_.workspace, decode_python_source)),
      binary_modules_(*arena),
      skip_analysis_(ctx.skip_analysis),
      interpreter_(std::move(ctx.interpreter)) {}

PySession::~PySession() = default;

ast::Version PySession::grammar_version() const {
  ast::Version version;
  // Version {3, 12, 0} sets minor 12; {3, 14, 0} or {3, 9, 0} falls outside the range and keeps
  // the default of `ast::Version`.
  if (const auto& v = config_.venv.python_version; v[0] == 3 && v[1] >= 10 && v[1] <= 13) {
    version.minor = static_cast<int>(v[1]);
  }
  return version;
}

live::ModuleResult PySession::get_module_by_path(env::RootedPath path, const core::ModuleInit& init) {
  auto found = QUON_TRY(get_module_by_path(path, &init));
  return found.to_live();
}

void PySession::use_baseline(core::PGraph* baseline) {
  // The new loader is made first, the old handle released after the swap.
  PyBinaryLoaderPtr next = baseline != nullptr ? std::make_shared<BaselineLoader>(*baseline) : live_loader_;
  // Declared outside the block so that the old loader's destructor, if this was the last handle,
  // runs after the mutable borrow has ended.
  PyBinaryLoaderPtr previous;
  {
    auto current = loader_.borrow_mut();
    previous = std::exchange(*current, std::move(next));
  }
}

// The parent must be registered in this session, since `get_py_ref` stops the process otherwise.
live::ModuleResult PySession::get_child_module(live::ModuleRef parent, std::string_view name) {
  auto found = QUON_TRY(get_child_module(get_py_ref(parent.core()), name, nullptr));
  return found.to_live();
}

std::optional<live::ModuleRef> PySession::get_module_by_core(const core::ModuleCore* core) {
  auto map = modules_by_core_.borrow();
  auto it = map->find(core);
  if (it == map->end()) return std::nullopt;
  return it->second.to_live();
}

std::optional<std::string> PySession::decode_source(std::string_view bytes) {
  auto text = decode_python_source(bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> PySession::function_header(std::string_view text) {
  ast::Version version;
  if (const auto& v = config().venv.python_version; v[0] == 3 && v[1] >= 10 && v[1] <= 13) {
    version.minor = static_cast<int>(v[1]);
  }
  return py::function_header(text, version);
}

std::string PySession::format_pos(live::ModuleRef module, uint32_t offset) const {
  if (live::FileModule* f = module.as_file()) return f->format_pos(offset);
  return fmt::format("Invalid source offset in binary module: {}:{}", module.name(), offset);
}

std::optional<PyModuleRef> PySession::find_module(std::string_view name) const {
  const live::ModuleRef* m = session_->modules_by_name.get(name);
  if (m == nullptr) return std::nullopt;
  return get_py_ref(m->core());
}

// For cores that must be registered; `get_module_by_core` is the lookup that returns none instead
// of stopping.
PyModuleRef PySession::get_py_ref(const core::ModuleCore* core) const {
  auto map = modules_by_core_.borrow();
  auto it = map->find(core);
  if (it == map->end()) infra::fatal(fmt::format("internal error: module record of no Python module: {}", core->name));
  return it->second;
}

// ---- The re-entrant lock.

namespace {

// A non-zero number per live thread.
uint64_t this_thread_id() {
  // Counting starts at 1 because an owner of 0 means the lock is free.
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

PySessionRef::Guard PySessionRef::lock() const {
  const uint64_t me = this_thread_id();
  // Only this thread ever stores its own id, and it clears it before unlocking, so a match proves
  // that it holds the mutex. The depth is therefore changed by the owner alone, and relaxed order
  // is enough for it.
  if (m_->owner.load(std::memory_order_acquire) == me) {
    m_->count.fetch_add(1, std::memory_order_relaxed);
    return Guard(m_);
  }
  m_->word.lock();
  m_->owner.store(me, std::memory_order_release);
  m_->count.store(1, std::memory_order_relaxed);
  return Guard(m_);
}

std::optional<PySessionRef::Guard> PySessionRef::try_lock() const {
  const uint64_t me = this_thread_id();
  // The owner test must come first: calling `try_lock` on a `std::mutex` the thread already holds
  // is undefined behaviour.
  if (m_->owner.load(std::memory_order_acquire) == me) {
    m_->count.fetch_add(1, std::memory_order_relaxed);
    return Guard(m_);
  }
  if (!m_->word.try_lock()) return std::nullopt;
  m_->owner.store(me, std::memory_order_release);
  m_->count.store(1, std::memory_order_relaxed);
  return Guard(m_);
}

PySessionRef::Guard::~Guard() {
  if (m_ == nullptr) return;
  // `fetch_sub` returns the old depth. After two nested locks the first guard to go sees 2 and
  // only lowers the count; the second sees 1 and releases the mutex.
  if (m_->count.fetch_sub(1, std::memory_order_relaxed) == 1) {
    // Cleared while the mutex is still held; after the unlock this store could wipe out the id of
    // the next owner.
    m_->owner.store(0, std::memory_order_release);
    m_->word.unlock();
  }
}

uint64_t PySessionRef::held_by_this_thread() const {
  return m_->owner.load(std::memory_order_acquire) == this_thread_id() ? m_->count.load(std::memory_order_relaxed) : 0;
}

std::vector<bool> PySession::refused_by_compiler(std::span<live::FileModule* const> modules) {
  // Parallel lists: `paths[i]` belongs to `unknown[i]`, and the answers are read back by the same
  // index.
  std::vector<live::FileModule*> unknown;
  std::vector<std::filesystem::path> paths;
  for (live::FileModule* m : modules) {
    if (compile_verdicts_.contains(m)) continue;
    auto path = env::abs_path(m->core->inner->location(), config_.workspace);
    if (!path) {
      // Not a file the check can name: nothing tells it compiles.
      compile_verdicts_.emplace(m, true);
      continue;
    }
    unknown.push_back(m);
    paths.push_back(std::move(*path));
  }
  if (!unknown.empty()) {
    std::vector<bool> warned;
    // Without an interpreter this becomes an error value, so it takes the same path as a check
    // that failed.
    infra::Result<std::vector<std::optional<std::string>>> verdicts =
        interpreter_ ? refused_by_interpreter(*interpreter_, paths, &warned)
                     : std::unexpected(infra::Error::other("the interpreter's program is not known"));
    if (!verdicts) {
      QUON_LOG_WARN(PY_SESSION_LOG_TARGET,
                    "Cannot ask the interpreter which changed files it compiles ({}): each of them counts as changed "
                    "as a whole",
                    verdicts.error().to_string());
    }
    for (size_t i = 0; i < unknown.size(); ++i) {
      // Null means that the whole check failed; a non-null pointer to an empty optional means that
      // this file compiles.
      const std::optional<std::string>* refusal = verdicts ? &(*verdicts)[i] : nullptr;
      if (refusal != nullptr && *refusal) {
        QUON_LOG_INFO(PY_SESSION_LOG_TARGET,
                      "{}: the interpreter refuses to compile it ({}): every unit counts as changed",
                      unknown[i]->core->path_text(), **refusal);
      }
      // True stands for refused: a failed check and a refusal message both store true, an empty
      // optional stores false. The failed check's answer is kept too, so later calls do not ask
      // again. A module listed twice keeps its first entry, as `emplace` does not overwrite.
      compile_verdicts_.emplace(unknown[i], refusal == nullptr || refusal->has_value());
      if (verdicts && i < warned.size() && warned[i]) compile_warnings_.insert(unknown[i]);
    }
  }
  std::vector<bool> out;
  out.reserve(modules.size());
  // One answer per input, in input order and with repeats; `at` finds each module because the
  // loops above stored a verdict for it.
  for (live::FileModule* m : modules) out.push_back(compile_verdicts_.at(m));
  return out;
}

// Filled by `refused_by_compiler`, so a module it has not yet asked about gives false.
bool PySession::compiles_with_warnings(const live::FileModule* module) const {
  return compile_warnings_.contains(module);
}

}  // namespace quon::py
