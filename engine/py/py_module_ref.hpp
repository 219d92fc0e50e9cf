// PyModuleRef: a copyable handle to one module record of the Python session,
// either a source module (`PySourceModule`, parsed and analysed) or a binary
// module (`PyBinaryModule`, opaque).
//
// Records live in the session's arena for the session's life, so a handle
// never dangles. The tags are those of the live `ModuleRef`: `to_live`
// keeps the tag and takes the held live module.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/module.hpp"
#include "infra/result.hpp"
#include "live/error.hpp"
#include "live/module_ref.hpp"

namespace quon::py {

class PySourceModule;
class PyBinaryModule;

class PyModuleRef {
 public:
  enum class Tag : uint8_t { Source = 0, Binary = 1 };

  static PyModuleRef source(PySourceModule* m) { return PyModuleRef(Tag::Source, m); }
  static PyModuleRef binary(PyBinaryModule* m) { return PyModuleRef(Tag::Binary, m); }

  Tag tag() const { return tag_; }
  bool is_source() const { return tag_ == Tag::Source; }
  bool is_binary() const { return tag_ == Tag::Binary; }
  // The record, or null when the handle is of the other kind.
  PySourceModule* as_source() const { return is_source() ? static_cast<PySourceModule*>(ptr_) : nullptr; }
  PyBinaryModule* as_binary() const { return is_binary() ? static_cast<PyBinaryModule*>(ptr_) : nullptr; }

  // The module's record in the program graph.
  core::ModuleCore* core() const;
  std::string_view name() const { return core()->name; }
  // The live module of the same kind.
  live::ModuleRef to_live() const;

  bool operator==(const PyModuleRef&) const = default;

 private:
  PyModuleRef(Tag tag, void* ptr) : tag_(tag), ptr_(ptr) {}

  Tag tag_;
  void* ptr_;
};

// A module, or why it could not be found or loaded.
using PyModuleResult = infra::Expected<PyModuleRef, live::ModuleError>;

}  // namespace quon::py
