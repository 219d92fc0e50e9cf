// Until the statement analysis fills modules with their real units, a module
// is one unit over its whole text, hashed over that text: any edit re-runs
// every test that used the module, which selects too much but never misses.
#include "py/analyze_module.hpp"

#include "core/code_unit.hpp"
#include "infra/siphash.hpp"
#include "py/module_record.hpp"
#include "py/session.hpp"

namespace quon::py {

void analyze_module(PySession& session, PySourceModule& module, const ast::Tree& tree) {
  core::FileModuleCore* file = module.file_module->core;
  core::CodeUnit* unit = core::append_unit(session.inner().graph.records, file, core::SourceOffset{0}, 0);
  unit->hash = infra::siphash24_128(tree.source());
  module.code_object->units.borrow_mut()->push_back(unit);
}

}  // namespace quon::py
