/*
 * Gives equal source roots one shared record, so that references can be compared by address, and
 * checks paths meant to stay below a root. The three kinds without a URI come from fixed records
 * that need no registry, while URI roots live in a map guarded by a shared mutex. init must run
 * before global, which otherwise stops the process. Path checks report failures using the same
 * "root:path" text that rooted paths print.
 */
#include "env/roots/source_root.hpp"

#include <atomic>
#include <mutex>

#include "infra/debug_quote.hpp"
#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "infra/lossy_utf8.hpp"
#include "infra/stable_alloc.hpp"

namespace quon::env {

namespace {
constexpr std::string_view SOURCE_ROOT_LOG_TARGET = "quon_env::source_root";

// Set once by init(); the registry is never destroyed, so references stay
// valid until the process ends (and in forked children).
std::atomic<SourceRootRegistry*> g_registry{nullptr};
std::once_flag g_init_once;
}  // namespace

// The views point at literals and stay valid for good. "?" is reached only by a value outside the
// enumerators, such as one cast from a number.
std::string_view SourceRoot::kind_name(Kind kind) {
  switch (kind) {
    case Kind::System: return "System";
    case Kind::DepsDir: return "DepsDir";
    case Kind::Uri: return "Uri";
    case Kind::Unknowns: return "Unknowns";
  }
  return "?";
}

std::string SourceRoot::to_string() const {
  if (kind_ == Kind::Uri) return fmt::format("Uri({})", uri_);
  return std::string(kind_name(kind_));
}

std::string SourceRootRef::debug_string() const {
  if (p_->is_uri()) return fmt::format("SourceRootRef(Uri({}))", infra::debug_quote(p_->uri_text()));
  return fmt::format("SourceRootRef({})", SourceRoot::kind_name(p_->kind()));
}

namespace {
struct FixedRoots {
  const SourceRoot deps_dir = SourceRoot::deps_dir();
  const SourceRoot system = SourceRoot::system();
  const SourceRoot unknowns = SourceRoot::unknowns();
};
// Never destroyed: references to the fixed records stay valid at exit.
const FixedRoots& fixed_roots() {
  // Built on first use, with the thread-safe initialization of a local static, so a default
  // SourceRootRef works even during static initialization elsewhere.
  static const FixedRoots* roots = new FixedRoots();
  return *roots;
}
}  // namespace

SourceRootRef::SourceRootRef() : p_(&fixed_roots().unknowns) {}

SourceRootRef SourceRootRegistry::system() { return SourceRootRef(&fixed_roots().system); }
SourceRootRef SourceRootRegistry::deps_dir() { return SourceRootRef(&fixed_roots().deps_dir); }
SourceRootRef SourceRootRegistry::unknowns() { return SourceRootRef(&fixed_roots().unknowns); }

SourceRootRegistry::SourceRootRegistry() = default;

void SourceRootRegistry::init() {
  // The release store pairs with the acquire load in try_global: a thread that sees the pointer
  // also sees a fully constructed registry.
  std::call_once(g_init_once, [] { g_registry.store(new SourceRootRegistry(), std::memory_order_release); });
}

SourceRootRegistry* SourceRootRegistry::try_global() { return g_registry.load(std::memory_order_acquire); }

SourceRootRegistry& SourceRootRegistry::global() {
  SourceRootRegistry* r = try_global();
  if (r == nullptr) infra::fatal("SourceRootRegistry not initialized - call init() first");
  return *r;
}

SourceRootRef SourceRootRegistry::intern(SourceRoot root) {
  switch (root.kind()) {
    case SourceRoot::Kind::System: return system();
    case SourceRoot::Kind::DepsDir: return deps_dir();
    case SourceRoot::Kind::Unknowns: return unknowns();
    case SourceRoot::Kind::Uri: break;
  }
  const std::string& uri = root.uri_text();
  {
    // The inner block drops the shared lock before the exclusive one is requested.
    // std::shared_mutex cannot be upgraded, and asking for both on one thread may deadlock.
    std::shared_lock lock(mu_);
    auto it = uris_.find(std::string_view(uri));
    if (it != uris_.end()) return SourceRootRef(it->second.get());
  }
  // Logged with no lock held, so threads racing for the same new URI may each log it, though one
  // record results.
  QUON_LOG_DEBUG(SOURCE_ROOT_LOG_TARGET, "Interning SourceRoot Project({})", uri);
  if (uri.empty()) QUON_LOG_ERROR(SOURCE_ROOT_LOG_TARGET, "Empty SourceRoot URI interned");
  std::unique_lock lock(mu_);
  // Looks again, because another thread may have inserted the URI between the two locks.
  auto it = uris_.find(std::string_view(uri));
  if (it != uris_.end()) return SourceRootRef(it->second.get());
  // The key is copied before root is moved from, since uri refers to the text inside root.
  std::string key = uri;
  auto record = std::make_unique<const SourceRoot>(std::move(root));
  // Taken before the record's ownership moves into the map. The record is on the heap, so
  // rehashing never changes this address.
  const SourceRoot* p = record.get();
  uris_.emplace(std::move(key), std::move(record));
  return SourceRootRef(p);
}

size_t SourceRootRegistry::uri_count() const {
  std::shared_lock lock(mu_);
  return uris_.size();
}

RootedPathBuf RootedPath::to_owned() const { return RootedPathBuf{std::filesystem::path(rel_path), root}; }

std::string RootedPath::to_string() const {
  return fmt::format("{}:{}", root.to_string(), infra::from_utf8_lossy(rel_path));
}

infra::Result<void> check_rel_path(SourceRootRef root, std::string_view rel_path) {
  const SourceRoot::Kind kind = root.kind();
  if (kind != SourceRoot::Kind::Uri && kind != SourceRoot::Kind::DepsDir) return {};
  // A lambda, so the text is formatted only when there is an error to report.
  auto shown = [&] { return RootedPath{root, rel_path}.to_string(); };
  if (!rel_path.empty() && rel_path.front() == '/') {
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("rooted path {} is absolute, expected a path relative to its root", shown())));
  }
  // Walk the components: ".." may step back inside the root but never above it.
  int64_t depth = 0;
  size_t pos = 0;
  // The bound is inclusive so that an empty path or a trailing slash yields one empty part, which
  // is ignored. For "pkg/../../x.py" the depth goes 1, 0, -1 and the path is refused at the second
  // "..".
  while (pos <= rel_path.size()) {
    size_t next = rel_path.find('/', pos);
    if (next == std::string_view::npos) next = rel_path.size();
    const std::string_view part = rel_path.substr(pos, next - pos);
    if (part == "..") {
      if (--depth < 0) {
        return std::unexpected(
            infra::Error::invalid_data(fmt::format("rooted path {} climbs out of its root with \"..\"", shown())));
      }
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    pos = next + 1;
  }
  return {};
}

infra::Result<RootedPathBuf> RootedPathBuf::checked(SourceRootRef root, std::string_view rel_path) {
  // The path is stored as given: "pkg/../mod.py" passes and keeps its "..".
  QUON_TRY(check_rel_path(root, rel_path));
  return RootedPathBuf{std::filesystem::path(rel_path), root};
}

}  // namespace quon::env
