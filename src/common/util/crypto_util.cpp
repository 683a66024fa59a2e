/*
 * Wraps OpenSSL's EVP MD5 in contexts that MdCtx frees and FinishHex turns into hex; Md5Hex,
 * Md5Stream and FileMd5Hex share them. The XXTEA pair works on words: ToWords turns the text into
 * little-endian words and a length word is appended. Encipher or Decipher then runs under the
 * 16-byte key from KeyWords, and ToBytes converts back. The Base64 functions carry the enciphered
 * bytes as text. Decryption tells a wrong key or damaged input only through the length word's
 * range check.
 */
#include "common/util/crypto_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/util/text_encoding.h"
#include "platform/base/fd_io.h"
#include "platform/files/root.h"

namespace crypto_util {
namespace {

// FileMd5Hex reads in blocks of this size; a short block marks the end.
constexpr size_t kFileBlock = 65536;
constexpr uint32_t kDelta = 0x9E3779B9;
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

MdCtx NewMd5() {
  MdCtx ctx(EVP_MD_CTX_new());
  // A context whose MD5 setup fails is dropped, so callers see null and return their failure
  // value.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string FinishHex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // A failed finish gives the empty text, which FileMd5Hex turns into "null" and Md5Stream::Hex
  // passes on.
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) return {};
  return sys_info::ToHex(digest, size);
}

// The 16 key bytes: the start of the key text, zero beyond its end and after its first NUL.
std::array<uint32_t, 4> KeyWords(std::string_view key) {
  unsigned char bytes[16] = {};
  for (size_t i = 0; i < 16 && i < key.size(); ++i) {
    if (key[i] == '\0') break;
    bytes[i] = static_cast<unsigned char>(key[i]);
  }
  std::array<uint32_t, 4> words{};
  for (int i = 0; i < 4; ++i) {
    // Little-endian: the key "abcd" gives words[0] = 0x64636261 and zero in the other three words.
    words[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) |
               (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }
  return words;
}

// Bytes as little-endian words, zero-padded.
std::vector<uint32_t> ToWords(std::string_view bytes) {
  // The word count rounds up: 5 bytes give 2 words, the top three bytes of the second one zero.
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    words[i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i % 4));
  }
  return words;
}

std::string ToBytes(const std::vector<uint32_t>& words, size_t length) {
  std::string out(length, '\0');
  // Only the first length bytes are taken, so padding is dropped; length must not exceed 4 *
  // words.size().
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((words[i / 4] >> (8 * (i % 4))) & 0xFF);
  return out;
}

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, uint32_t p, uint32_t e,
                   const std::array<uint32_t, 4>& k) {
  // The XXTEA mixing step; e and the low two bits of p choose one of the four key words.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encipher(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const uint32_t n = static_cast<uint32_t>(v.size()) - 1;
  // Fewer than two words are left unchanged.
  if (v.size() < 2) return;
  uint32_t z = v[n], y = 0, sum = 0, p = 0;
  // Rounds are 6 + 52 / word count: 3 words (n = 2) give 6 + 17 = 23 rounds, each adding kDelta to
  // sum.
  uint32_t q = 6 + 52 / (n + 1);
  while (q-- > 0) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    for (p = 0; p < n; ++p) {
      y = v[p + 1];
      // Each word is updated from its already-updated left neighbour z and the not-yet-updated
      // right neighbour y; the last word wraps round to v[0].
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    y = v[0];
    z = v[n] += Mx(sum, y, z, p, e, k);
  }
}

void Decipher(std::vector<uint32_t>& v, const std::array<uint32_t, 4>& k) {
  const uint32_t n = static_cast<uint32_t>(v.size()) - 1;
  if (v.size() < 2) return;
  uint32_t z = 0, y = v[0], p = 0;
  const uint32_t q = 6 + 52 / (n + 1);
  // sum starts where Encipher ended and drops by kDelta each round; unsigned wrap-around brings it
  // exactly to 0 after q rounds.
  uint32_t sum = q * kDelta;
  while (sum != 0) {
    const uint32_t e = (sum >> 2) & 3;
    // Words are undone in reverse order, v[n] down to v[1], then v[0] with p = 0.
    for (p = n; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Every 3 input bytes, or a final part group, become 4 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const size_t rest = in.size() - i;
  // One leftover byte gives two characters plus "==", two give three plus "="; 4 bytes therefore
  // encode to 8 characters.
  if (rest == 1) {
    const uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

namespace {

// A full 256-entry table: characters outside the alphabet decode as 0 (never read past it).
const std::array<uint8_t, 256>& DecodeTable() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

std::string Base64DecodeUnchecked(std::string_view in) {
  const auto& t = DecodeTable();
  size_t pad = 0;
  if (in.size() >= 1 && in[in.size() - 1] == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  // Each 4 characters give 3 bytes, less one per trailing "=": "QUJD" gives 3, "QUI=" gives 2.
  const size_t out_len = in.size() / 4 * 3 - pad;
  std::string out;
  out.reserve(out_len);
  // The out_len test stops at the expected length even when more groups follow.
  for (size_t i = 0; i + 4 <= in.size() && out.size() < out_len; i += 4) {
    const uint8_t a = t[static_cast<unsigned char>(in[i])];
    const uint8_t b = t[static_cast<unsigned char>(in[i + 1])];
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    // A "=" in the third place ends the group after one byte, in the fourth after two.
    if (in[i + 2] == '=' || out.size() >= out_len) continue;
    const uint8_t c = t[static_cast<unsigned char>(in[i + 2])];
    out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
    if (in[i + 3] == '=' || out.size() >= out_len) continue;
    const uint8_t d = t[static_cast<unsigned char>(in[i + 3])];
    out.push_back(static_cast<char>(((c & 0x03) << 6) | d));
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  // An empty text passes here and decodes to empty bytes.
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    // strchr also matches the terminating NUL, hence the second test; only characters before the
    // trailing padding are checked, so a "=" anywhere else fails.
    if (!std::strchr(kBase64Alphabet, in[i]) || in[i] == '\0') return std::nullopt;
  }
  return Base64DecodeUnchecked(in);
}


std::string Md5Hex(const void* data, uint32_t length) {
  MdCtx ctx = NewMd5();
  if (!ctx) return {};
  // A zero length never touches data, so a null pointer is accepted then; a non-zero length with
  // null data gives the empty text.
  if (length > 0 && (!data || EVP_DigestUpdate(ctx.get(), data, length) != 1)) return {};
  return FinishHex(ctx.get());
}

struct Md5Stream::State {
  // A null context (failed setup) makes Add do nothing and Hex return empty.
  MdCtx ctx = NewMd5();
  bool failed = false;
};

Md5Stream::Md5Stream() : state_(std::make_unique<State>()) {}

Md5Stream::~Md5Stream() = default;

void Md5Stream::Add(std::string_view bytes) {
  // After Hex the context is gone, so later pieces are ignored.
  if (!state_->ctx || bytes.empty()) return;
  // One failed update marks the stream, so Hex gives the empty text rather than a digest of part
  // of the bytes.
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) state_->failed = true;
}

std::string Md5Stream::Hex() {
  if (!state_->ctx || state_->failed) return {};
  std::string hex = FinishHex(state_->ctx.get());
  state_->ctx.reset();  // a second Hex gives the empty text, never a digest of nothing
  return hex;
}

std::string FileMd5Hex(std::wstring_view path) {
  static const std::string kNull = "null";
  // The file is opened by its real name, whatever characters the ANSI code page lacks.
  if (path.empty()) return kNull;
  const int fd = ::open(platform::HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kNull;
  struct stat st {};
  // A directory gives "null" like a path that cannot be opened.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return kNull;
  }
  MdCtx ctx = NewMd5();
  if (!ctx) {
    ::close(fd);
    return kNull;
  }
  std::vector<char> block;
  for (;;) {
    block.assign(kFileBlock, 0);
    // A failing read ends the file like its end does: the digest covers what was read.
    const size_t filled = platform::ReadExactly(fd, block.data(), kFileBlock).bytes;
    if (filled > 0) EVP_DigestUpdate(ctx.get(), block.data(), filled);
    // A block shorter than kFileBlock ends the loop, and so does a failed read; a file whose size
    // is a multiple of 64 KiB takes one more read that returns 0.
    if (filled < kFileBlock) break;
  }
  ::close(fd);
  const std::string hex = FinishHex(ctx.get());
  return hex.empty() ? kNull : hex;
}

std::string XxteaEncryptBase64(std::string_view key, std::string_view plaintext) {
  // The limit keeps the length within the 32-bit length word.
  if (plaintext.empty() || plaintext.size() > 0xFFFFFFFFu) return {};
  std::vector<uint32_t> words = ToWords(plaintext);
  // The length word lets decryption drop the zero padding ToWords added: 5 bytes give 2 data words
  // plus this one.
  words.push_back(static_cast<uint32_t>(plaintext.size()));
  Encipher(words, KeyWords(key));
  return Base64Encode(ToBytes(words, words.size() * 4));
}

std::string XxteaDecryptBase64(std::string_view key, std::string_view base64) {
  // Anything after an embedded NUL is ignored.
  base64 = base64.substr(0, base64.find('\0'));
  if (base64.empty() || base64.size() % 4 != 0) return {};
  const std::string data = Base64DecodeUnchecked(base64);
  // Keeps words.back() below from reading an empty vector.
  if (data.empty()) return {};
  std::vector<uint32_t> words = ToWords(data);
  // A single word is not deciphered; its capacity of 0 then fails the check below.
  if (words.size() >= 2) Decipher(words, KeyWords(key));
  // The last word holds the plaintext length, which must fit the words before it.
  const uint64_t capacity = 4 * static_cast<uint64_t>(words.size() - 1);
  const uint64_t length = words.back();
  // For a 5-byte plaintext there are 3 words, capacity 8, and the length 5 lies within [5, 8]. A
  // length below capacity - 3 would leave a whole padding word unused; one above capacity would
  // ask for more bytes than are stored.
  if (capacity < 3 || length < capacity - 3 || length > capacity) return {};
  return ToBytes(words, static_cast<size_t>(length));
}

}  // namespace crypto_util
