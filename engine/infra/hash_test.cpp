#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "infra/blake3.hpp"
#include "infra/hex.hpp"
#include "infra/sha1.hpp"
#include "infra/siphash.hpp"
#include "infra/stable_map.hpp"

namespace quon::infra {
namespace {

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// A pseudo-random but fixed byte string of length n.
std::vector<uint8_t> noise(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return v;
}

// The reference key 00 01 .. 0f as the two little-endian key words.
constexpr uint64_t K0 = 0x0706050403020100ULL;
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHash, PublishedVectors24) {
  // The reference implementation's vectors: message 00 01 .. (n-1), key 00..0f.
  const uint64_t sip64[] = {0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
                            0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
                            0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
                            0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5};
  for (size_t n = 0; n < std::size(sip64); ++n) {
    auto msg = counting(n);
    SipHasher24 h(K0, K1);
    h.write(msg.data(), msg.size());
    EXPECT_EQ(h.finish(), sip64[n]) << n;
  }
  const char* sip128[] = {
      "a3817f04ba25a8e66df67214c7550293", "da87c1d86b99af44347659119b22fc45", "8177228da4a45dc7fca38bdef60affe4",
      "9c70b60c5267a94e5f33b6b02985ed51", "f88164c12d9c8faf7d0f6e7c7bcd5579", "1368875980776f8854527a07690e9627",
      "14eeca338b208613485ea0308fd7a15e", "a1f1ebbed8dbc153c0b84aa61ff08239", "3b62a9ba6258f5610f83e264f31497b4"};
  for (size_t n = 0; n < std::size(sip128); ++n) {
    const std::string want = sip128[n];
    auto msg = counting(n);
    const u128 v = siphash24_128(msg.data(), msg.size(), K0, K1);
    uint8_t bytes[16];
    std::memcpy(bytes, &v, 16);  // the first output word is the low half
    EXPECT_EQ(to_hex(bytes), want) << n;
  }
}

// OpenSSL's SipHash with the given rounds and output size, as an oracle.
std::vector<uint8_t> openssl_siphash(std::span<const uint8_t> msg, std::span<const uint8_t> key, unsigned c, unsigned d,
                                     size_t out_size) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  size_t size = out_size;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("size", &size), OSSL_PARAM_construct_uint("c-rounds", &c),
                         OSSL_PARAM_construct_uint("d-rounds", &d), OSSL_PARAM_construct_end()};
  std::vector<uint8_t> out(out_size);
  size_t len = 0;
  bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok || len != out_size) ADD_FAILURE() << "OpenSSL SipHash failed";
  return out;
}

TEST(SipHash, AgreesWithOpenSsl) {
  const auto key = counting(16);
  const uint8_t zero_key[16] = {};
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000}) {
    const auto msg = noise(n, static_cast<uint32_t>(n) + 3);
    struct Case {
      std::span<const uint8_t> key;
      uint64_t k0, k1;
    };
    for (Case k : {Case{key, K0, K1}, Case{zero_key, 0, 0}}) {
      auto want13 = openssl_siphash(msg, k.key, 1, 3, 8);
      EXPECT_EQ(to_hex(want13), [&] {
        uint64_t v = siphash13(msg.data(), msg.size(), k.k0, k.k1);
        return to_hex(std::span(reinterpret_cast<const uint8_t*>(&v), 8));
      }()) << n;
      auto want24 = openssl_siphash(msg, k.key, 2, 4, 16);
      u128 v = siphash24_128(msg.data(), msg.size(), k.k0, k.k1);
      EXPECT_EQ(to_hex(want24), to_hex(std::span(reinterpret_cast<const uint8_t*>(&v), 16))) << n;
    }
  }
}

TEST(SipHash, StreamingMatchesOneShot) {
  const auto msg = noise(100);
  const uint64_t whole = siphash13(msg.data(), msg.size());
  for (size_t cut1 : {0, 1, 3, 8, 13}) {
    for (size_t cut2 : {0, 1, 5, 8, 40}) {
      SipHasher13 h;
      h.write(msg.data(), cut1);
      h.write(msg.data() + cut1, cut2);
      h.write(msg.data() + cut1 + cut2, msg.size() - cut1 - cut2);
      EXPECT_EQ(h.finish(), whole) << cut1 << "," << cut2;
    }
  }
}

// CPython 3.11+ hashes bytes with SipHash-1-3; with PYTHONHASHSEED=0 its key is
// all zero. hash() is the signed value, with -1 turned into -2.
int64_t as_python_hash(uint64_t v) {
  const auto s = static_cast<int64_t>(v);
  return s == -1 ? -2 : s;
}

TEST(SipHash, MatchesCPythonBytesHashTable) {
  struct Case {
    const char* hex;
    int64_t hash;
  };
  // Computed with CPython 3.11 under PYTHONHASHSEED=0.
  const Case cases[] = {
      {"61", 4644417185603328019LL},
      {"616263", -4594863902769663758LL},
      {"616263ff", -1222198482973350627LL},
      {"6d6f64756c652e66756e63ff", 6201499479916951876LL},
      {"00010203040506", 3389392686435873370LL},
      {"0001020304050607", -1525574692105212182LL},
      {"000102030405060708", 8471974163824919394LL},
      {"000102030405060708090a0b0c0d0e", -932606700130547222LL},
      {"000102030405060708090a0b0c0d0e0f", -8542738587087157833LL},
      {"000102030405060708090a0b0c0d0e0f10", 5225236159122152477LL},
  };
  for (const Case& c : cases) {
    auto bytes = *from_hex(c.hex);
    EXPECT_EQ(as_python_hash(siphash13(bytes.data(), bytes.size())), c.hash) << c.hex;
  }
  EXPECT_EQ(as_python_hash(siphash13(counting(64).data(), 64)), 8493894268803903686LL);
  const std::string xs(1000, 'x');
  EXPECT_EQ(as_python_hash(siphash13(xs)), 1965751746081988357LL);
  // A text key of the stable maps is the text's bytes and 0xFF.
  EXPECT_EQ(as_python_hash(TextKey::hash("abc")), -1222198482973350627LL);
  EXPECT_EQ(as_python_hash(TextKey::hash("module.func")), 6201499479916951876LL);
}

std::filesystem::path temp_file(const std::string& name, std::span<const uint8_t> content) {
  auto path = std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  return path;
}

// Standard output of a shell command, or none when it fails.
std::optional<std::string> run(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (::pclose(f) != 0) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> venv_python() {
  const char* root = std::getenv("QUON_SOURCE_DIR");
  for (const char* v : {"py3.12", "py3.11", "py3.13"}) {
    auto p = std::filesystem::path(root ? root : ".") / ".venv" / v / "bin" / "python";
    if (std::filesystem::exists(p)) return p;
  }
  return std::nullopt;
}

TEST(SipHash, MatchesLiveCPythonBytesHash) {
  auto python = venv_python();
  if (!python) GTEST_SKIP() << "no CPython 3.11+ venv under .venv";
  std::vector<std::vector<uint8_t>> inputs;
  std::string lines;
  for (size_t n = 1; n <= 80; ++n) {
    inputs.push_back(noise(n, static_cast<uint32_t>(7 * n)));
    lines += to_hex(inputs.back()) + "\n";
  }
  auto file = temp_file("siphash-inputs", std::span(reinterpret_cast<const uint8_t*>(lines.data()), lines.size()));
  auto out = run("PYTHONHASHSEED=0 " + python->string() +
                 " -c 'import sys; [print(hash(bytes.fromhex(l))) for l in open(sys.argv[1]).read().split()]' " +
                 file.string());
  std::filesystem::remove(file);
  ASSERT_TRUE(out);
  std::istringstream in(*out);
  for (const auto& bytes : inputs) {
    int64_t want = 0;
    ASSERT_TRUE(in >> want);
    EXPECT_EQ(as_python_hash(siphash13(bytes.data(), bytes.size())), want) << to_hex(bytes);
  }
}

TEST(Blake3, MatchesB3sum) {
  EXPECT_EQ(to_hex(blake3(std::string_view())), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // Sizes around the 64-byte block and 1024-byte chunk boundaries, and large
  // enough inputs for the many-chunk SIMD paths.
  for (size_t n : {1, 64, 65, 1023, 1024, 1025, 8192, 100000, 1 << 20}) {
    auto data = noise(n, static_cast<uint32_t>(n));
    auto file = temp_file("blake3-input", data);
    auto out = run("b3sum --no-names " + file.string());
    std::filesystem::remove(file);
    ASSERT_TRUE(out) << "b3sum failed";
    EXPECT_EQ(to_hex(blake3(data)) + "\n", *out) << n;
    // Fed in uneven pieces.
    Blake3Hasher h;
    for (size_t i = 0; i < n; i += 777) h.update(data.data() + i, std::min<size_t>(777, n - i));
    EXPECT_EQ(h.finalize(), blake3(data)) << n;
  }
  // The extended output starts with the digest.
  std::array<uint8_t, 80> xof;
  Blake3Hasher().update("abc").finalize_into(xof);
  EXPECT_TRUE(std::equal(xof.begin(), xof.begin() + 32, blake3("abc").begin()));
}

TEST(Sha1, MatchesGitBlobIds) {
  EXPECT_EQ(to_hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  for (size_t n : {0, 1, 55, 56, 64, 1000, 300000}) {
    auto data = noise(n, static_cast<uint32_t>(n) + 11);
    auto file = temp_file("sha1-input", data);
    auto out = run("git hash-object --no-filters " + file.string());
    std::filesystem::remove(file);
    ASSERT_TRUE(out) << "git hash-object failed";
    const std::string header = "blob " + std::to_string(n) + std::string(1, '\0');
    Sha1Hasher h;
    h.update(header).update(data);
    EXPECT_EQ(to_hex(h.finalize()) + "\n", *out) << n;
  }
}

}  // namespace
}  // namespace quon::infra
