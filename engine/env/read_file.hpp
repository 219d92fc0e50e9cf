// Reading a whole file, with the system error kept as the error's kind.
#pragma once

#include <filesystem>
#include <string>

#include "infra/error.hpp"

namespace quon::env {

// The bytes of the file at `path`. A failure is the system error (its kind
// follows the errno, so a missing file is NotFound) with the message
// "<what>: <system text> (os error N)"; a directory fails with EISDIR.
infra::Result<std::string> read_whole_file(const std::filesystem::path& path, std::string_view what);

}  // namespace quon::env
