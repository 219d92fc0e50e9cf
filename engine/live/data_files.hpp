// Files of the project that are no Python source, read while code ran: a
// template, a table loaded at import, the output a test expects.
//
// The sensor names such a read by a span of type `core::DATA_FILE_SPAN_TYPE`
// that the code running then calls; the span's name holds the file's path
// relative to the root project's directory and the key of its content at
// the time it was read. The walker selects every caller of a baseline's
// span whose file no longer has that key (changed, gone, unreadable), so an
// edit of the file reaches exactly the tests that read it.
//
//   if (is_data_file(rel)) span = get_span(DATA_FILE_SPAN_TYPE, data_file_span_name(rel, data_file_key(abs)))
//   auto [rel, key] = *parse_data_file_span_name(span->name);
//   bool changed = key.empty() || data_file_key(root / rel) != key;
//
// Pure functions of the file system; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quon::live {

// Files larger than this get no key: what reads them is selected whatever
// changed (reading them whole on every run would cost more than the tests).
inline constexpr uint64_t DATA_FILE_MAX_BYTES = 64ull << 20;

// Whether a path relative to the project's directory names a file whose
// changes only its readers can show: not Python code or bytecode (modules
// are followed by their own records), nor anything under version control's,
// quon's, pytest's or an environment's own directories, nor the
// interpreter's caches.
bool is_data_file(std::string_view rel);

// The path of `path` relative to the directory `root` (absolute, without a
// trailing slash), `path` taken relative to `cwd` when it is relative and
// its "." and ".." resolved by text (no links followed); nullopt when it is
// not below `root`. Allocates only the result.
std::optional<std::string> relative_to(std::string_view path, std::string_view cwd, std::string_view root);

// The key of a regular file's content: the hex BLAKE3 digest of its bytes;
// empty when it is no regular file, cannot be read or is larger than
// `DATA_FILE_MAX_BYTES`.
std::string data_file_key(const std::filesystem::path& path);

// "<rel>\n<key>"; paths hold no line break that the sensor names.
std::string data_file_span_name(std::string_view rel, std::string_view key);
// (rel, key) of a span name made by `data_file_span_name`; nullopt for
// another text.
std::optional<std::pair<std::string_view, std::string_view>> parse_data_file_span_name(std::string_view name);

// The data files below the directory `root` (`is_data_file`), relative to
// it and sorted: the directories `is_data_file` passes over, symbolic links
// and the directories `skip_dir` names (given their absolute path: an
// environment, another project) are not entered. nullopt when the walk
// failed (a directory that could not be read), as then a file may be
// missing from the list.
std::optional<std::vector<std::string>> list_data_files(
    const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& skip_dir);

// A key of every file below the directory `root` as it stands: the hex
// BLAKE3 digest of each regular file's path, size, mode, inode and change
// times (Python sources included; the directories `is_data_file` passes over
// and those `skip_dir` names are not entered). Equal keys say that no file
// was written, added, removed, renamed or replaced in between, without
// reading any. Empty (no key) when that cannot be told: the walk failed, it
// met a symbolic link (what it points to may change unseen) or more than
// `TREE_KEY_MAX_FILES` files, or a file was written so recently that another
// write within the same tick of the file system's clock could leave its
// times as they are: at `now - TREE_KEY_SETTLE_FINE` or later on the root's
// file system when that one stamps in nanoseconds (ext4, XFS, Btrfs, tmpfs,
// overlayfs), else at `now - TREE_KEY_SETTLE`. `now` is the wall clock's time.
// Every run's master takes the key as it starts, at some 5-10 µs a file: a
// tree past `TREE_KEY_MAX_FILES` takes none, so that a large tree does not
// pay a tenth of a second on every run (its forking tests then run on every
// run, as they would without a key).
inline constexpr size_t TREE_KEY_MAX_FILES = 10000;
inline constexpr std::chrono::nanoseconds TREE_KEY_SETTLE = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds TREE_KEY_SETTLE_FINE = std::chrono::milliseconds(50);
std::string project_tree_key(const std::filesystem::path& root,
                             const std::function<bool(const std::filesystem::path&)>& skip_dir,
                             std::chrono::system_clock::time_point now);

}  // namespace quon::live
