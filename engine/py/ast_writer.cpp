#include "py/ast_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "infra/fatal.hpp"
#include "infra/log.hpp"
#include "infra/stable_alloc.hpp"

namespace quon::py {

namespace {
constexpr std::string_view AST_WRITER_LOG_TARGET = "quon_engine::py::ast_writer";
constexpr std::string_view STEP = "    ";

// The end of the run of bytes from `i` that are written as they are (no '"',
// no '\\', no control character), eight bytes at a time: literals, docstrings
// above all, are long and mostly plain.
size_t plain_run_end(std::string_view text, size_t i) {
  constexpr uint64_t ONES = 0x0101010101010101ULL;
  constexpr uint64_t HIGH_BITS = 0x8080808080808080ULL;
  // Nonzero when some byte of `v` is zero (which one is not told).
  auto has_zero = [](uint64_t v) { return ((v - ONES) & ~v & HIGH_BITS) != 0; };
  while (i + 8 <= text.size()) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Bytes below 0x20 (those of 0x80 and above are plain), '"' and '\\'.
    const bool control = ((word - ONES * 0x20) & ~word & HIGH_BITS) != 0;
    if (control || has_zero(word ^ (ONES * '"')) || has_zero(word ^ (ONES * '\\'))) break;
    i += 8;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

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
  for (size_t i = plain_run_end(text, 0); i < text.size(); i = plain_run_end(text, i + 1)) {
    extra += static_cast<unsigned char>(text[i]) < 0x20 ? 3 : 1;
  }
  if (!reserve_room(extra)) return;
  buf_.reserve(buf_.size() + extra);
  size_t run = 0;  // start of the pending stretch copied as is
  for (size_t i = plain_run_end(text, 0); i < text.size(); i = plain_run_end(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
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
