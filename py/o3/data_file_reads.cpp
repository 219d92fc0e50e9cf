// Files of the project that are no Python source, read while code runs.
//
// The interpreter raises the "open" audit event for builtins.open, io.open
// and os.open, and so for everything built on them (pathlib's read_text,
// json.load of an opened file, a template engine's loader). A hook in C
// sees each one, cheaply: it compares the event's name, and only while a
// span records does it look at the path. The path is read as the program
// gave it (a str, bytes or a pathlib path); a file descriptor or another
// path-like object is left alone, since its `__fspath__` is the program's
// own code and must run only when the program runs it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "core/code_unit.hpp"
#include "infra/log.hpp"
#include "live/data_files.hpp"
#include "pyapi.hpp"
#include "sensor_session.hpp"

namespace quon::o3 {
namespace {

int on_audit(const char* event, PyObject* args, void*) {
  if (event[0] != 'o') return 0;
  if (std::strcmp(event, "open") == 0) {
    if (SessionO3* s = active_session()) s->record_file_read(args);
  } else if (std::strcmp(event, "os.rename") == 0) {  // os.rename and os.replace
    if (SessionO3* s = active_session()) s->record_file_rename(args);
  }
  return 0;
}

std::optional<std::string> bytes_text(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (bytes == nullptr || PyBytes_AsStringAndSize(bytes, &data, &len) < 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(len));
}

// Whether `obj` is an instance of a type of the pathlib package (whose
// `__fspath__` only formats the path).
bool is_pathlib_path(PyObject* obj) {
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__"));
  if (!module || !PyUnicode_Check(module.get())) return false;
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(module.get(), &len);
  if (text == nullptr) return false;
  const std::string_view name(text, static_cast<size_t>(len));
  return name == "pathlib" || name.starts_with("pathlib.");
}

// The file system form of the path the program opens; nothing for what is
// no path text (see the top of the file).
std::optional<std::string> path_bytes(PyObject* file) {
  if (PyBytes_Check(file)) return bytes_text(file);
  PyRef text;
  if (PyUnicode_Check(file)) {
    text = PyRef::borrow(file);
  } else if (is_pathlib_path(file)) {
    text = PyRef::steal(PyOS_FSPath(file));
    if (text && PyBytes_Check(text.get())) return bytes_text(text.get());
  }
  if (!text || !PyUnicode_Check(text.get())) return std::nullopt;
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(text.get()));
  return bytes_text(encoded.get());
}

// What an open does with the file's content: writes it anew, so that it
// holds only what the program writes (mode "w" or "x", with "+" or not;
// flags that write with O_TRUNC or make the file with O_EXCL); reads what it
// held (mode "r", "r+" or "a+"; flags that read without O_TRUNC); or neither.
enum class OpenUse { OTHER, READS, REWRITES };

OpenUse open_use(PyObject* mode, PyObject* flags) {
  if (mode != nullptr && PyUnicode_Check(mode)) {
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(mode, &len);
    if (text == nullptr) return OpenUse::OTHER;
    const std::string_view m(text, static_cast<size_t>(len));
    const auto has = [&m](char c) { return m.find(c) != std::string_view::npos; };
    if (has('w') || has('x')) return OpenUse::REWRITES;
    return has('r') || (has('+') && has('a')) ? OpenUse::READS : OpenUse::OTHER;
  }
  if (flags == nullptr || !PyLong_Check(flags)) return OpenUse::OTHER;
  const long f = PyLong_AsLong(flags);
  if (f == -1) return OpenUse::OTHER;
  const bool truncates = (f & O_TRUNC) != 0;
  if ((f & O_ACCMODE) != O_RDONLY && (truncates || ((f & O_CREAT) != 0 && (f & O_EXCL) != 0))) return OpenUse::REWRITES;
  return (f & O_ACCMODE) != O_WRONLY && !truncates ? OpenUse::READS : OpenUse::OTHER;
}

int64_t nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

void watch_data_file_reads() {
  static const bool added = [] {
    // Not in the limited API; every CPython from 3.8 on exports it.
    using AddHook = int (*)(int (*)(const char*, PyObject*, void*), void*);
    auto add = reinterpret_cast<AddHook>(dlsym(RTLD_DEFAULT, "PySys_AddAuditHook"));
    if (add != nullptr && add(&on_audit, nullptr) >= 0) return true;
    PyErr_Clear();
    return false;
  }();
  if (!added) QUON_LOG_WARN(SENSOR_LOG_TARGET, "No audit hook: edits of files the tests read select no test");
}

std::optional<std::pair<std::string, std::string>> SessionO3::project_data_file(PyObject* file) const {
  std::optional<std::string> given = path_bytes(file);
  if (!given || given->empty() || given->find('\0') != std::string::npos) return std::nullopt;
  const env::Project& project = *config_.workspace->root_project();
  const std::string& root = project.root.native();
  // Most files a program opens lie outside the project: told apart
  // without a system call.
  if (given->front() == '/' && given->compare(0, root.size(), root) != 0 && given->find("..") == std::string::npos)
    return std::nullopt;
  std::string cwd;
  if (given->front() != '/') {
    std::array<char, 4096> buf;
    if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
    cwd = buf.data();
  }
  std::optional<std::string> rel = live::relative_to(*given, cwd, root);
  if (!rel || !live::is_data_file(*rel)) return std::nullopt;
  std::string path = root + "/" + *rel;
  // A directory of the project that holds an environment, or another
  // project of the workspace, is not the project's own.
  if (config_.workspace->resolve_path(std::string_view(path)).root != project.source_root) return std::nullopt;
  return std::pair{std::move(path), std::move(*rel)};
}

void SessionO3::record_file_read(PyObject* args) {
  // Checked again under the lock; a test's span sets the collector.
  if (probes_->closed || probes_->active_collector == nullptr) return;
  if (!config_.workspace || !config_.workspace->root_project()) return;
  if (!PyTuple_Check(args) || PyTuple_Size(args) < 3) return;
  KeptError kept;
  PyObject* mode = PyTuple_GetItem(args, 1);
  PyObject* flags = PyTuple_GetItem(args, 2);
  const OpenUse use = open_use(mode, flags);
  if (use == OpenUse::OTHER) return;
  std::optional<std::pair<std::string, std::string>> file = project_data_file(PyTuple_GetItem(args, 0));
  if (!file) return;
  const auto& [path, rel] = *file;

  if (use == OpenUse::REWRITES) {
    // What the span reads of it from now on is what it writes ("w+" reads
    // nothing else either). The clock the kernel stamps files with: a file
    // the open truncates or makes gets a change time no earlier than this.
    struct timespec now{};
    if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return;
    auto g = lock_session(session_);
    if (probes_->closed || probes_->active_collector == nullptr) return;
    rewritten_files_.insert_or_assign(path, nanos(now));
    return;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto g = lock_session(session_);
  if (probes_->closed || probes_->active_collector == nullptr) return;
  // Changed since the span opened it to write it (the open did not fail).
  if (auto it = rewritten_files_.find(path); it != rewritten_files_.end() && nanos(st.st_ctim) >= it->second) return;
  DataFileStamp& stamp = data_files_[path];
  const int64_t mtime = nanos(st.st_mtim), ctime = nanos(st.st_ctim);
  if (stamp.key.empty() || stamp.dev != st.st_dev || stamp.ino != st.st_ino || stamp.size != st.st_size ||
      stamp.mtime_ns != mtime || stamp.ctime_ns != ctime) {
    stamp = DataFileStamp{st.st_dev, st.st_ino, st.st_size, mtime, ctime, live::data_file_key(path)};
  }
  core::CoverageSpan* span =
      g->inner().get_span(core::DATA_FILE_SPAN_TYPE, live::data_file_span_name(rel, stamp.key), tracer::SpanFlags(0));
  // It records nothing of its own, yet it must count as used.
  span->collector.covered = true;
  probes_->active_collector->add_called_span(span);
}

void SessionO3::record_file_rename(PyObject* args) {
  if (probes_->closed || probes_->active_collector == nullptr) return;
  if (!config_.workspace || !config_.workspace->root_project()) return;
  if (!PyTuple_Check(args) || PyTuple_Size(args) < 2) return;
  KeptError kept;
  {
    auto g = lock_session(session_);
    // Spans this one interrupted forget what they wrote (see
    // `file_renames_`).
    ++file_renames_;
    if (rewritten_files_.empty()) return;
  }
  // Either may be no data file of the project (a temporary file elsewhere):
  // then the target holds what the span did not write, or nothing the span
  // wrote is moved.
  std::optional<std::pair<std::string, std::string>> from = project_data_file(PyTuple_GetItem(args, 0));
  std::optional<std::pair<std::string, std::string>> to = project_data_file(PyTuple_GetItem(args, 1));
  // A path this cannot read (another path-like object, a directory
  // descriptor it is relative to) may name any of them: none counts as
  // written by the span any more.
  bool unknown = !path_bytes(PyTuple_GetItem(args, 0)) || !path_bytes(PyTuple_GetItem(args, 1));
  for (Py_ssize_t i = 2; i < std::min<Py_ssize_t>(PyTuple_Size(args), 4); ++i) {
    PyObject* fd = PyTuple_GetItem(args, i);
    unknown |= fd == nullptr || !PyLong_Check(fd) || PyLong_AsLong(fd) != -1;
  }
  auto g = lock_session(session_);
  if (probes_->closed || probes_->active_collector == nullptr) return;
  if (unknown) {
    rewritten_files_.clear();
    return;
  }
  std::optional<int64_t> written;
  if (from) {
    if (auto it = rewritten_files_.find(from->first); it != rewritten_files_.end()) {
      written = it->second;
      rewritten_files_.erase(it);
    }
  }
  if (!to) return;
  // The target now holds the source's content, which the span wrote only
  // when it wrote the source. A rename stamps the file it moves with a
  // change time no earlier than the time kept.
  if (written) {
    rewritten_files_.insert_or_assign(to->first, *written);
  } else {
    rewritten_files_.erase(to->first);
  }
}

}  // namespace quon::o3
