// Replacing a file whole, so that readers see the old or the new contents,
// never a part.
//
// `atomic_write` writes the bytes to a temporary file beside the target and
// renames it over the target. The temporary name is unique per call
// ("daemon.yaml.<pid>.<n>.tmp"), so two processes writing the same target at
// once never mix their bytes: the last rename wins. Nothing is flushed to
// stable storage; atomicity comes from the rename.
#pragma once

#include <filesystem>
#include <string_view>

#include "infra/error.hpp"

namespace quon::env {

// Writes `bytes` to `path` through a temporary file in the same directory
// (created with mode 0666 before the file-mode mask). On failure the target is
// unchanged, the temporary file is removed, and the system error is returned.
infra::Result<void> atomic_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quon::env
