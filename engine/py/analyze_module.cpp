// The statement analyzer run over a session's source module: units in the
// session's graph, code objects under the module's own, and the location of
// the statement being visited. Binding names and following imports are the
// import binding's hooks; until they join, the analysis binds nothing.
#include "py/analyze_module.hpp"

#include "core/code_unit.hpp"
#include "infra/log.hpp"
#include "infra/siphash.hpp"
#include "py/analysis_hooks.hpp"
#include "py/ast_analyzer.hpp"
#include "py/module_record.hpp"
#include "py/session.hpp"

namespace quon::py {

namespace {

class SessionHooks final : public AnalysisHooks {
 public:
  SessionHooks(PySession& session, PySourceModule& module) : session_(session), module_(module) {}

  CodeObject* module_code_object() override { return module_.code_object; }
  CodeObject* new_code_object(ast::Range range, bool /*function_body*/, core::CodeUnit* unit) override {
    auto* obj = session_.inner().graph.records.make<CodeObject>(session_.arena(), &module_,
                                                               SourceRange{range.start, range.end});
    ++module_.next_code_object;
    obj->units.borrow_mut()->push_back(unit);
    return obj;
  }
  void attach_code_object(CodeObject* parent, CodeObject* child) override { parent->children.push(child); }
  void add_unit(CodeObject* code_object, core::CodeUnit* unit) override {
    code_object->units.borrow_mut()->push_back(unit);
  }
  void statement(ast::Range range) override { module_.current_range = SourceRange{range.start, range.end}; }
  std::string format_range(ast::Range r) const override { return module_.file_module->format_range(r.start, r.end); }

 private:
  PySession& session_;
  PySourceModule& module_;
};

}  // namespace

void analyze_module(PySession& session, PySourceModule& module, const ast::Tree& tree) {
  core::FileModuleCore* file = module.file_module->core;
  SessionHooks hooks(session, module);
  if (file->units.len() != 0) {
    // Analysed before: its units stay as they are.
    QUON_LOG_ERROR(ANALYZER_LOG_TARGET, "{}: module analysed twice", module.file_module->format_pos(0));
    return;
  }
  AnalyzerOptions options{.skip_analysis = session.skip_analysis()};
  const auto& version = session.config().venv.python_version;
  if (version[0] != 0) options.python_version = {version[0], version[1]};
  auto analysis = analyze_tree(tree, session.inner().graph.records, *file, hooks, options);
  if (analysis) return;
  // The text could not be hashed faithfully: every unit takes the hash of the
  // whole source, so that any edit changes them all.
  QUON_LOG_ERROR(ANALYZER_LOG_TARGET, "{}: {}", module.file_module->format_pos(0), analysis.error().to_string());
  const infra::u128 whole = infra::siphash24_128(tree.source());
  for (size_t i = 0; i < file->units.len(); ++i) file->units.at(i)->hash = whole ^ i;
}

}  // namespace quon::py
