/*
 * Collects text edits per module and writes the edited sources back to disk. `add_edit` queues the
 * edits, and `commit` walks the queue in order: `apply` builds a module's complete new text in
 * memory, then `replace_file` puts it on disk through a temporary file and a rename. Since the
 * text is finished before any file is created, a bad edit costs no disk write. The pending table
 * is the one shared state, and modules leave it only after their file has been replaced.
 */
#include "live/project_rewriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "infra/log.hpp"

namespace quon::live {

namespace {

infra::Error os_error(std::string_view what) { return infra::Error::last_os_error(what); }

// The permission bits a new file gets: 0666 less the creation mask.
mode_t default_mode() {
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the result is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Writes `text` to a temporary file beside `target` and renames it over
// `target`, keeping the target's permission bits.
Result<void> replace_file(const std::filesystem::path& target, std::string_view text) {
  // The default serves when the target cannot be examined, for instance because it no longer
  // exists. Masking with 07777 drops the file type bits from `st_mode`.
  mode_t mode = default_mode();
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The temporary file shares the target's directory because a rename cannot cross file systems.
  // mkstemp replaces the X's in place, so from then on `tmpl` holds the real name.
  std::string tmpl = (target.parent_path() / ("." + target.filename().native() + ".quon-XXXXXX")).native();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0)
    return std::unexpected(Error::from_infra(os_error(target.native()).context("Unable to create backup file")));
  auto fail = [&](infra::Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(Error::from_infra(e));
  };
  // A write may take only part of the text, so the loop goes on from `done`; a call interrupted by
  // a signal is simply repeated.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(tmpl).context("writing rewritten source"));
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, so without this step the source would lose its
  // permission bits.
  if (::fchmod(fd, mode) != 0) return fail(os_error(tmpl).context("setting mode of rewritten source"));
  // The data must be on disk before the rename, or a crash could leave the source's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(os_error(tmpl).context("flushing rewritten source"));
  // This path does not use `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected(Error::from_infra(os_error(tmpl).context("flushing rewritten source")));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    // The error is captured before unlink runs, since that call may change errno.
    infra::Error e = os_error(target.native()).context("replacing source with rewritten text");
    ::unlink(tmpl.c_str());
    return std::unexpected(Error::from_infra(e));
  }
  return {};
}

}  // namespace

// The table is a vector searched linearly, which keeps modules in the order of their first edit.
// It stores plain pointers, so a module must outlive its pending edits.
void ProjectRewriter::add_edit(FileModule& module, SourceEdit edit) {
  auto table = pending_.borrow_mut();
  for (auto& [m, edits] : *table) {
    if (m == &module) {
      edits.push_back(std::move(edit));
      return;
    }
  }
  table->emplace_back(&module, std::vector<SourceEdit>{std::move(edit)});
}

std::vector<SourceEdit> ProjectRewriter::pending(const FileModule& module) const {
  auto table = pending_.borrow();
  for (const auto& [m, edits] : *table) {
    if (m == &module) return edits;
  }
  return {};
}

Result<std::string> ProjectRewriter::apply(const FileModule& module, std::vector<SourceEdit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const SourceEdit& a, const SourceEdit& b) { return a.start < b.start; });
  const std::string& text = module.source.text();
  size_t size = text.size();
  uint32_t cursor = 0;
  for (const SourceEdit& e : edits) {
    // An edit may start exactly where the previous one ended. On refusal `e.start` is below
    // `cursor`, which an earlier edit has already proved to lie within the text, so both logged
    // positions are valid.
    if (e.start < cursor) {
      QUON_LOG_WARN(REWRITER_LOG_TARGET, "{}: Invalid range until\n{}", module.format_pos(cursor),
                    module.format_pos(e.start));
      return std::unexpected(Error::other(fmt::format("Overlapping edits in {}", module.source.path().native())));
    }
    if (e.end < e.start || e.end > text.size()) {
      return std::unexpected(Error::other(fmt::format("Edit {}..{} outside the {} bytes of {}", e.start, e.end,
                                                      text.size(), module.source.path().native())));
    }
    // The difference may wrap around when an edit shortens the text, but the unsigned sum still
    // comes out right: deleting one byte of three adds 0 - 1 and gives 2.
    size += e.replacement.size() - (e.end - e.start);
    cursor = e.end;
  }
  std::string out;
  out.reserve(size);
  cursor = 0;
  for (const SourceEdit& e : edits) {
    out.append(text, cursor, e.start - cursor);
    out += e.replacement;
    cursor = e.end;
  }
  out.append(text, cursor);
  return out;
}

Result<void> ProjectRewriter::commit() {
  auto table = pending_.borrow_mut();
  size_t done = 0;
  Result<void> result;
  for (; done < table->size(); ++done) {
    // `done` counts the modules already written. A break leaves it at the failing module's index,
    // so the erase below drops exactly those before it, or the whole table after a full run.
    auto& [module, edits] = (*table)[done];
    auto text = apply(*module, edits);
    if (!text) {
      result = std::unexpected(std::move(text.error()));
      break;
    }
    std::error_code ec;
    std::filesystem::path target = module->source.path();
    // A rename over a link would replace the link itself, so the path is resolved first. A
    // dangling link fails here, before anything is written.
    if (std::filesystem::is_symlink(target, ec)) {
      target = std::filesystem::canonical(target, ec);
      if (ec) {
        result = std::unexpected(Error::from_infra(infra::Error::from_errno(ec.value(), module->source.path().native())
                                                       .context("Unable to create backup file")));
        break;
      }
    }
    if (auto r = replace_file(target, *text); !r) {
      result = std::unexpected(std::move(r.error()));
      break;
    }
  }
  table->erase(table->begin(), table->begin() + static_cast<ptrdiff_t>(done));
  return result;
}

}  // namespace quon::live
