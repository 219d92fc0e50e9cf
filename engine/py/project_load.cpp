/*
 * Builds a Python session that has no interpreter behind it and fills it from a directory tree.
 * Opening derives a virtual environment description from the project layout and passes it, with
 * the workspace and an `OpaqueLoader`, to the session; the bulk load then offers the session each
 * source path it does not hold yet.
 */
#include "py/project_load.hpp"

#include <fmt/format.h>

#include "env/workspace.hpp"

namespace quon::py {

namespace fs = std::filesystem;

live::Result<PyModuleRef> OpaqueLoader::load_module(PySession& s, std::string_view name) {
  // Reusing the registered record keeps one module per name; otherwise a repeated request would
  // create a second one.
  if (auto known = s.find_module(name)) return *known;
  const core::ModuleInit init{s.arena().intern_str(name), s.inner().root_env, 0};
  return s.create_binary_module(init, env::RootedPath{env::SourceRootRegistry::system(), fmt::format("<{}>", name)}, {},
                                std::nullopt);
}

infra::Expected<std::unique_ptr<PySession>, std::string> open_project_session(const fs::path& dir,
                                                                              uint32_t python_minor,
                                                                              std::vector<std::string> selectors) {
  auto text = [](const auto& e) { return e.to_string(); };
  env::SourceRootRegistry::init();
  auto ws = QUON_TRY_MAP(env::Workspace::create(dir), text);
  if (!ws.root_project()) return std::unexpected(fmt::format("{}: no .quon/config.yaml", dir.native()));
  const fs::path root = ws.root_project()->root;
  PyVenv venv;
  venv.dir = root / ".venv";
  venv.last_import_dirs.push_back(root);
  if (fs::is_directory(root / "src")) venv.last_import_dirs.push_back(root / "src");
  venv.python_version = {3, python_minor, 0};
  // With minor 12 the first suffix is `cpython-312-x86_64-linux-gnu.so`.
  venv.bin_exts = {fmt::format("cpython-3{}-x86_64-linux-gnu.so", python_minor), "abi3.so", "so"};
  PySessionContext ctx{live::SessionContext{},
                       PySessionConfig{std::move(ws), std::move(selectors), std::move(venv), {}},
                       std::make_shared<OpaqueLoader>(), false};
  // Read through `ctx` because `ws` has been moved into it.
  ctx.session.job.project_uri = ctx.config.workspace.root_project()->uri();
  return QUON_TRY_MAP(PySession::create(std::move(ctx)), text);
}

void load_project_files(PySession& s, const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // Kept apart from `ec`, which ends the walk: an entry whose type cannot be read only counts as
    // no directory.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      // The last test matches anywhere in the name, so `my-venv-3` is left out as well as `venv`.
      if (name.starts_with(".") || name == "__pycache__" || name.find("venv") != std::string::npos)
        it.disable_recursion_pending();
      continue;
    }
    if (!name.ends_with(".py")) continue;
    const env::RootedPath rooted = s.workspace().resolve_path(it->path().native());
    if (s.inner().find_by_path(rooted)) continue;
    (void)s.get_module_by_path(rooted, nullptr);
  }
}

}  // namespace quon::py
