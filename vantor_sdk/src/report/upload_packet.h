// The analytics upload packet: an event becomes an event.EventRecord inside a
// common.RequestPackage, whose encoding is gzip-compressed, PKCS#7-padded and encrypted with
// AES-128-CBC under the process's session key; the result is the body of a
// common.SocketRequestPackage whose header carries the session key wrapped with the collector's
// RSA public key; that record's encoding is framed with a 16-bit length and CR LF. The answer side
// undoes the same layers down to the collector's common.ResponsePackage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/codec/records.h"

namespace upload_packet_detail {
struct RecordFree {
  void operator()(common::RequestPackage* r) const { common::RequestPackage::Free(r); }
  void operator()(common::SocketRequestPackage* r) const { common::SocketRequestPackage::Free(r); }
  void operator()(common::SocketResponsePackage* r) const { common::SocketResponsePackage::Free(r); }
  void operator()(common::ResponsePackage* r) const { common::ResponsePackage::Free(r); }
};
}  // namespace upload_packet_detail

using RequestPackagePtr = std::unique_ptr<common::RequestPackage, upload_packet_detail::RecordFree>;
using SocketRequestPackagePtr =
    std::unique_ptr<common::SocketRequestPackage, upload_packet_detail::RecordFree>;
using SocketResponsePackagePtr =
    std::unique_ptr<common::SocketResponsePackage, upload_packet_detail::RecordFree>;
using ResponsePackagePtr = std::unique_ptr<common::ResponsePackage, upload_packet_detail::RecordFree>;

using EventParams = std::map<std::string, std::string>;

// Largest payload the 16-bit frame length can carry.
constexpr size_t kMaxFramePayload = 65531;
// Largest whole frame (length, payload, CR LF): the most an answer may hold.
constexpr size_t kMaxFrameSize = kMaxFramePayload + 4;
// Largest encoding of an event before compression: an event that compresses into one frame is
// sent, while one far beyond any frame is refused before it costs memory to compress.
constexpr size_t kMaxEventEncoding = size_t{1} << 20;
// Largest answer body once inflated. What the collector answers is a verdict: a few numbers and
// short texts around one small record, far less than the one frame (kMaxFrameSize) it comes in
// even before compression. The bound leaves it 16 times that frame, and keeps a hostile answer,
// which deflate could blow up a thousandfold, to 1 MiB per upload worker.
constexpr size_t kMaxAnswerBody = size_t{1} << 20;

// The framed packet of one event into `out`; false (and `out` untouched) when a step fails.
// An event can never be sent when its framed payload after compression exceeds kMaxFramePayload;
// its encoding before compression may take at most kMaxEventEncoding, and it is refused before any
// copy of its values is made when the sum of its code, keys and escaped values alone passes that. On such a
// refusal `*oversize` (when given) holds the size found, else 0.
bool BuildRequestBody(const std::string& event_code, const EventParams& params, std::string& out,
                      size_t* oversize = nullptr);
// What the encoding of an event's code, keys and escaped values takes at the least (field heads
// and the rest of the record come on top); counted without copying anything.
size_t EventEncodingFloor(const std::string& event_code, const EventParams& params);
RequestPackagePtr MakeRequestPackage(const std::string& event_code, const EventParams& params);
// tag0 = 2, the configured app key, "1.1.2.3", "win".
int FillRequestPackage(common::RequestPackage* package);
// The "event_time" parameter (read like strtoll), else the current time; milliseconds since 1970.
int64_t EventTimeOf(const EventParams& params);
// CR/LF become a space; & + = | become %26 %2B %3D %7C; the value ends at its first zero byte.
std::string EscapeEventValue(std::string_view value);
// The length of EscapeEventValue(value), without making it.
size_t EscapedEventValueSize(std::string_view value);
std::optional<std::string> EncodeRequestPackage(const common::RequestPackage* package);
std::optional<std::string> GzipAndEncrypt(std::string_view bytes);
// The answer side of GzipAndEncrypt: none for a length that is no multiple of 16 and for what
// GzipUncompress refuses with the limit kMaxAnswerBody.
std::optional<std::string> DecryptAndGunzip(std::string_view bytes);
// Append to `out`; the number of bytes appended, or -1.
int64_t GzipCompress(std::string_view bytes, std::string& out);
// Inflates the one gzip member at the start of `bytes` (what follows it is not looked at). -1,
// with `out` as it was, for a stream that is not gzip, is broken, ends before its member does,
// or inflates to more than `limit` bytes (it stops there: no more than that is ever held).
int64_t GzipUncompress(std::string_view bytes, std::string& out, size_t limit);
// AES-128-CBC with the key and IV both the 16 given bytes; no padding is added or removed.
std::optional<std::string> Aes128CbcEncrypt(std::string_view key16, std::string_view bytes);
std::optional<std::string> Aes128CbcDecrypt(std::string_view key16, std::string_view bytes);
SocketRequestPackagePtr MakeSocketRequestPackage(std::string_view encrypted);
// Length (payload + 4, big-endian 16-bit), payload, CR LF; none for a payload above 65,531 bytes.
std::optional<std::string> FrameSocketRequestPackage(const common::SocketRequestPackage* package);
// Drops the first and last two bytes and reads what remains; the read's result is not looked at.
// None only when the record cannot be allocated.
SocketResponsePackagePtr ParseSocketResponsePackage(const void* bytes, size_t length);
// Decrypts, inflates (at most kMaxAnswerBody bytes) and decodes an answer body down to its
// "detail" record; none on failure.
ResponsePackagePtr DecodeResponseDetail(std::string_view encrypted_body);

// RSA (PKCS#1 v1.5) of `text` under the collector's public key (setting
// "/analytics/collector_public_key", PEM), as Base64; "" when the key is unreadable or the
// encryption fails.
std::string RsaWrapBase64(std::string_view text);

// The process's session key (16 characters, used as bytes for AES key and IV) and its wrapped
// form (Base64 of one block of the collector key's size: 172 characters for 1024 bits, 344 for
// 2048, 684 for 4096). Made once on first use: a random upper-case hexadecimal key wrapped with the
// collector key in force, whatever its size. When that cannot be made, the default pair is used;
// with a collector key of its own configured only a default pair configured with it, else none
// (`wrapped` empty, logged): every event then fails to build and stays stored.
struct VantorSessionKey {
  std::string key;
  std::string wrapped;

  static const VantorSessionKey& Instance();
  // Starts from the default pair and tries once to replace it (what Instance does once).
  static VantorSessionKey Generate();
  // The default pair: settings "/analytics/default_session_key" and
  // "/analytics/default_wrapped_session_key", else the built-in values.
  static VantorSessionKey Default();
};

// The collector's public key PEM in force (setting or built-in).
std::string CollectorPublicKeyPem();
