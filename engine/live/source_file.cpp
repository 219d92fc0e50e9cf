/*
 * Turns byte offsets of a text into lines and columns by binary search over the line starts, and
 * loads such texts from disk through a cache. Reading runs from raw bytes through the size checks
 * and the decoder to the constructor, so offsets refer to the decoded text and not to the bytes on
 * disk. The loader resolves a rooted path to an absolute one, uses that as its cache key, and
 * reads the disk only on a miss.
 */
#include "live/source_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "infra/log.hpp"

namespace quon::live {

namespace {

constexpr std::string_view SOURCE_FILE_LOG_TARGET = "quon_engine::live::source";

// The checks use >=, so the longest accepted text has 4294967294 bytes and its end offset still
// fits in a uint32_t.
constexpr uint64_t MAX_SOURCE = std::numeric_limits<uint32_t>::max();

}  // namespace

SourceFile::SourceFile(std::filesystem::path path, std::string text) : text_(std::move(text)), path_(std::move(path)) {
  uint32_t start = 0;
  const auto n = static_cast<uint32_t>(text_.size());
  // A start is recorded only while bytes remain, so a final line feed opens no further line:
  // "a\nb" gives {0, 2}, but "a\n" gives {0}.
  while (start < n) {
    line_starts_.push_back(start);
    const size_t nl = text_.find('\n', start);
    if (nl == std::string::npos) break;
    start = static_cast<uint32_t>(nl + 1);
  }
}

SourceFile SourceFile::from_text(std::filesystem::path path, std::string text) {
  return SourceFile(std::move(path), std::move(text));
}

// The descriptor is closed by hand, so a new return between the open and the decoding needs its
// own close.
infra::Result<SourceFile> SourceFile::read(std::filesystem::path path, const SourceDecoder& decode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(infra::Error::last_os_error(fmt::format("open {}", path.native())));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // The error is built before the close, which may overwrite errno.
    auto err = infra::Error::last_os_error(fmt::format("stat {}", path.native()));
    ::close(fd);
    return std::unexpected(std::move(err));
  }
  // Spares the allocation and the read when the file is already too large.
  if (static_cast<uint64_t>(st.st_size) >= MAX_SOURCE) {
    ::close(fd);
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("source file {} is too large: {} bytes", path.native(), static_cast<uint64_t>(st.st_size))));
  }
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A signal arrived before any byte was transferred, so the read is simply tried again.
      if (errno == EINTR) continue;
      auto err = infra::Error::last_os_error(fmt::format("read {}", path.native()));
      ::close(fd);
      return std::unexpected(std::move(err));
    }
    if (got == 0) break;
    // The file may grow while it is read: the limit holds for what is read.
    if (text.size() + static_cast<size_t>(got) >= MAX_SOURCE) {
      ::close(fd);
      return std::unexpected(infra::Error::invalid_data(fmt::format("source file {} is too large", path.native())));
    }
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  auto decoded = decode(text);
  if (!decoded) {
    return std::unexpected(infra::Error::invalid_data(
        fmt::format("source file {} cannot be decoded: {}", path.native(), decoded.error().message())));
  }
  // Decoding can lengthen the text, as when one Latin-1 byte becomes two in UTF-8, so the limit is
  // checked again.
  if (decoded->size() >= MAX_SOURCE) {
    return std::unexpected(infra::Error::invalid_data(fmt::format("source file {} is too large", path.native())));
  }
  return SourceFile(std::move(path), std::move(*decoded));
}

std::pair<uint32_t, uint32_t> SourceFile::get_line_col(uint32_t offset) const {
  if (line_starts_.empty()) return {1, 0};
  // Finds the first start beyond the offset; the entry before it is the line holding the offset.
  // The first start is 0, so that entry exists. With starts {0, 2}, offset 3 gives i = 1 and the
  // result (2, 1).
  const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
  const auto i = static_cast<uint32_t>(it - line_starts_.begin()) - 1;
  return {i + 1, offset - line_starts_[i]};
}

std::string SourceFile::format_pos(uint32_t offset) const {
  const auto [line, col] = get_line_col(offset);
  return fmt::format("File \"{}\", line {}, col {}", path_.native(), line, col);
}

std::string SourceFile::format_range(uint32_t start, uint32_t end) const {
  const auto [line, col] = get_line_col(start);
  uint32_t end_line = 0;
  uint32_t end_col = 0;
  if (!line_starts_.empty()) {
    const auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), end);
    const auto i = static_cast<uint32_t>(it - line_starts_.begin()) - 1;
    const uint32_t s = line_starts_[i];
    if (end == s) {
      end_line = i;
    } else {
      end_line = i + 1;
      end_col = end - s;
    }
  }
  return fmt::format("File \"{}\", line {}, col {} until line {}, col {}", path_.native(), line, col, end_line,
                     end_col);
}

const SourceFile* WorktreeSourceLoader::find_source_file(env::RootedPath path) {
  auto abs = env::abs_path(path, workspace_);
  if (!abs) {
    QUON_LOG_ERROR(SOURCE_FILE_LOG_TARGET, "Failed to read source file {}: {}", path.to_string(),
                   abs.error().to_string());
    return nullptr;
  }
  // A cached file is returned without a look at the disk, so later edits to it are not seen.
  if (auto it = files_.find(abs->native()); it != files_.end()) return it->second;
  auto file = SourceFile::read(*abs, decode_);
  if (!file) {
    // A missing file is reported only by the null result.
    if (file.error().kind() != infra::ErrorKind::NotFound) {
      QUON_LOG_ERROR(SOURCE_FILE_LOG_TARGET, "Failed to read source file {}: {}", abs->native(),
                     file.error().to_string());
    }
    return nullptr;
  }
  auto owned = std::make_unique<SourceFile>(std::move(*file));
  // The pointer stays valid when order_ grows, because growth moves the unique_ptr and not the
  // SourceFile it owns.
  SourceFile* p = owned.get();
  order_.push_back(std::move(owned));
  files_.emplace(abs->native(), p);
  return p;
}

}  // namespace quon::live
