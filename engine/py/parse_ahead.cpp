/*
 * Runs the walk on a second thread and hands its parse results to the session through slots_,
 * guarded by mutex_. Whichever side first inserts a file's key claims it: run then parses it and
 * marks the slot Done, while take marks it Taken and returns nothing. Reading and parsing happen
 * outside the lock, so take blocks only for a file that is being parsed.
 */
#include "py/parse_ahead.hpp"

#include <system_error>

#include "env/read_file.hpp"
#include "infra/lossy_utf8.hpp"

namespace quon::py {

std::unique_ptr<ParseAhead> ParseAhead::start(Walk walk, ast::Version version) {
  std::unique_ptr<ParseAhead> ahead(new ParseAhead(std::move(walk), version));
  try {
    ahead->thread_ = std::thread([p = ahead.get()] { p->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return ahead;
}

ParseAhead::ParseAhead(Walk walk, ast::Version version) : walk_(std::move(walk)), version_(version) {}

ParseAhead::~ParseAhead() { stop(); }

// The lock is released before the join because the thread needs mutex_ to store its last result
// and to see stopping_.
void ParseAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

// Purely lexical, so `sub/../a.py` and `a.py` share a slot, but a symlink and its target do not.
std::string ParseAhead::key(const std::filesystem::path& path) { return path.lexically_normal().native(); }

void ParseAhead::run() {
  ast::Parser parser;
  const Each each = [&](const std::filesystem::path& path) {
    std::string k = key(path);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      // Taken by the session already, or listed twice.
      if (!slots_.try_emplace(k).second) return true;
    }
    std::optional<Parsed> parsed;
    std::string bytes;
    if (auto read = env::read_whole_file(path, "read")) {
      bytes = std::move(*read);
      // Only text the session could have decoded to these very bytes: the
      // parser is given decoded text, and a tree for other bytes would never
      // be taken.
      if (infra::is_valid_utf8(bytes)) parsed = parser.parse_text(bytes, version_);
    }
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slots_[k];
      // Reached after a failed read or invalid UTF-8 too, with parsed left empty; otherwise a
      // waiting take would never wake.
      slot.state = State::Done;
      slot.bytes = std::move(bytes);
      slot.parsed = std::move(parsed);
      ++parsed_;
    }
    done_.notify_all();
    return true;
  };
  walk_(each, [this] {
    std::lock_guard lock(mutex_);
    return !stopping_;
  });
}

std::optional<ParseAhead::Parsed> ParseAhead::take(const std::filesystem::path& path, std::string_view text) {
  std::unique_lock lock(mutex_);
  auto [it, fresh] = slots_.try_emplace(key(path));
  // This reference survives the wait below: the thread may insert other slots meanwhile, but an
  // unordered_map rehash does not move its elements.
  Slot& slot = it->second;
  if (fresh) {
    slot.state = State::Taken;
    return std::nullopt;
  }
  done_.wait(lock, [&] { return slot.state != State::Parsing; });
  // A text mismatch leaves the slot Done, so a later call with the matching text can still get the
  // tree.
  if (slot.state != State::Done || !slot.parsed || slot.bytes != text) return std::nullopt;
  std::optional<Parsed> parsed = std::move(slot.parsed);
  slot.state = State::Taken;
  slot.parsed.reset();
  slot.bytes = {};
  ++taken_;
  return parsed;
}

}  // namespace quon::py
