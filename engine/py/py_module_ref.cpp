/*
 * Follows the handle's tag to the record behind it, which needs the complete record types included
 * here.
 */
#include "py/py_module_ref.hpp"

#include "py/module_record.hpp"

namespace quon::py {

core::ModuleCore* PyModuleRef::core() const { return is_source() ? as_source()->core() : as_binary()->core(); }

live::ModuleRef PyModuleRef::to_live() const {
  return is_source() ? live::ModuleRef::file(as_source()->file_module) : live::ModuleRef::binary(as_binary()->module);
}

}  // namespace quon::py
