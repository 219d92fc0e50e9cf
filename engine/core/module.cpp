/*
 * Builds module records, derives names and paths from them, and checks the unit list of a source
 * module. Creation runs in steps: ModuleInit validates the name and sets flags, ModuleCore::create
 * stores the result with its location and hash, and from_source adds the size and content hash of
 * the source. check_units then tests the ordering rules that a module's units must meet.
 */
#include "core/module.hpp"

#include "core/code_unit.hpp"
#include "infra/blake3.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::core {

std::string SourceOffset::debug_string() const { return fmt::format("SourceOffset({})", value); }

EnvHash ModuleEnv::hash() const {
  infra::Blake3Hasher h;
  static constexpr uint8_t zero = 0;
  for (const ImportDir* dir : import_path) {
    // Directories under other kinds of root add no bytes, so environments that differ only in
    // those hash the same.
    if (dir->source_root.kind() != env::SourceRoot::Kind::Uri) continue;
    h.update(dir->source_root->uri_text());
    // The zero byte marks where each text ends; without it "ab" then "c" would feed the same bytes
    // as "a" then "bc".
    h.update(&zero, 1);
    h.update(std::string_view(dir->rel_path.native()));
    h.update(&zero, 1);
  }
  const infra::Blake3Digest d = h.finalize();
  EnvHash out;
  std::copy_n(d.begin(), out.size(), out.begin());
  return out;
}

infra::Result<ModuleInit> ModuleInit::create(std::string_view name, ModuleEnv* env) {
  if (name.empty()) return std::unexpected(infra::Error::invalid_input("ModuleInit requires a non-empty name"));
  return ModuleInit{name, env, 0};
}

infra::Result<ModuleInit> ModuleInit::resolved(std::string_view name, ModuleEnv* env) {
  auto init = create(name, env);
  // Only this variant sets the entry point flag; create leaves the flags at 0 even for "__main__".
  if (init && name == "__main__") init->flags |= ModuleCore::ENTRYPOINT;
  return init;
}

ModuleCore ModuleCore::create(infra::StableAlloc& arena, const ModuleInit& init, env::RootedPathBuf location,
                              ModuleHash hash) {
  ModuleCore m(arena);
  // Interned in the arena, so the name does not depend on the storage behind init.name.
  m.name = arena.intern_str(init.name);
  m.root = location.root;
  m.env = init.env;
  m.rel_path = std::move(location.rel_path);
  m.hash = hash;
  m.flags = init.flags;
  return m;
}

namespace {
// `path` without trailing separators (a lone "/" stays).
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}
}  // namespace

// A package's __init__.py stands for its directory: "pkg/sub/__init__.py" gives "pkg/sub", and a
// bare "__init__.py" gives an empty path. Other paths, such as "pkg/mod.py", are returned as they
// are.
env::RootedPath ModuleCore::package_path() const {
  const std::string_view path = trim_trailing_slashes(rel_path.native());
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last != "__init__.py") return env::RootedPath{root, rel_path.native()};
  if (slash == std::string_view::npos) return env::RootedPath{root, std::string_view()};
  return env::RootedPath{root, trim_trailing_slashes(path.substr(0, slash))};
}

std::string_view ModuleCore::leaf_name() const {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

bool is_test_file_name(std::string_view file_name) {
  return file_name == "conftest.py" || file_name.starts_with("test_") || file_name.ends_with("_test.py");
}

infra::Result<FileModuleCore> FileModuleCore::from_source(infra::StableAlloc& arena, ModuleCore* inner,
                                                          std::string_view source) {
  // Sizes and offsets are held in 32 bits; this check keeps the cast below from truncating.
  if (source.size() > UINT32_MAX) {
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("source of {} is too large: {} bytes", inner->location().to_string(), source.size())));
  }
  return FileModuleCore(arena, inner, SourceOffset{static_cast<uint32_t>(source.size())}, GitHash::blob(source));
}

std::string FileModuleCore::path_text() const {
  return inner != nullptr ? infra::from_utf8_lossy(inner->rel_path.native()) : std::string("<no module>");
}

// Stops at the first unit that breaks a rule: it must be present, belong to this module, carry its
// own index as ordinal, and start no earlier than the one before.
infra::Result<void> FileModuleCore::check_units() const {
  const uint64_t n = units.len();
  SourceOffset prev{0};
  for (uint64_t i = 0; i < n; ++i) {
    const CodeUnit* u = units.at(i);
    if (u == nullptr)
      return std::unexpected(infra::Error::invalid_data(fmt::format("Missing unit {} in {}", i, path_text())));
    if (u->module != this) {
      return std::unexpected(
          infra::Error::invalid_data(fmt::format("Unit {} of {} belongs to another module", i, path_text())));
    }
    if (u->ordinal != i) {
      return std::unexpected(infra::Error::invalid_data(
          fmt::format("Invalid unit ordinal in {}: unit {} has ordinal {}", path_text(), i, u->ordinal)));
    }
    // Equal starts are accepted: 0, 10, 10 passes, while 0, 10, 5 fails at the third unit.
    if (u->start < prev) {
      return std::unexpected(
          infra::Error::invalid_data(fmt::format("Invalid range in {}: {}:{}", path_text(), prev, u->start)));
    }
    prev = u->start;
  }
  // prev now holds the last start, the largest of all, so one comparison covers every unit. A
  // start equal to the size passes, and an empty list skips the check.
  if (n != 0 && size < prev) {
    return std::unexpected(
        infra::Error::invalid_data(fmt::format("Invalid range in {}: {}:{}", path_text(), prev, size)));
  }
  return {};
}

}  // namespace quon::core
