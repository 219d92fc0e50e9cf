#include "core/compress.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <lz4frame.h>
#include <zstd.h>

namespace quon::core {

using infra::Error;

namespace {

Error zstd_error(std::string_view what, size_t code) {
  return Error::other(fmt::format("zstd {}: {}", what, ZSTD_getErrorName(code)));
}
Error lz4_error(std::string_view what, LZ4F_errorCode_t code) {
  return Error::other(fmt::format("lz4 {}: {}", what, LZ4F_getErrorName(code)));
}

Error too_large(uint64_t max_output) {
  return Error::invalid_data(fmt::format("decompressed data exceeds {} bytes", max_output));
}

constexpr size_t ZSTD_OUT_BUFFER = 32 * 1024;
constexpr int ZSTD_WORKER_JOB_SIZE = 1 << 20;

}  // namespace

// ---------------------------------------------------------------------------
// Zstandard

struct ZstdWriter::State {
  std::vector<uint8_t>* out;
  ZSTD_CCtx* cctx = nullptr;
  std::array<uint8_t, ZSTD_OUT_BUFFER> buf;
  bool finished = false;

  ~State() { ZSTD_freeCCtx(cctx); }

  // Runs the compressor over `input` with `op` until it has taken all input
  // (and, for flush and end, until it has output everything).
  Result<void> run(std::span<const uint8_t> input, ZSTD_EndDirective op) {
    if (finished) return std::unexpected(Error::other("zstd compressor used after its frame ended"));
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx, &o, &in, op);
      if (ZSTD_isError(left)) return std::unexpected(zstd_error("compression", left));
      out->insert(out->end(), buf.data(), buf.data() + o.pos);
      const bool done = op == ZSTD_e_continue ? in.pos == in.size : left == 0;
      if (done) return {};
    }
  }
};

ZstdWriter::ZstdWriter(std::unique_ptr<State> st) : st_(std::move(st)) {}
ZstdWriter::~ZstdWriter() = default;

Result<std::unique_ptr<ZstdWriter>> ZstdWriter::create(std::vector<uint8_t>& out, int level, int workers) {
  auto st = std::make_unique<State>();
  st->out = &out;
  st->cctx = ZSTD_createCCtx();
  if (st->cctx == nullptr) return std::unexpected(Error::other("zstd: cannot create a compressor"));
  const size_t r = ZSTD_CCtx_setParameter(st->cctx, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(r)) return std::unexpected(zstd_error("compression level", r));
  // A library built without threads refuses workers and compresses here.
  if (workers > 0 && !ZSTD_isError(ZSTD_CCtx_setParameter(st->cctx, ZSTD_c_nbWorkers, workers))) {
    // Jobs of 1 MiB (the library's choice at level 3 is 8 MiB) keep the work
    // left after the last write short.
    (void)ZSTD_CCtx_setParameter(st->cctx, ZSTD_c_jobSize, ZSTD_WORKER_JOB_SIZE);
  }
  return std::unique_ptr<ZstdWriter>(new ZstdWriter(std::move(st)));
}

Result<void> ZstdWriter::write_all(std::span<const uint8_t> bytes) { return st_->run(bytes, ZSTD_e_continue); }
Result<void> ZstdWriter::flush() { return st_->run({}, ZSTD_e_flush); }
Result<void> ZstdWriter::finish() {
  auto r = st_->run({}, ZSTD_e_end);
  st_->finished = true;
  return r;
}

// ---------------------------------------------------------------------------
// LZ4

namespace {

// One compression context kept per thread between frames. A new context
// zeroes its hash table at its first frame and its block buffer is
// allocated zeroed (together some 80 kB for 64 kB blocks): more work than
// compressing a test's payload of a few kilobytes, which every test of a
// worker does. A context comes back here only after its frame ended; the
// next LZ4F_compressBegin starts it afresh (with independent blocks each
// block is compressed from a reset state, so no frame sees another's data).
// The library drops a context's block buffer when its frame ends and zeroes
// a new one at the next frame's start, so the writer gathers its blocks
// itself (`Lz4Writer::State::pending`) and hands the library whole blocks
// with its own buffering off.
struct Lz4ContextCache {
  LZ4F_cctx* cctx = nullptr;
  ~Lz4ContextCache() { LZ4F_freeCompressionContext(cctx); }

  LZ4F_cctx* take() { return std::exchange(cctx, nullptr); }
  // Keeps `c` for the next frame (or frees it when one is kept already).
  void give(LZ4F_cctx* c) {
    if (cctx == nullptr) {
      cctx = c;
    } else {
      LZ4F_freeCompressionContext(c);
    }
  }
};

thread_local Lz4ContextCache t_lz4_contexts;

}  // namespace

struct Lz4Writer::State {
  std::vector<uint8_t>* out;
  LZ4F_cctx* cctx = nullptr;
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  // The library writes here and what it wrote is appended; left
  // uninitialised (a block's bound is some 64 kB, a payload often far less).
  std::unique_ptr<uint8_t[]> scratch;
  size_t scratch_size = 0;
  // The bytes of the frame's next block, up to `block` of them: the blocks
  // fall where the library's own buffering would put them (every `block`
  // bytes of the frame, and at each flush).
  std::vector<uint8_t> pending;
  size_t block = 0;
  bool begun = false;
  bool finished = false;
  bool failed = false;

  ~State() {
    // Only a context whose frame ended is used again.
    if (finished && !failed) {
      t_lz4_contexts.give(cctx);
    } else {
      LZ4F_freeCompressionContext(cctx);
    }
  }

  // Compresses `bytes`, at most one block, into a block of the frame.
  Result<void> compress_block(std::span<const uint8_t> bytes) {
    return emit(LZ4F_compressBound(bytes.size(), &prefs), "compression", [&](uint8_t* dst, size_t cap) {
      return LZ4F_compressUpdate(cctx, dst, cap, bytes.data(), bytes.size(), nullptr);
    });
  }

  Result<void> compress_pending() {
    if (pending.empty()) return {};
    QUON_TRY(compress_block(pending));
    pending.clear();
    return {};
  }

  // Calls `op(dst, cap)` with room for `cap` bytes and appends what it wrote.
  template <class Op>
  Result<void> emit(size_t cap, std::string_view what, Op&& op) {
    if (scratch_size < cap) {
      scratch = std::make_unique_for_overwrite<uint8_t[]>(cap);
      scratch_size = cap;
    }
    const size_t n = op(scratch.get(), cap);
    if (LZ4F_isError(n)) {
      failed = true;
      return std::unexpected(lz4_error(what, n));
    }
    out->insert(out->end(), scratch.get(), scratch.get() + n);
    return {};
  }
};

Lz4Writer::Lz4Writer(std::unique_ptr<State> st) : st_(std::move(st)) {}
Lz4Writer::~Lz4Writer() = default;

Result<std::unique_ptr<Lz4Writer>> Lz4Writer::create(std::vector<uint8_t>& out) {
  auto st = std::make_unique<State>();
  st->out = &out;
  st->cctx = t_lz4_contexts.take();
  if (st->cctx == nullptr) {
    const LZ4F_errorCode_t r = LZ4F_createCompressionContext(&st->cctx, LZ4F_VERSION);
    if (LZ4F_isError(r)) return std::unexpected(lz4_error("compressor", r));
  }
  // The library's default is linked blocks; payloads use independent ones.
  st->prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  st->prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  st->prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  st->prefs.frameInfo.contentSize = 0;
  st->prefs.frameInfo.dictID = 0;
  // Every call compresses what it is given: `pending` makes the blocks.
  st->prefs.autoFlush = 1;
  return std::unique_ptr<Lz4Writer>(new Lz4Writer(std::move(st)));
}

Result<void> Lz4Writer::begin(size_t first_write) {
  State& st = *st_;
  st.block = first_write <= 64 * 1024 ? 64 * 1024 : first_write <= 256 * 1024 ? 256 * 1024 : 4 * 1024 * 1024;
  st.prefs.frameInfo.blockSizeID = st.block == 64 * 1024    ? LZ4F_max64KB
                                   : st.block == 256 * 1024 ? LZ4F_max256KB
                                                            : LZ4F_max4MB;
  QUON_TRY(st.emit(LZ4F_HEADER_SIZE_MAX, "frame header",
                   [&](uint8_t* dst, size_t cap) { return LZ4F_compressBegin(st.cctx, dst, cap, &st.prefs); }));
  st.begun = true;
  return {};
}

Result<void> Lz4Writer::write_all(std::span<const uint8_t> bytes) {
  State& st = *st_;
  if (st.finished) return std::unexpected(Error::other("lz4 compressor used after its frame ended"));
  if (!st.begun) QUON_TRY(begin(bytes.size()));
  while (!bytes.empty()) {
    if (st.pending.empty() && bytes.size() >= st.block) {
      QUON_TRY(st.compress_block(bytes.first(st.block)));
      bytes = bytes.subspan(st.block);
      continue;
    }
    const size_t take = std::min(bytes.size(), st.block - st.pending.size());
    st.pending.insert(st.pending.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (st.pending.size() == st.block) QUON_TRY(st.compress_pending());
  }
  return {};
}

Result<void> Lz4Writer::flush() {
  State& st = *st_;
  if (st.finished) return std::unexpected(Error::other("lz4 compressor used after its frame ended"));
  if (!st.begun) return {};
  QUON_TRY(st.compress_pending());
  return st.emit(LZ4F_compressBound(0, &st.prefs), "flush",
                 [&](uint8_t* dst, size_t cap) { return LZ4F_flush(st.cctx, dst, cap, nullptr); });
}

Result<void> Lz4Writer::finish() {
  State& st = *st_;
  if (st.finished) return std::unexpected(Error::other("lz4 compressor used after its frame ended"));
  if (!st.begun) QUON_TRY(begin(0));
  QUON_TRY(st.compress_pending());
  st.finished = true;
  return st.emit(LZ4F_compressBound(0, &st.prefs), "frame end",
                 [&](uint8_t* dst, size_t cap) { return LZ4F_compressEnd(st.cctx, dst, cap, nullptr); });
}

// ---------------------------------------------------------------------------
// Readers

namespace {

class ZstdReader final : public FrameReader {
 public:
  ZstdReader(std::span<const uint8_t> in, uint64_t max_output) : in_(in), max_output_(max_output) {}
  ~ZstdReader() override { ZSTD_freeDStream(ds_); }

  Result<void> init() {
    ds_ = ZSTD_createDStream();
    if (ds_ == nullptr) return std::unexpected(Error::other("zstd: cannot create a decompressor"));
    const size_t r = ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, ZSTD_MAX_WINDOW_LOG);
    if (ZSTD_isError(r)) return std::unexpected(zstd_error("window limit", r));
    chunk_ = ZSTD_DStreamInSize();
    return {};
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    return step(out.data(), out.size());
  }

  Result<void> finish_frame() override {
    std::array<uint8_t, 4096> scratch;
    while (open_) {
      auto n = QUON_TRY(step(scratch.data(), scratch.size()));
      if (n == 0) break;
    }
    return {};
  }

  uint64_t consumed() const override { return pos_ + buf_.pos; }
  uint64_t produced() const override { return produced_; }

 private:
  // Produces at least one byte, or 0 at the end of the input after a complete
  // frame; fails inside a frame that the input cuts short.
  Result<size_t> step(uint8_t* dst, size_t cap) {
    ZSTD_outBuffer o{dst, cap, 0};
    for (;;) {
      if (buf_.pos == buf_.size && pos_ + buf_.size < in_.size()) {
        pos_ += buf_.size;
        const size_t n = std::min(chunk_, in_.size() - pos_);
        buf_ = ZSTD_inBuffer{in_.data() + pos_, n, 0};
      }
      const size_t before_in = buf_.pos;
      const size_t hint = ZSTD_decompressStream(ds_, &o, &buf_);
      if (ZSTD_isError(hint)) return std::unexpected(zstd_error("decompression", hint));
      // A call that took no input and gave no output leaves the frame state
      // as it was (at a frame boundary the decoder already asks for a header).
      if (buf_.pos != before_in || o.pos != 0) open_ = hint != 0;
      if (buf_.pos != before_in) started_ = true;
      if (o.pos != 0) {
        produced_ += o.pos;
        if (produced_ > max_output_) return std::unexpected(too_large(max_output_));
        return o.pos;
      }
      const bool input_left = buf_.pos < buf_.size || pos_ + buf_.size < in_.size();
      if (!input_left) {
        if (open_) return std::unexpected(Error::other("zstd frame is incomplete"));
        if (!started_) return std::unexpected(Error::other("zstd: input holds no frame"));
        return size_t{0};
      }
    }
  }

  std::span<const uint8_t> in_;
  uint64_t max_output_;
  ZSTD_DStream* ds_ = nullptr;
  size_t chunk_ = 0;
  size_t pos_ = 0;  // start of buf_ in in_
  ZSTD_inBuffer buf_{nullptr, 0, 0};
  bool open_ = false;     // inside a frame
  bool started_ = false;  // some input was taken
  uint64_t produced_ = 0;
};

class Lz4Reader final : public FrameReader {
 public:
  Lz4Reader(std::span<const uint8_t> in, uint64_t max_output) : in_(in), max_output_(max_output) {}
  ~Lz4Reader() override { LZ4F_freeDecompressionContext(dctx_); }

  Result<void> init() {
    const LZ4F_errorCode_t r = LZ4F_createDecompressionContext(&dctx_, LZ4F_VERSION);
    if (LZ4F_isError(r)) return std::unexpected(lz4_error("decompressor", r));
    return {};
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    return step(out.data(), out.size());
  }

  Result<void> finish_frame() override {
    std::array<uint8_t, 4096> scratch;
    while (open_) {
      auto n = QUON_TRY(step(scratch.data(), scratch.size()));
      if (n == 0) break;
    }
    return {};
  }

  uint64_t consumed() const override { return pos_; }
  uint64_t produced() const override { return produced_; }

 private:
  Result<size_t> step(uint8_t* dst, size_t cap) {
    for (;;) {
      size_t dst_size = cap;
      size_t src_size = in_.size() - pos_;
      const size_t hint = LZ4F_decompress(dctx_, dst, &dst_size, in_.data() + pos_, &src_size, nullptr);
      if (LZ4F_isError(hint)) return std::unexpected(lz4_error("decompression", hint));
      pos_ += src_size;
      if (src_size != 0) started_ = true;
      if (src_size != 0 || dst_size != 0) open_ = hint != 0;
      if (dst_size != 0) {
        produced_ += dst_size;
        if (produced_ > max_output_) return std::unexpected(too_large(max_output_));
        return dst_size;
      }
      if (pos_ == in_.size()) {
        if (open_) {
          // Output held back inside the decoder comes out on a call without input.
          if (src_size != 0) continue;
          return std::unexpected(Error::other("lz4 frame is incomplete"));
        }
        if (!started_) return std::unexpected(Error::other("lz4: input holds no frame"));
        return size_t{0};
      }
      if (src_size == 0 && dst_size == 0 && open_) {
        return std::unexpected(Error::other("lz4 decompressor made no progress"));
      }
    }
  }

  std::span<const uint8_t> in_;
  uint64_t max_output_;
  LZ4F_dctx* dctx_ = nullptr;
  size_t pos_ = 0;
  bool open_ = false;
  bool started_ = false;
  uint64_t produced_ = 0;
};

}  // namespace

Result<std::unique_ptr<FrameReader>> FrameReader::create(CompressType type, std::span<const uint8_t> in,
                                                         uint64_t max_output) {
  if (type == CompressType::Zstd) {
    auto r = std::make_unique<ZstdReader>(in, max_output);
    QUON_TRY(r->init());
    return std::unique_ptr<FrameReader>(std::move(r));
  }
  auto r = std::make_unique<Lz4Reader>(in, max_output);
  QUON_TRY(r->init());
  return std::unique_ptr<FrameReader>(std::move(r));
}

namespace detail {
Result<PayloadWriter> payload_writer(CompressType type, std::vector<uint8_t>& out) {
  PayloadWriter w;
  if (type == CompressType::Zstd) {
    auto z = QUON_TRY(ZstdWriter::create(out, PAYLOAD_ZSTD_LEVEL));
    w.zstd = std::move(z);
  } else {
    auto l = QUON_TRY(Lz4Writer::create(out));
    w.lz4 = std::move(l);
  }
  return w;
}
}  // namespace detail

Result<std::vector<uint8_t>> compress_bytes(CompressType type, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  auto w = QUON_TRY(detail::payload_writer(type, out));
  QUON_TRY(w.writer().write_all(bytes));
  QUON_TRY(w.finish());
  return out;
}

Result<std::vector<uint8_t>> decompress_bytes(CompressType type, std::span<const uint8_t> bytes, uint64_t max_output) {
  auto reader = QUON_TRY(FrameReader::create(type, bytes, max_output));
  std::vector<uint8_t> out;
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    auto n = QUON_TRY(reader->read(buf));
    if (n == 0) return out;
    out.insert(out.end(), buf.data(), buf.data() + n);
  }
}

}  // namespace quon::core
