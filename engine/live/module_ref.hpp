// ModuleRef: a reference to a live module, either a source module
// (`FileModule`) or a binary module (`BinaryModule`).
//
// Both kinds live as long as the session that registered them, so a
// reference stays valid for the session's life. Lookups that may find
// nothing return std::optional<ModuleRef>.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/module.hpp"

namespace quon::live {

class FileModule;
struct BinaryModule;
struct SymbolBinding;

class ModuleRef {
 public:
  enum class Tag : uint8_t { File = 0, Binary = 1 };

  static ModuleRef file(FileModule* m) { return ModuleRef(Tag::File, m); }
  static ModuleRef binary(BinaryModule* m) { return ModuleRef(Tag::Binary, m); }

  Tag tag() const { return tag_; }
  bool is_file() const { return tag_ == Tag::File; }
  // The module, or null when it is of the other kind.
  FileModule* as_file() const { return tag_ == Tag::File ? static_cast<FileModule*>(ptr_) : nullptr; }
  BinaryModule* as_binary() const { return tag_ == Tag::Binary ? static_cast<BinaryModule*>(ptr_) : nullptr; }

  // The module's record in the graph.
  core::ModuleCore* core() const;
  std::string_view name() const { return core()->name; }

  // Binds the child's leaf name (after the last ".", or the whole name) in
  // the parent's namespace as a `Module` binding of the child: in a binary
  // parent's members unless a member of that name exists; in a source
  // parent's module scope with redefinition reporting on, at position 0.
  static void bind_parent(ModuleRef child, infra::StableAlloc& arena, ModuleRef parent);
  // The binding of `name` in the module's namespace: a binary module's
  // member, or the module-scope symbol's binding of a source module (a
  // `Value` or `Named` binding given as `Alias` of the symbol).
  std::optional<SymbolBinding> resolve_sym(std::string_view name) const;

  bool operator==(const ModuleRef&) const = default;

 private:
  ModuleRef(Tag tag, void* ptr) : tag_(tag), ptr_(ptr) {}

  Tag tag_;
  void* ptr_;
};

}  // namespace quon::live
