/*
 * Walks a Cython file and its includes depth first, feeding one hasher and one import map, then
 * turns that map into module dependencies. parse_path reads and hashes a file and gives its text
 * to parse_text, which records the imports and returns the include names for parse_path to follow.
 * The visited set, the hasher and the map are shared by the whole recursion, so include order
 * affects the hash, and imports found in an included file count for the module that was scanned.
 * hash and visit_imports only read this state and belong after the scan.
 */
#include "py/cython_scan.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "live/source_file.hpp"
#include "py/bind_scope.hpp"
#include "py/py_session.hpp"

namespace quon::py {

namespace fs = std::filesystem;

namespace {

// The markers begin with a zero byte, so their lengths must be given: a string_view built from the
// bare literal would stop at that byte and be empty. The 7 here is five letters and two zeros.
constexpr std::string_view CYCLE_MARKER{"\0CYCLE\0", 7};
constexpr std::string_view NOT_FOUND_MARKER{"\0NOT_FOUND\0", 11};
constexpr std::string_view READ_ERROR_MARKER{"\0READERR\0", 9};

// Counting '\r' as a blank lets trim remove the end of a CRLF line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view first_word(std::string_view s) {
  s = trim(s);
  size_t end = 0;
  while (end < s.size() && !is_space(s[end])) ++end;
  return s.substr(0, end);
}

// The items of a comma-separated list, each without its `as` alias; a lone
// "*" and empty items are dropped.
std::vector<std::string_view> list_items(std::string_view list) {
  list = trim(list);
  // Removes at most one parenthesis at each end, so "(x, y)" and "x, y" give the same items.
  if (!list.empty() && list.front() == '(') list.remove_prefix(1);
  if (!list.empty() && list.back() == ')') list.remove_suffix(1);
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (const size_t as = item.find(" as "); as != std::string_view::npos) item = trim(item.substr(0, as));
    // Keeps only the text up to the first blank, so "a # why" gives "a". The items are views into
    // the caller's text and must be copied before that text goes away.
    item = first_word(item);
    if (!item.empty() && item != "*") out.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// The logical lines of a text: physical lines trimmed, a line ending in a
// backslash joined with the next, and a from-line's open parenthesis joined
// with the lines up to the one that closes it.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string pending;
  bool in_parens = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    // Blank and comment lines are skipped only where a logical line would begin. After a
    // backslash, a blank line has to go on to the code below, where it ends the pending line.
    if (!in_parens && pending.empty() && (line.empty() || line.front() == '#')) continue;
    if (in_parens) {
      // A comment ends the physical line inside a list.
      if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = trim(line.substr(0, hash));
      pending += ' ';
      pending += line;
      if (line.find(')') != std::string_view::npos) in_parens = false;
      if (in_parens) continue;
    } else if (!line.empty() && line.back() == '\\') {
      // Drops the backslash and puts a blank in its place, so that words on either side of the
      // break do not run together.
      pending += line.substr(0, line.size() - 1);
      pending += ' ';
      continue;
    } else {
      pending += line;
      // Tests the joined text and not the last physical line, so a parenthesis opened before a
      // backslash is still seen.
      const bool from_line = std::string_view(pending).starts_with("from ");
      const size_t open = pending.find('(');
      if (from_line && open != std::string::npos && pending.find(')', open) == std::string::npos) {
        in_parens = true;
        continue;
      }
    }
    out.push_back(std::move(pending));
    // A moved-from string has unspecified content, so it is emptied before the next line is
    // appended.
    pending.clear();
  }
  // Text that ends after a backslash or inside an open list still yields what was gathered.
  if (!pending.empty()) out.push_back(std::move(pending));
  return out;
}

}  // namespace

// The root of the first path becomes the root against which all includes are looked up.
CythonAst CythonAst::scan(env::RootedPath path, live::SourceLoader& loader) {
  CythonAst ast(path.root);
  ast.parse_path(path, loader);
  return ast;
}

core::ModuleHash CythonAst::hash() const {
  const infra::Blake3Digest digest = hasher_.finalize();
  core::ModuleHash out;
  std::copy_n(digest.begin(), out.hash.size(), out.hash.begin());
  return out;
}

void CythonAst::parse_path(env::RootedPath path, live::SourceLoader& loader) {
  // The path is entered before the file is read, so a file that includes itself is found here on
  // the second visit. Entries are never removed: a plain repeated include also gives the cycle
  // marker, each path is scanned at most once, and the recursion ends.
  if (!visited_.insert(std::string(path.rel_path)).second) {
    hasher_.update(CYCLE_MARKER);
    return;
  }
  const live::SourceFile* file = loader.find_source_file(path);
  if (file == nullptr) {
    QUON_LOG_ERROR(CYTHON_LOG_TARGET, "Cython source file unreadable: {}", path.to_string());
    hasher_.update(READ_ERROR_MARKER);
    // The path follows the marker so that different unreadable files give different input.
    hasher_.update(path.rel_path);
    return;
  }
  // The hash below needs the root's URI text, which is why other kinds of root are refused. An
  // unreadable file has already returned above, whatever its root.
  if (path.root.kind() != env::SourceRoot::Kind::Uri)
    infra::fatal(fmt::format("Cython file must be in a project: {}", path.to_string()));
  const core::ModuleHash own = core::ModuleHash::create(path.root->uri_text(), path.rel_path, file->text());
  hasher_.update(own.hash.data(), own.hash.size());

  const fs::path dir = fs::path(path.rel_path).parent_path();
  for (const std::string& name : parse_text(file->text())) {
    // An include that leads outside the source root is never read.
    const fs::path candidate = (dir / name).lexically_normal();
    // From pkg/mod.pyx, "../../outside.pxi" normalises to "../outside.pxi" and is outside, while
    // "../x.pxi" becomes "x.pxi" and is inside. An absolute name replaces dir altogether. The
    // empty test comes before begin() is dereferenced.
    const bool outside = candidate.is_absolute() || candidate.empty() || *candidate.begin() == "..";
    bool found = false;
    if (!outside) {
      for (const fs::path& rel : {candidate, fs::path(candidate.native() + ".in")}) {
        const env::RootedPath at{root_, rel.native()};
        // Looking the file up before recursing makes an absent include give the not-found marker
        // rather than the read-error one. The first candidate that exists wins.
        if (loader.find_source_file(at) != nullptr) {
          parse_path(at, loader);
          found = true;
          break;
        }
      }
    }
    if (!found) {
      QUON_LOG_DEBUG(CYTHON_LOG_TARGET, "Cython include not resolved: {} (cur_dir {})", name, dir.native());
      // The marker carries no name, because the name is part of the including file's text, which
      // is already hashed.
      hasher_.update(NOT_FOUND_MARKER);
    }
  }
}

// Adds to `imports` without clearing it, so the names from several files pile up in one map.
std::vector<std::string> CythonAst::parse_text(std::string_view text) {
  std::vector<std::string> includes;
  for (const std::string& line_text : logical_lines(text)) {
    const std::string_view line = line_text;
    if (line.size() >= 8 && line.starts_with("cimport ")) {
      for (std::string_view m : list_items(line.substr(8))) imports[std::string(m)].insert("");
      continue;
    }
    if (line.size() < 5) continue;
    if (line.starts_with("from ")) {
      const std::string_view rest = line.substr(5);
      size_t sep = rest.find(" cimport ");
      // The lengths 9 and 8 take in the blanks on both sides of the keyword.
      size_t sep_len = 9;
      if (sep == std::string_view::npos) {
        sep = rest.find(" import ");
        sep_len = 8;
      }
      if (sep == std::string_view::npos) continue;
      const std::string module(trim(rest.substr(0, sep)));
      // For "from  cimport y" the separator is found at position 0 and the module text is empty.
      if (module.empty()) continue;
      std::set<std::string>& names = imports[module];
      names.insert("");
      for (std::string_view n : list_items(rest.substr(sep + sep_len))) names.insert(std::string(n));
      continue;
    }
    if (line.size() >= 7 && line.starts_with("import ")) {
      for (std::string_view m : list_items(line.substr(7))) imports[std::string(m)].insert("");
      continue;
    }
    if (line.size() >= 8 && line.starts_with("include ")) {
      const std::string_view quoted = trim(line.substr(8));
      // Three characters are the least that hold a name between two quotes, so an empty "" is
      // ignored.
      if (quoted.size() >= 3 && quoted.front() == '"' && quoted.back() == '"')
        includes.emplace_back(quoted.substr(1, quoted.size() - 2));
    }
  }
  return includes;
}

// Resolves each recorded module through the session and records the ones found. A failure is
// logged or passed over, and the loop goes on with the rest.
void CythonAst::visit_imports(PySession& session, PyModuleRef module) const {
  const core::ModuleCore* core = module.core();
  // In Python's relative imports one dot means the package itself inside an __init__ file, but the
  // containing package in any other module.
  const bool is_package = core->rel_path.filename().native().starts_with("__init__.");
  for (const auto& [text, names] : imports) {
    // "libc.stdlib" gives "libc". A relative name such as ".libc" has an empty head, so it is not
    // skipped.
    const std::string_view head = std::string_view(text).substr(0, text.find('.'));
    if (head == "libc" || head == "libcpp" || head == "cpython") continue;
    const size_t dots = text.find_first_not_of('.');
    // ".a.b" gives level 1 and the rest "a.b"; ".." has nothing but dots, so its whole length, 2,
    // is the level and the rest is empty.
    const uint32_t level = static_cast<uint32_t>(dots == std::string::npos ? text.size() : dots);
    const std::optional<std::string> full =
        resolve_relative_name(core->name, is_package, std::string_view(text).substr(level), level);
    if (!full || full->empty()) {
      QUON_LOG_ERROR(CYTHON_LOG_TARGET, "Cython relative import with {} dots escapes source root: {} in module {}",
                     level, text, core->name);
      continue;
    }
    const core::ModuleInit init{session.arena().intern_str(*full), session.inner().root_env, 0};
    PyModuleResult resolved = session.get_module_by_name(init);
    if (!resolved) {
      QUON_LOG_ERROR(CYTHON_LOG_TARGET, "Cython import not resolved: {} imported by {}", *full,
                     core->location().to_string());
      continue;
    }
    for (const std::string& name : names) {
      // The empty name sorts first in the set, so the module itself is recorded before its
      // children.
      PyModuleResult found = name.empty() ? resolved : session.get_child_module(*resolved, name);
      if (!found) continue;
      session.inner().add_import(module.core(), found->core());
      session.fold_lowlink(*found);
    }
  }
}

}  // namespace quon::py
