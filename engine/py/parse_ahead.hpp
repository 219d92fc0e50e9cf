// ParseAhead: the project's source files parsed on a second thread while the
// session analyses them.
//
// Loading the test scope parses every module it reaches, one after the
// other, on the thread that analyses them; the parse is a third of that work
// and needs nothing of the session: a tree is a function of the text and the
// grammar version alone. `ParseAhead` walks the files it is given, reads
// each and parses its bytes with a parser of its own, while the session's
// thread goes on. The session asks for a module's tree with the text it
// decoded (`take`):
//   - a file the thread has parsed: its tree, when the bytes it parsed are
//     that text (a file of another encoding, a byte-order mark, a file
//     changed since the thread read it: no tree, the session parses);
//   - a file the thread is parsing: the session waits for it;
//   - a file the thread has not reached (or never lists): none, and the
//     thread passes over it when it comes to it, so no file is parsed twice.
// A parse error is the tree's place: the session reports it as it reports
// its own. The thread logs nothing and touches no Python object.
//
// The thread ends (`stop`, or the destructor) before the session goes on to
// anything that may fork: a forked process holds no copy of it.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "py/ast/ast.hpp"
#include "py/ast/error.hpp"
#include "py/ast/parser.hpp"

namespace quon::py {

class ParseAhead {
 public:
  using Parsed = infra::Expected<ast::Tree, ast::Error>;
  // Calls `each` with every file to parse, in the order to parse them; the
  // walk runs on the thread, and stops when `each` or `going` (asked between
  // directories, so that a tree without Python files does not hold up a
  // stop) returns false.
  using Each = std::function<bool(const std::filesystem::path&)>;
  using Walk = std::function<void(const Each& each, const std::function<bool()>& going)>;

  // The thread started on `walk`; null when no thread can be had (the
  // session then parses everything itself).
  static std::unique_ptr<ParseAhead> start(Walk walk, ast::Version version);
  ~ParseAhead();
  ParseAhead(const ParseAhead&) = delete;
  ParseAhead& operator=(const ParseAhead&) = delete;

  // The tree of the file at `path` parsed from `text`, or none (see above).
  std::optional<Parsed> take(const std::filesystem::path& path, std::string_view text);
  // Ends the thread once the file it is parsing is done; idempotent.
  void stop();
  // How many files the thread parsed, and how many of their trees the
  // session took (read after `stop`).
  size_t parsed() const { return parsed_; }
  size_t taken() const { return taken_; }

 private:
  ParseAhead(Walk walk, ast::Version version);
  void run();
  static std::string key(const std::filesystem::path& path);

  enum class State : uint8_t { Taken, Parsing, Done };
  struct Slot {
    State state = State::Parsing;
    std::string bytes;
    std::optional<Parsed> parsed;
  };

  Walk walk_;
  ast::Version version_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::unordered_map<std::string, Slot> slots_;
  bool stopping_ = false;
  size_t parsed_ = 0;
  size_t taken_ = 0;
  std::thread thread_;
};

}  // namespace quon::py
