// SourceFile: a source text with an index of its line starts, turning byte
// offsets into line and column numbers and position texts; and
// WorktreeSourceLoader, which reads source files of the working tree on
// demand and keeps them. The language's session says how a file's bytes
// become its text (`SourceDecoder`): this layer knows no language.
//
// Positions print as 'File "<path>", line <l>, col <c>' and ranges as
// 'File "<path>", line <l>, col <c> until line <l>, col <c>': lines count
// from 1, columns in bytes from 0. A range ending right after a line feed
// shows its end as column 0 of the line before (line 0 when it ends at 0).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "env/workspace.hpp"
#include "infra/error.hpp"
#include "live/lang_session.hpp"

namespace quon::live {

// Turns a source file's bytes into the text the language compiles (Python:
// by the coding declaration, UTF-8 without one, the byte-order mark
// dropped). The error's message says why the bytes cannot be decoded; the
// reader adds the path.
using SourceDecoder = std::function<infra::Result<std::string>(std::string_view bytes)>;

class SourceFile {
 public:
  // Reads the whole file and decodes it with `decode`, so offsets, lines and
  // columns are those of the text the language compiles. A source that
  // cannot be decoded ("source file <path> cannot be decoded: <why>") and
  // texts of 4 GiB or more (past the reach of 32-bit offsets) are
  // invalid-data errors; read failures are the I/O error with its kind.
  static infra::Result<SourceFile> read(std::filesystem::path path, const SourceDecoder& decode);
  // A source file over `text` (valid UTF-8, under 4 GiB) said to be at `path`.
  static SourceFile from_text(std::filesystem::path path, std::string text);

  const std::string& text() const { return text_; }
  const std::filesystem::path& path() const { return path_; }
  // Entry i is the offset of the first byte of line i + 1; empty for an
  // empty text.
  const std::vector<uint32_t>& line_starts() const { return line_starts_; }

  // (line from 1, column in bytes from 0); (1, 0) for an empty text; an
  // offset past the end lands on the last line, past its end.
  std::pair<uint32_t, uint32_t> get_line_col(uint32_t offset) const;
  std::string format_pos(uint32_t offset) const;
  std::string format_range(uint32_t start, uint32_t end) const;

 private:
  SourceFile(std::filesystem::path path, std::string text);

  std::string text_;
  std::filesystem::path path_;
  std::vector<uint32_t> line_starts_;
};

// Reads working-tree sources by rooted path and keeps every file read
// successfully for its own life (returned references stay valid). Failures
// are not remembered: a later call reads again. A read failure other than
// "not found" is logged at error level under "quon_engine::live::source".
class WorktreeSourceLoader : public SourceLoader {
 public:
  WorktreeSourceLoader(const env::Workspace& workspace, SourceDecoder decode)
      : workspace_(workspace), decode_(std::move(decode)) {}

  const SourceFile* find_source_file(env::RootedPath path) override;

 private:
  const env::Workspace& workspace_;
  SourceDecoder decode_;
  std::vector<std::unique_ptr<SourceFile>> order_;      // insertion order
  std::unordered_map<std::string, SourceFile*> files_;  // by absolute path
};

}  // namespace quon::live
