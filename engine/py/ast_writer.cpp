#include "py/ast_writer.hpp"

#include <algorithm>

#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "infra/stable_alloc.hpp"

namespace quon::py {

namespace {
constexpr std::string_view AST_WRITER_LOG_TARGET = "quon_engine::py::ast_writer";
constexpr std::string_view STEP = "    ";
}  // namespace

BufAstWriter::BufAstWriter(const BufAstWriter* parent, size_t max_len)
    : line_starts_{0}, max_len_(std::min(max_len, MAX_LEN)) {
  if (parent != nullptr) indent_ = parent->indent_;
}

bool BufAstWriter::reserve_room(size_t extra) {
  if (overflowed_) return false;
  if (extra > max_len_ - buf_.size()) {
    overflowed_ = true;
    return false;
  }
  return true;
}

void BufAstWriter::write(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) {
    infra::fatal("canonical text fragment contains a newline");
  }
  const bool indent = at_line_start();
  if (!reserve_room(text.size() + (indent ? indent_.size() : 0))) return;
  if (indent) buf_ += indent_;
  buf_ += text;
}

std::string BufAstWriter::release_text() {
  std::string out = std::move(buf_);
  buf_.clear();
  line_starts_.assign(1, 0);
  return out;
}

void BufAstWriter::write_nl() {
  if (!reserve_room(1)) return;
  buf_ += '\n';
  line_starts_.push_back(static_cast<uint32_t>(buf_.size()));
}

void BufAstWriter::indent_in() { indent_ += STEP; }

void BufAstWriter::indent_out() {
  if (indent_.size() >= STEP.size()) indent_.resize(indent_.size() - STEP.size());
}

void BufAstWriter::write_escaped(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  size_t extra = text.size();
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      extra += 1;
    } else if (c < 0x20) {
      extra += 3;
    }
  }
  if (!reserve_room(extra)) return;
  buf_.reserve(buf_.size() + extra);
  size_t run = 0;  // start of the pending stretch copied as is
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c >= 0x20) continue;
    buf_.append(text.substr(run, i - run));
    run = i + 1;
    if (c == '"' || c == '\\') {
      buf_ += '\\';
      buf_ += static_cast<char>(c);
    } else {
      const char esc[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xF]};
      buf_.append(esc, sizeof esc);
    }
  }
  buf_.append(text.substr(run));
}

void BufAstWriter::paste(const BufAstWriter& other) {
  if (other.indent_.size() != indent_.size()) {
    QUON_LOG_WARN(AST_WRITER_LOG_TARGET, "Indent mismatch: other={} self={}", other.indent_.size(), indent_.size());
  }
  if (other.overflowed_) overflowed_ = true;
  if (!reserve_room(other.buf_.size())) return;
  const auto base = static_cast<uint32_t>(buf_.size());
  // Sized up front so that pasting a writer into itself stays sound.
  const size_t n = other.line_starts_.size();
  line_starts_.reserve(line_starts_.size() + n - 1);
  for (size_t i = 1; i < n; ++i) line_starts_.push_back(base + other.line_starts_[i]);
  buf_ += other.buf_;
}

}  // namespace quon::py
