/*
 * Turns a source position into a code unit, a module's text into a syntax tree, and the
 * interpreter's start of a module into a state change on its live file record. Units are searched
 * in start order, and parsing takes a tree prepared ahead when the session has one. Starting a
 * module reads the old load state before overwriting it, then consults the session's set of
 * executed hashes.
 */
#include "py/module_record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "infra/log.hpp"
#include "py/analyze_module.hpp"
#include "py/ast/parser.hpp"
#include "py/parse_ahead.hpp"
#include "py/py_session.hpp"

namespace quon::py {

core::CodeUnit* CodeObject::unit_at_pos(uint32_t offset) const {
  auto units = this->units.borrow();
  if (units->empty()) {
    QUON_LOG_WARN(MODULE_RECORD_LOG_TARGET, "Unit not found: {}", module->file_module->format_pos(offset));
    QUON_LOG_WARN(MODULE_RECORD_LOG_TARGET, "  Code: {}", module->file_module->format_range(range.start, range.end));
    return nullptr;
  }
  // With units starting at 5, 10 and 20, offset 19 stops at 20 and steps back to 10, offset 39
  // stops at the end and steps back to 20. The units must stay sorted by start for this search.
  auto it = std::lower_bound(units->begin(), units->end(), offset,
                             [](const core::CodeUnit* u, uint32_t off) { return u->start.value < off; });
  if (it != units->end() && (*it)->start.value == offset) return *it;
  // Must precede the step back: offset 0 with a first unit at 5 stops at the beginning, where
  // nothing lies before it.
  if (it == units->begin()) return units->front();
  return *(it - 1);
}

std::optional<ast::Tree> PySourceModule::parse_source() const {
  // The source was decoded when it was read (its coding declaration is not
  // applied again). One parser per thread: it keeps its buffers between
  // modules. A tree the session's parse-ahead made of the same text is the
  // one this parser would make.
  thread_local ast::Parser parser;
  const live::SourceFile& source = file_module->source;
  std::optional<ParseAhead::Parsed> ahead;
  if (ParseAhead* p = session->parse_ahead()) ahead = p->take(source.path(), source.text());
  // A result taken from the parse-ahead may hold an error too, so both sources share the logging
  // branch below.
  auto tree = ahead ? std::move(*ahead) : parser.parse_text(source.text(), session->grammar_version());
  if (!tree) {
    QUON_LOG_ERROR(MODULE_RECORD_LOG_TARGET, "{}: Failed to parse module: {}",
                   file_module->format_range(tree.error().range.start, tree.error().range.end), tree.error().display());
    return std::nullopt;
  }
  return std::move(*tree);
}

PyModuleResult PySourceModule::import_module(std::string_view name) {
  if (name.empty()) return std::unexpected(live::ModuleError::not_found("import_module", std::string(name)));
  auto init = core::ModuleInit::create(name, core()->env);
  if (!init) return std::unexpected(live::ModuleError::not_found("import_module", std::string(name)));
  auto found = session->get_module_by_name(*init);
  // Only a module that was found can be folded; an error goes back to the caller unchanged.
  if (found) session->fold_lowlink(*found);
  return found;
}

void PySourceModule::start_exec() {
  live::FileModule& m = *file_module;
  bool reset = false;
  switch (m.state) {
    case live::ModuleState::CodeLoaded: reset = true; break;
    case live::ModuleState::FailedExec:
      QUON_LOG_DEBUG(MODULE_RECORD_LOG_TARGET, "Retry exec failed module {}", name());
      reset = true;
      break;
    // A reload keeps what the units' collectors hold, unlike a first run or a retry.
    case live::ModuleState::FinishedExec:
      QUON_LOG_WARN(MODULE_RECORD_LOG_TARGET, "Reloading module: {}", name());
      break;
    case live::ModuleState::OnTarjanStack:
    case live::ModuleState::Executing:
      QUON_LOG_WARN(MODULE_RECORD_LOG_TARGET, "Starting module exec in unexpected state {}: {}",
                    live::to_string(m.state), name());
      break;
  }
  if (reset) {
    for (core::CodeUnit* u : m.core->units) u->collector.release();
  }
  m.state = live::ModuleState::Executing;
  // `insert` reports false in `second` when the hash is already there, so starting the same module
  // twice also counts as seen.
  const bool seen = !session->inner().executed_modules.borrow_mut()->insert(core()->hash).second;
  // A second module with the same content runs the same code: instrumenting
  // it again would only count the same lines twice.
  if (seen && (core()->flags & core::ModuleCore::ENTRYPOINT) == 0) m.first_exec = false;
}

void PySourceModule::print_code_subtree(std::string& out, const CodeObject& code, const std::string& prefix) const {
  fmt::format_to(std::back_inserter(out), "{} {} CodeObject: {}\n", prefix, ast::PARSER_NAME,
                 file_module->format_range(code.range.start, code.range.end));
  size_t i = 0;
  // The second child of "0" prints as "0.1" and its first child as "0.1.0".
  for (CodeObject* child : code.children) print_code_subtree(out, *child, fmt::format("{}.{}", prefix, i++));
}

void PySourceModule::log_code_tree() const {
  // Checked first so that the tree is not formatted when the level is off.
  if (!log::enabled(log::INFO)) return;
  std::string text;
  print_code_subtree(text, *code_object, "0");
  QUON_LOG_INFO(MODULE_RECORD_LOG_TARGET, "Code tree for module {}:\n{}", name(), text);
}

}  // namespace quon::py
