/*
 * Turns worker messages into length-prefixed frames, writes them to a descriptor and reassembles
 * them on the vassal's side. Reading rests on missing(), which says how many bytes the front frame
 * still lacks: next() decodes once that is 0, and read_from() sizes each read by it before passing
 * the bytes to feed(). A length above the limit breaks the reader for good, and every later step
 * then fails through missing().
 */
#include "run/messages.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <unistd.h>

namespace quon::run {

std::string_view classification_name(DepGroupClassification c) {
  switch (c) {
    case DepGroupClassification::NoDependencies: return "NoDependencies";
    case DepGroupClassification::InProcDeps: return "InProcDeps";
    case DepGroupClassification::ExternalDeps: return "ExternalDeps";
    case DepGroupClassification::Broken: return "Broken";
  }
  return "Unknown";
}

std::map<std::string, std::string> DiscoveryGroupResult::to_attrs() const {
  return {
      {"allow_split", allow_split ? "true" : "false"},
      {"classification", std::string(classification_name(classification))},
  };
}

Bytes encode_worker_frame(const Worker2VassalMsg& msg) {
  // The four zero bytes keep the place of the length, which is known once the body is encoded
  // behind them: a one-byte body gives 5 - 4 = 1.
  Bytes frame(4, 0);
  infra::CodecWriter w(frame);
  infra::Codec<Worker2VassalMsg>::write(w, msg);
  uint32_t len = static_cast<uint32_t>(frame.size() - 4);
  std::memcpy(frame.data(), &len, 4);  // host byte order
  return frame;
}

Result<void> send_worker_msg(int fd, const Worker2VassalMsg& msg) {
  Bytes frame = encode_worker_frame(msg);
  size_t done = 0;
  // A write may take just part of the frame, so each pass resumes at done; an interrupted call is
  // repeated from the same place.
  while (done < frame.size()) {
    ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(infra::Error::last_os_error("writing worker link frame"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void WorkerFrameReader::feed(std::span<const uint8_t> bytes) {
  if (!broken_) buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<size_t> WorkerFrameReader::missing() {
  if (broken_) return std::unexpected(infra::Error::invalid_data("worker link dropped after an oversized frame"));
  // Until the length itself is whole, only its remainder is asked for: 3 buffered bytes give 1.
  if (buf_.size() < 4) return 4 - buf_.size();
  uint32_t len = 0;
  std::memcpy(&len, buf_.data(), 4);
  if (len > MAX_WORKER_FRAME) {
    // No way to find the next frame: drop everything; the link goes too.
    broken_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    return std::unexpected(infra::Error::invalid_data(fmt::format("Worker2VassalMsg too large: {}", len)));
  }
  size_t want = 4 + static_cast<size_t>(len);
  return buf_.size() >= want ? 0 : want - buf_.size();
}

Result<std::optional<Worker2VassalMsg>> WorkerFrameReader::next() {
  auto need = QUON_TRY(missing());
  if (need > 0) return std::optional<Worker2VassalMsg>{};
  uint32_t len = 0;
  std::memcpy(&len, buf_.data(), 4);
  auto body = std::span<const uint8_t>(buf_).subspan(4, len);
  auto msg = infra::decode<Worker2VassalMsg>(body);
  // The erase comes after the decode because body views buf_, and before the error return so that
  // a bad body cannot stay in front and fail again.
  buf_.erase(buf_.begin(), buf_.begin() + 4 + len);
  return std::optional<Worker2VassalMsg>(QUON_TRY_CTX(std::move(msg), "decoding Worker2VassalMsg"));
}

Result<WorkerFrameReader::Read> WorkerFrameReader::read_from(int fd) {
  for (;;) {
    auto need = QUON_TRY(missing());
    if (need == 0) {
      auto m = QUON_TRY(next());
      return Read{Status::Message, std::move(m)};
    }
    uint8_t chunk[256];
    // Never asking past the front frame leaves later frames in the socket. A 607-byte frame takes
    // reads of 4, 256, 256 and 91 bytes when each is filled.
    size_t want = need < sizeof chunk ? need : sizeof chunk;
    ssize_t n = ::read(fd, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Read{};
      return std::unexpected(infra::Error::last_os_error("reading worker link"));
    }
    if (n == 0) {
      if (buf_.empty()) return Read{Status::Closed, std::nullopt};
      return std::unexpected(infra::Error::unexpected_eof(
          fmt::format("worker link closed with {} bytes of an unfinished frame", buf_.size())));
    }
    feed(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
  }
}

}  // namespace quon::run
