/*
 * Builds the live record of a source module, finds the code unit for a text offset, and settles
 * symbol mutability once the module has run. Creation places the persistent records first and then
 * hands the live object, which points at them, to the session. Reads of globals queued in
 * `pending_globals` wait until `finish_load` can ask the executed namespace; those still not known
 * to be immutable are then recorded as writes of the reading unit.
 */
#include "live/file_module.hpp"

#include <algorithm>

#include "infra/log.hpp"
#include "live/live_session.hpp"

namespace quon::live {

std::string_view to_string(ModuleState s) {
  switch (s) {
    case ModuleState::OnTarjanStack: return "OnTarjanStack";
    case ModuleState::CodeLoaded: return "CodeLoaded";
    case ModuleState::Executing: return "Executing";
    case ModuleState::FailedExec: return "FailedExec";
    case ModuleState::FinishedExec: return "FinishedExec";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "?";
}

FileModule::FileModule(Scope scope, SourceFile source, Session* session, core::FileModuleCore* core,
                       uint32_t parse_depth, infra::StableAlloc& arena)
    : scope(std::move(scope)),
      source(std::move(source)),
      session(session),
      core(core),
      parse_depth(parse_depth),
      registry_elements(arena) {
  // The parameter shadows the member, hence `this->`. The scope now holds this object's address,
  // so the module must stay where it was constructed.
  this->scope.module = this;
}

infra::Result<FileModule*> FileModule::create(Session& session, SourceFile source, core::ModuleCore record,
                                              const core::ModuleCore* builtins) {
  infra::StableAlloc& arena = *session.arena;
  core::ModuleCore* inner = session.graph.records.make<core::ModuleCore>(std::move(record));
  // Reads the text before `source` is moved into the module below. On an error it returns here,
  // before anything is registered with the session.
  auto fc = QUON_TRY(core::FileModuleCore::from_source(arena, inner, source.text()));
  core::FileModuleCore* placed = session.add_file_module(std::move(fc));
  Scope scope = Scope::module_scope(arena, nullptr, builtins, inner->name, &inner->symtable);
  auto m =
      std::make_unique<FileModule>(std::move(scope), std::move(source), &session, placed, session.parse_depth, arena);
  return session.keep_file_module(std::move(m));
}

// Binary search that relies on the units being ordered by start offset. With starts 5, 10 and 20,
// offset 19 ends at index 2; unit 2 starts at 20, not 19, so unit 1 is returned.
core::CodeUnit* FileModule::unit_at_pos(uint32_t offset) const {
  const auto& units = core->units;
  const uint64_t n = units.len();
  if (n == 0) {
    QUON_LOG_WARN(FILE_MODULE_LOG_TARGET, "Unit not found: {}", format_pos(offset));
    return nullptr;
  }
  // p: the number of units starting before `offset`.
  uint64_t lo = 0;
  uint64_t hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if ((*units.get(mid))->start.value < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // `lo` equals `n` when every unit starts before `offset`, so the bound is tested before the
  // element is read.
  if (lo < n && (*units.get(lo))->start.value == offset) return *units.get(lo);
  return *units.get(lo == 0 ? 0 : lo - 1);
}

void FileModule::finish_load(ModuleNamespace* ns) {
  // Taken out before the null check, so a failed execution also leaves the queue empty and records
  // no writes.
  std::vector<std::pair<Symbol*, core::CodeUnit*>> pending = std::move(*pending_globals.borrow_mut());
  pending_globals.borrow_mut()->clear();
  load_finished = true;
  if (ns == nullptr) {
    state = ModuleState::FailedExec;
    return;
  }
  for (auto& entry : scope.defs) {
    Symbol* sym = entry.value;
    const auto tag = sym->binding.tag();
    if ((tag != SymbolBinding::Tag::Value && tag != SymbolBinding::Tag::Alias) || sym->immutable) continue;
    // Names bound under computed names have no entry of their own.
    if (sym->name() == DYNAMIC_NAMES) continue;
    // A failed lookup leaves the symbol not immutable, so its pending reads are still recorded
    // below.
    auto r = ns->value_is_immutable(sym->name());
    if (!r) {
      if (sym->warn_if_missing) {
        QUON_LOG_WARN(FILE_MODULE_LOG_TARGET, "Cannot find source-code symbol {} in live module dict: {}",
                      sym->full_name(), r.error());
      } else {
        QUON_LOG_DEBUG(FILE_MODULE_LOG_TARGET, "Cannot find source-code symbol {} in live module dict: {}",
                       sym->full_name(), r.error());
      }
      continue;
    }
    // The flag is only ever raised here; a mutable value leaves it as it was.
    if (*r) sym->immutable = true;
  }
  // Must follow the loop over the scope, which settles the `immutable` flags tested here.
  for (auto& [sym, unit] : pending) {
    if (sym->immutable) continue;
    // A unit without a range is named by module and ordinal in the log.
    auto range = unit->range();
    const std::string where =
        range ? format_range(range->first.value, range->second.value) : fmt::format("{}[{}]", name(), unit->ordinal);
    QUON_LOG_TRACE(FILE_MODULE_LOG_TARGET,
                   "Mutable global ambiguous reference: marking symbol {} as assigned by unit {}", sym->full_name(),
                   where);
    unit->collector.add_symbol_write(sym->core);
  }
  state = ModuleState::FinishedExec;
}

}  // namespace quon::live
