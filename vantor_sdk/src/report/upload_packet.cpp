/*
 * Builds the upload packet for one event and takes apart the collector's answer. BuildRequestBody
 * runs the steps in order: MakeRequestPackage, EncodeRequestPackage, GzipAndEncrypt,
 * MakeSocketRequestPackage, then Frame. It checks the size three times: a cheap floor before
 * anything is copied, the exact encoding, and the framed payload. The answer runs the other way,
 * through ParseSocketResponsePackage and then DecodeResponseDetail, which calls DecryptAndGunzip.
 * Encryption and decryption both use the one session key that VantorSessionKey::Instance makes the
 * first time it is used. Compression uses one Deflater per thread, and the settings are read again
 * on each call.
 */
#include "report/upload_packet.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/util/crypto_util.h"
#include "common/util/logger.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/files/settings.h"
#include "report/vantor_config.h"

namespace {

// Size of the stack buffer that GzipUncompress inflates into on each pass.
constexpr size_t kChunk = 16 * 1024;

// The collector's deployment key pair: the public key, a default session key and that key
// wrapped with the public key. Each can be replaced through its setting.
constexpr const char* kDefaultPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQCkMSt0jIGBgUCS9vAU54unM4lZ\n"
    "mLy7pJqIAot/hBL4XlobXwIa7FnDW+d+mjYRNBekgUDVBnZ/P39cmn1k2iBCR+EJ\n"
    "f67Kh1WHUU3wEIn8bjsCJhYm7p9Yqxp/0DP8N3HQEoKqNCK2ORNVv4jLDKn1AW8a\n"
    "r+loma+pJAsEcpWBtQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kDefaultSessionKey = "3f3ae1185a588751";
constexpr const char* kDefaultWrappedSessionKey =
    "fkVPwEibMo5MyTrVSSuLEmeRVFbV2IRtzWOcKpsTVWl9x2vxdjDCBe4hkUfadHwLS9cFDcmTu+2PINEgBCobUoQa6pK"
    "JFMlmlxMDK5c82uOoH4HPCQ245Iu+M8wmrZXnvesD+7jsfEHRZx0busHFEJ8VbhC8Hyl6iDQiL6QkjCI=";

// An empty setting counts the same as a missing one, so the built-in fallback is returned; a
// setting cannot blank out a default.
std::string StringSetting(const char* pointer, const char* fallback) {
  const std::string value = platform::TextSetting(pointer).value_or("");
  return value.empty() ? std::string(fallback) : value;
}

// Wall-clock milliseconds since the epoch, taken from the platform clock. It is used when an event
// carries no readable time of its own.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::SystemNow().time_since_epoch())
      .count();
}

// The codec's records and streams are released through their own Free functions, so each early
// return below frees whatever had been made so far.
struct StreamFree {
  void operator()(tagcodec::Stream* s) const { tagcodec::Stream::Free(s); }
};
using StreamPtr = std::unique_ptr<tagcodec::Stream, StreamFree>;

struct EventFree {
  void operator()(event::EventRecord* r) const { event::EventRecord::Free(r); }
};
struct ZupFree {
  void operator()(ZupPacket* r) const { ZupPacket::Free(r); }
};

// Both directions share this helper. Inputs that are not a whole number of 16-byte blocks are
// refused before a context is made, because padding is turned off below.
std::optional<std::string> AesCbc(std::string_view key16, std::string_view bytes, bool encrypt) {
  if (key16.size() != 16 || bytes.size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  const auto* key = reinterpret_cast<const unsigned char*>(key16.data());
  // One block of slack beyond the input, for the final call. With padding off, n1 + n2 comes to
  // exactly the input size.
  std::string out(bytes.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // The chain stops at the first OpenSSL call that does not return 1. The context is freed on
  // every path before the result is looked at.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, key, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                             reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<int>(bytes.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string CollectorPublicKeyPem() {
  return StringSetting("/analytics/collector_public_key", kDefaultPublicKeyPem);
}

// A value that does not start with a number, or that overflows, falls back to the current time. A
// trailing tail is ignored: "1700000000000x" gives 1700000000000, while "abc" gives NowMs().
int64_t EventTimeOf(const EventParams& params) {
  auto it = params.find("event_time");
  if (it == params.end()) return NowMs();
  const char* text = it->second.c_str();
  char* end = nullptr;
  // strtoll only sets errno on overflow, so errno is cleared first to tell a fresh ERANGE from an
  // old one.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || errno == ERANGE) return NowMs();
  return value;
}

std::string EscapeEventValue(std::string_view value) {
  std::string out;
  // Three bytes per input byte is the worst case, when every character is one of the four escaped
  // ones.
  out.reserve(value.size() * 3);
  for (char c : value) {
    switch (c) {
      // Cutting the value at a zero byte means "a=b\0c" yields "a%3Db" and the rest is never sent.
      case '\0': return out;
      case '\r':
      case '\n': out.push_back(' '); break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

// Must count exactly as EscapeEventValue writes. CR and LF count as 1 because each becomes one
// space, and counting stops at the first zero byte.
size_t EscapedEventValueSize(std::string_view value) {
  size_t size = 0;
  for (char c : value) {
    if (c == '\0') break;
    size += (c == '&' || c == '+' || c == '=' || c == '|') ? 3 : 1;
  }
  return size;
}

// Keys are counted unescaped because MakeRequestPackage appends them as they are. Only values pass
// through EscapeEventValue.
size_t EventEncodingFloor(const std::string& event_code, const EventParams& params) {
  size_t size = event_code.size();
  for (const auto& [key, value] : params) size += key.size() + EscapedEventValueSize(value);
  return size;
}

int FillRequestPackage(common::RequestPackage* package) {
  if (!package) return tagcodec::kInvalid;
  // Read by reference from the stored configuration, so the app key in force at build time is the
  // one sent.
  const std::string& app_key = StoredVantorConfig().app_key;
  package->tag0_number = 2;
  // Each assignment runs only while the previous one succeeded, and the first failing code is
  // returned.
  int rc = tagcodec::Buffer::Assign(package->app_key, app_key.data(), static_cast<int64_t>(app_key.size()));
  if (rc == tagcodec::kOk) rc = tagcodec::Buffer::Assign(package->tag3_text, "1.1.2.3", 7);
  if (rc == tagcodec::kOk) rc = tagcodec::Buffer::Assign(package->tag10_text, "win", 3);
  return rc;
}

// An event is encoded on its own into a stream and placed as bytes in the package's event list.
// Any codec failure gives null, and no partial package comes out.
RequestPackagePtr MakeRequestPackage(const std::string& event_code, const EventParams& params) {
  event::EventRecord* raw_event = nullptr;
  if (event::EventRecord::Create(&raw_event) != tagcodec::kOk) return nullptr;
  std::unique_ptr<event::EventRecord, EventFree> record(raw_event);

  int rc = tagcodec::Buffer::Assign(record->event_code, event_code.data(),
                                    static_cast<int64_t>(event_code.size()));
  record->event_time = EventTimeOf(params);
  for (const auto& [key, value] : params) {
    // The rc check at the top of each pass also stops the loop when assigning the event code has
    // failed.
    if (rc != tagcodec::kOk) break;
    const std::string escaped = EscapeEventValue(value);
    rc = tagcodec::Map::Append(record->params, key.data(), static_cast<int64_t>(key.size()),
                               escaped.data(), static_cast<int64_t>(escaped.size()));
  }
  if (rc != tagcodec::kOk) return nullptr;

  StreamPtr element(tagcodec::Stream::Create());
  if (!element || tagcodec::writeStruct(element.get(), record.get()) != tagcodec::kOk) return nullptr;
  // The record is freed once its bytes are in `element`, before the outer package is allocated, so
  // both are never held at once.
  record.reset();

  common::RequestPackage* raw_package = nullptr;
  if (common::RequestPackage::Create(&raw_package) != tagcodec::kOk) return nullptr;
  RequestPackagePtr package(raw_package);
  if (FillRequestPackage(package.get()) != tagcodec::kOk) return nullptr;
  if (tagcodec::FieldList::Append(package->events, tagcodec::Stream::Data(element.get()),
                                  tagcodec::Stream::Length(element.get())) != tagcodec::kOk) {
    return nullptr;
  }
  return package;
}

std::optional<std::string> EncodeRequestPackage(const common::RequestPackage* package) {
  if (!package) return std::nullopt;
  StreamPtr stream(tagcodec::Stream::Create());
  if (!stream || package->WriteFields(stream.get()) != tagcodec::kOk) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(tagcodec::Stream::Data(stream.get())),
                     tagcodec::Stream::Length(stream.get()));
}

namespace {

// One gzip compressor per thread, set up once and reset for every packet: setting up and tearing
// down a full deflate state per event costs far more than compressing a small packet.
class Deflater {
 public:
  // windowBits 31 is 15 plus 16, zlib's gzip wrapper with the largest window. A failed init leaves
  // `ready_` false, and every Compress then returns -1.
  Deflater() {
    ready_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  int64_t Compress(std::string_view bytes, std::string& out) {
    // The reset reuses the state set up in the constructor and sets total_out back to zero, so
    // total_out below counts only this packet.
    if (!ready_ || deflateReset(&zs_) != Z_OK) return -1;
    const size_t before = out.size();
    // The space is grown by deflateBound for this input and then trimmed to what deflate actually
    // wrote.
    out.resize(before + deflateBound(&zs_, static_cast<uLong>(bytes.size())));
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs_.avail_in = static_cast<uInt>(bytes.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs_.avail_out = static_cast<uInt>(out.size() - before);
    // The bound always fits the whole stream, so one call finishes it.
    if (deflate(&zs_, Z_FINISH) != Z_STREAM_END) {
      out.resize(before);
      return -1;
    }
    out.resize(before + zs_.total_out);
    return static_cast<int64_t>(zs_.total_out);
  }

 private:
  z_stream zs_{};
  bool ready_ = false;
};

}  // namespace

int64_t GzipCompress(std::string_view bytes, std::string& out) {
  // Refusing inputs above half of uInt's range keeps deflateBound, which is a little above the
  // input size, inside uInt for avail_out.
  if (bytes.size() > std::numeric_limits<uInt>::max() / 2) return -1;
  // Each thread gets its own compressor, so upload workers compress side by side with no lock.
  thread_local Deflater deflater;
  return deflater.Compress(bytes, out);
}

int64_t GzipUncompress(std::string_view bytes, std::string& out, size_t limit) {
  if (bytes.size() > std::numeric_limits<uInt>::max()) return -1;
  z_stream zs{};
  // Again windowBits 31, so only a gzip stream is accepted; a raw zlib stream fails the header
  // check.
  if (inflateInit2(&zs, 31) != Z_OK) return -1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  const size_t before = out.size();
  unsigned char chunk[kChunk];
  int rc = Z_OK;
  size_t inflated = 0;
  while (rc != Z_STREAM_END) {
    // One byte more than the limit leaves room to see a stream that goes past it, and no more.
    const size_t room = std::min(kChunk, limit - inflated + 1);
    zs.next_out = chunk;
    zs.avail_out = static_cast<uInt>(room);
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = room - zs.avail_out;
    inflated += produced;
    // A data, memory or dictionary error, a stream whose data ends before its member does (no
    // progress possible), or one that goes past the limit.
    if ((rc != Z_OK && rc != Z_STREAM_END) || inflated > limit) {
      inflateEnd(&zs);
      out.resize(before);
      return -1;
    }
    // Output is appended only after the checks, so a refused stream leaves `out` back at `before`.
    out.append(reinterpret_cast<const char*>(chunk), produced);
  }
  inflateEnd(&zs);
  return static_cast<int64_t>(inflated);
}

std::optional<std::string> Aes128CbcEncrypt(std::string_view key16, std::string_view bytes) {
  return AesCbc(key16, bytes, true);
}

std::optional<std::string> Aes128CbcDecrypt(std::string_view key16, std::string_view bytes) {
  return AesCbc(key16, bytes, false);
}

std::optional<std::string> GzipAndEncrypt(std::string_view bytes) {
  std::string compressed;
  if (GzipCompress(bytes, compressed) < 0) return std::nullopt;
  // PKCS#7 padding is always added. For 30 compressed bytes k is 2, giving 32 bytes; for 32 bytes
  // k is 16, and a whole block of 0x10 is added.
  const size_t k = 16 - compressed.size() % 16;
  compressed.append(k, static_cast<char>(k));
  // An empty session key fails AesCbc's length check, so the event is not built.
  return Aes128CbcEncrypt(VantorSessionKey::Instance().key, compressed);
}

std::optional<std::string> DecryptAndGunzip(std::string_view bytes) {
  // Checked here as well, so no decryption is tried for a length AesCbc would refuse. Decryption
  // leaves the PKCS#7 bytes in place, and inflating stops at the end of the gzip member before
  // them.
  if (bytes.size() % 16 != 0) return std::nullopt;
  auto plain = Aes128CbcDecrypt(VantorSessionKey::Instance().key, bytes);
  if (!plain) return std::nullopt;
  std::string out;
  if (GzipUncompress(*plain, out, kMaxAnswerBody) < 0) return std::nullopt;
  return out;
}

SocketRequestPackagePtr MakeSocketRequestPackage(std::string_view encrypted) {
  common::SocketRequestPackage* raw = nullptr;
  if (common::SocketRequestPackage::Create(&raw) != tagcodec::kOk) return nullptr;
  SocketRequestPackagePtr package(raw);
  const std::string& wrapped = VantorSessionKey::Instance().wrapped;
  // The header entries are appended in this order, and the first failed append returns null.
  const std::pair<const char*, std::string_view> header[] = {
      {"sdk_platform", "2"}, {"encr_type", "rsapost"}, {"version", "v2"},
      {"cmd", "request_v2"}, {"van_key", wrapped},     {"zup_version", "3.0"},
      {"TYPE_COMPRESS", "2"},
  };
  for (const auto& [key, value] : header) {
    if (tagcodec::Map::Append(package->header, key, static_cast<int64_t>(std::strlen(key)), value.data(),
                              static_cast<int64_t>(value.size())) != tagcodec::kOk) {
      return nullptr;
    }
  }
  if (tagcodec::Buffer::Assign(package->body, encrypted.data(), static_cast<int64_t>(encrypted.size())) !=
      tagcodec::kOk) {
    return nullptr;
  }
  return package;
}

namespace {

// The outer record's encoding framed; none when it fails, and when the payload is above
// kMaxFramePayload, whose size then goes to `*payload_size`.
std::optional<std::string> Frame(const common::SocketRequestPackage* package, size_t* payload_size) {
  if (!package) return std::nullopt;
  StreamPtr stream(tagcodec::Stream::Create());
  if (!stream || package->WriteFields(stream.get()) != tagcodec::kOk) return std::nullopt;
  const size_t n = tagcodec::Stream::Length(stream.get());
  // An oversize payload is reported through `payload_size` only. A failed encoding leaves that
  // value alone.
  if (n > kMaxFramePayload) {
    if (payload_size) *payload_size = n;
    return std::nullopt;
  }
  // The length counts the two length bytes and the CR LF. A 100-byte payload gives total 104,
  // written as 0x00 0x68. The largest payload, 65531, gives 65535, the highest value 16 bits can
  // hold.
  const size_t total = n + 4;
  std::string frame;
  frame.reserve(total);
  frame.push_back(static_cast<char>((total >> 8) & 0xFF));
  frame.push_back(static_cast<char>(total & 0xFF));
  frame.append(reinterpret_cast<const char*>(tagcodec::Stream::Data(stream.get())), n);
  frame += "\r\n";
  return frame;
}

}  // namespace

std::optional<std::string> FrameSocketRequestPackage(const common::SocketRequestPackage* package) {
  return Frame(package, nullptr);
}

bool BuildRequestBody(const std::string& event_code, const EventParams& params, std::string& out,
                      size_t* oversize) {
  size_t unused = 0;
  // Binding a reference to either the caller's counter or a local one lets each check below write
  // the size found without a null test.
  size_t& too_large = oversize ? *oversize : unused;
  too_large = 0;
  if (event_code.empty()) return false;
  // No session key the collector can open: nothing is sent that it could not read.
  if (VantorSessionKey::Instance().wrapped.empty()) return false;
  // Copying and escaping a value far beyond one frame would cost memory for nothing.
  const size_t floor = EventEncodingFloor(event_code, params);
  // The floor skips field heads, so it can only be below the exact encoding. Anything it already
  // puts above the limit is refused before any value is copied or escaped.
  if (floor > kMaxEventEncoding) {
    too_large = floor;
    return false;
  }
  RequestPackagePtr package = MakeRequestPackage(event_code, params);
  if (!package) return false;
  auto encoded = EncodeRequestPackage(package.get());
  if (!encoded) return false;
  package.reset();
  // The exact check on the encoding, which catches events whose field heads push them past the
  // limit the floor let through.
  if (encoded->size() > kMaxEventEncoding) {
    too_large = encoded->size();
    return false;
  }
  auto encrypted = GzipAndEncrypt(*encoded);
  if (!encrypted) return false;
  SocketRequestPackagePtr outer = MakeSocketRequestPackage(*encrypted);
  if (!outer) return false;
  // After compression and encryption, only the frame can still be too large. Frame then writes the
  // payload size into `too_large`.
  auto frame = Frame(outer.get(), &too_large);
  if (!frame) return false;
  out = std::move(*frame);
  return true;
}

SocketResponsePackagePtr ParseSocketResponsePackage(const void* bytes, size_t length) {
  common::SocketResponsePackage* raw = nullptr;
  if (common::SocketResponsePackage::Create(&raw) != tagcodec::kOk) return nullptr;
  SocketResponsePackagePtr package(raw);
  StreamPtr stream(tagcodec::Stream::Create());
  if (!stream) return nullptr;
  // Skips the 2-byte length and leaves off the trailing CR LF. With fewer than 4 bytes, or with
  // null bytes, the read runs on an empty stream and yields an empty record.
  if (length >= 4 && bytes) {
    tagcodec::Stream::SetInput(stream.get(), static_cast<const uint8_t*>(bytes) + 2,
                               static_cast<int64_t>(length - 4));
  }
  (void)package->ReadFields(stream.get());  // what was read before a failure stays
  return package;
}

ResponsePackagePtr DecodeResponseDetail(std::string_view encrypted_body) {
  auto plain = DecryptAndGunzip(encrypted_body);
  if (!plain) return nullptr;
  ZupPacket* raw_zup = nullptr;
  if (ZupPacket::Create(&raw_zup) != tagcodec::kOk) return nullptr;
  std::unique_ptr<ZupPacket, ZupFree> zup(raw_zup);
  if (ZupPacket::Decode(zup.get(), plain->data(), static_cast<int64_t>(plain->size())) != tagcodec::kOk) {
    return nullptr;
  }
  const uint8_t* detail = nullptr;
  uint32_t detail_length = 0;
  // A nonzero result from FindDetail means no detail was found, and the answer gives none.
  if (tagcodec::Map::FindDetail(zup->entries, &detail, &detail_length) != 0) return nullptr;
  StreamPtr stream(tagcodec::Stream::Create());
  if (!stream || tagcodec::Stream::SetInput(stream.get(), detail, detail_length) != tagcodec::kOk) {
    return nullptr;
  }
  common::ResponsePackage* raw_response = nullptr;
  if (common::ResponsePackage::Create(&raw_response) != tagcodec::kOk) return nullptr;
  ResponsePackagePtr response(raw_response);
  if (tagcodec::readStruct(stream.get(), response.get()) != tagcodec::kOk) return nullptr;
  return response;
}

std::string RsaWrapBase64(std::string_view text) {
  const std::string pem = CollectorPublicKeyPem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return {};
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return {};
  std::string result;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t out_length = 0;
  // Two-call OpenSSL pattern: the first encrypt with a null output only reports the block size,
  // and the second fills a buffer of that size.
  if (ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &out_length, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) == 1) {
    std::string block(out_length, '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(block.data()), &out_length,
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
      // out_length is read again after the second call, which sets it to the bytes actually
      // written.
      result = crypto_util::Base64Encode(std::string_view(block.data(), out_length));
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return result;
}

VantorSessionKey VantorSessionKey::Default() {
  return VantorSessionKey{StringSetting("/analytics/default_session_key", kDefaultSessionKey),
                          StringSetting("/analytics/default_wrapped_session_key", kDefaultWrappedSessionKey)};
}

VantorSessionKey VantorSessionKey::Generate() {
  // With a collector key of its own configured, the built-in pair (wrapped with the built-in key,
  // which that collector cannot open) is never used: only a default pair configured with it is.
  const bool own_key = !platform::TextSetting("/analytics/collector_public_key").value_or("").empty();
  VantorSessionKey session = Default();
  // Both default settings must be present, since a key and its wrapped form are only of use as a
  // pair.
  const bool own_default = !platform::TextSetting("/analytics/default_session_key").value_or("").empty() &&
                           !platform::TextSetting("/analytics/default_wrapped_session_key").value_or("").empty();
  // Leaving the pair empty means a failed wrap below yields an empty `wrapped`, so no event is
  // built with a key this collector cannot unwrap.
  if (own_key && !own_default) session = VantorSessionKey{};
  unsigned char random[8];
  std::string wrapped;
  // Eight random bytes in two hex digits each make 16 characters, plus the terminating zero, so
  // the key meets AesCbc's 16-byte rule.
  char key[17] = {};
  if (RAND_bytes(random, sizeof(random)) == 1) {
    std::snprintf(key, sizeof(key), "%02X%02X%02X%02X%02X%02X%02X%02X", random[0], random[1], random[2],
                  random[3], random[4], random[5], random[6], random[7]);
    // Any size of RSA key: the header carries a wrapped key of any length.
    wrapped = RsaWrapBase64(key);
  }
  // The fresh key replaces the default pair only when it was wrapped. Otherwise whatever pair was
  // chosen above stays.
  if (!wrapped.empty()) {
    session.key = key;
    session.wrapped = std::move(wrapped);
  } else if (session.wrapped.empty()) {
    QLOG("analytics: no session key could be wrapped with the configured collector key; events stay stored");
  }
  return session;
}

const VantorSessionKey& VantorSessionKey::Instance() {
  // A function-local static is built only once, even when threads race on first use, so the key is
  // made once and every packet in the process shares it.
  static const VantorSessionKey session = Generate();
  return session;
}
