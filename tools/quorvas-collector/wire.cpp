/*
 * Reads and writes the collector's wire format: a two-byte length frame ending in CR LF, wrapped
 * around records of tagged fields, where each field has a one- or two-byte head naming its type
 * and tag. DecodeRequest parses the outer record with Parser and unwraps the session key through
 * the caller's RSA opener. It then decrypts the body with Aes, strips PKCS#7 padding, gunzips it
 * with Inflate, and parses the inner request and its single event. Hard faults stop it with an
 * error text; fields that parse but differ from what the client is expected to send go into
 * problems. BuildAnswer runs the same path in reverse with Writer, Deflate, Aes and Frame.
 */
#include "wire.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <chrono>

#include "common/util/crypto_util.h"

namespace wire {
namespace {

// ---- Reading --------------------------------------------------------------------------------

struct Entry;

// One parsed field: type and tag come from its head, and the member that matches its type holds
// the data. number is for integers (types 0 to 3 and 12), bytes for strings (6, 7) and simple
// lists (13), entries for maps (8), items for lists (9) and fields for structs (10). Types 4 and 5
// keep nothing.
struct Value {
  int type = -1;
  int tag = -1;
  int64_t number = 0;
  std::string bytes;            // strings and simple lists
  std::vector<Entry> entries;   // maps
  std::vector<Value> items;     // lists
  std::vector<Value> fields;    // structs
};

// A map entry, whose key and value are expected at tags 0 and 1.
struct Entry {
  Value key;
  Value value;
};

// Reads tagged fields from data_, starting at pos_; data_ and problems_ are held by reference, so
// both must outlive the parser. Every read checks the bytes left first, and a short read fails
// with error. Soft deviations are appended to problems_ and parsing goes on.
class Parser {
 public:
  Parser(const std::string& data, std::vector<std::string>& problems) : data_(data), problems_(problems) {}

  bool AtEnd() const { return pos_ >= data_.size(); }

  // Reads fields up to the end of the data (or a struct end when `in_struct`).
  bool Fields(std::vector<Value>& out, bool in_struct, std::string& error) {
    int last_tag = -1;
    while (true) {
      if (AtEnd()) {
        if (in_struct) return Err(error, "struct without end");
        return true;
      }
      Value v;
      if (!Field(v, error)) return false;
      // A type-11 head closes a struct; at top level it is an error.
      if (v.type == 11) {
        if (!in_struct) return Err(error, "struct end at top level");
        return true;
      }
      // A repeated or falling tag is only noted, so FieldAt later returns the first field with a
      // given tag.
      if (v.tag <= last_tag) problems_.push_back("fields out of order at tag " + std::to_string(v.tag));
      last_tag = v.tag;
      out.push_back(std::move(v));
    }
  }

  // Reads one field's head and its contents, recursing for map entries, list items and struct
  // fields.
  bool Field(Value& v, std::string& error) {
    if (!Head(v.type, v.tag, error)) return false;
    switch (v.type) {
      case 0: case 1: case 2: case 3: case 12: return Integer(v, error);
      // Types 4 and 5 are four and eight bytes that are skipped.
      case 4: return Skip(4, error);
      case 5: return Skip(8, error);
      case 6: {
        uint64_t n = 0;
        // The short string form has a one-byte length, so it holds at most 255 bytes.
        return Big(1, n, error) && Take(n, v.bytes, error);
      }
      case 7: {
        uint64_t n = 0;
        if (!Big(4, n, error)) return false;
        // A length of 255 or less fits the short form, which Writer::Str would use.
        if (n <= 255) problems_.push_back("long string form for a short string");
        return Take(n, v.bytes, error);
      }
      case 8: {
        int64_t count = 0;
        if (!Count(count, error)) return false;
        for (int64_t i = 0; i < count; ++i) {
          Value key, value;
          if (!Field(key, error) || !Field(value, error)) return false;
          // Entry tags other than 0 and 1 are noted, not rejected.
          if (key.tag != 0 || value.tag != 1) problems_.push_back("map entry tags not 0 and 1");
          v.entries.push_back(Entry{std::move(key), std::move(value)});
        }
        return true;
      }
      case 9: {
        int64_t count = 0;
        if (!Count(count, error)) return false;
        for (int64_t i = 0; i < count; ++i) {
          Value item;
          if (!Field(item, error)) return false;
          if (item.tag != 0) problems_.push_back("list element tag not 0");
          v.items.push_back(std::move(item));
        }
        return true;
      }
      case 10: return Fields(v.fields, true, error);
      case 11: return true;
      // A simple list is a 0x00 head (type 0, tag 0), a count, then that many raw bytes.
      case 13: {
        int type = 0, tag = 0;
        if (!Head(type, tag, error)) return false;
        if (type != 0 || tag != 0) return Err(error, "simple list inner head not 00");
        int64_t n = 0;
        if (!Count(n, error)) return false;
        return Take(static_cast<uint64_t>(n), v.bytes, error);
      }
      default: return Err(error, "bad type " + std::to_string(v.type));
    }
  }

 private:
  static bool Err(std::string& error, const std::string& text) {
    error = text;
    return false;
  }

  // The low four bits give the type and the high four the tag; 0xF in the high four means the tag
  // is in the next byte. Example: 0x1C is type 12 at tag 1, and 0xF6 0x14 is type 6 at tag 20. A
  // two-byte head for a tag under 15 is allowed but noted.
  bool Head(int& type, int& tag, std::string& error) {
    if (AtEnd()) return Err(error, "head past the end");
    const uint8_t first = static_cast<uint8_t>(data_[pos_++]);
    type = first & 0x0F;
    if ((first >> 4) == 0x0F) {
      if (AtEnd()) return Err(error, "head past the end");
      tag = static_cast<uint8_t>(data_[pos_++]);
      if (tag < 15) problems_.push_back("two-byte head for tag " + std::to_string(tag));
    } else {
      tag = first >> 4;
    }
    return true;
  }

  // Big-endian: the bytes 0x01 0x2C give 300. pos_ never passes the size, so the subtraction
  // cannot wrap.
  bool Big(size_t n, uint64_t& value, std::string& error) {
    if (data_.size() - pos_ < n) return Err(error, "number past the end");
    value = 0;
    for (size_t i = 0; i < n; ++i) value = (value << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return true;
  }

  bool Take(uint64_t n, std::string& out, std::string& error) {
    if (data_.size() - pos_ < n) return Err(error, "bytes past the end");
    out.assign(data_, pos_, n);
    pos_ += n;
    return true;
  }

  bool Skip(size_t n, std::string& error) {
    std::string ignored;
    return Take(n, ignored, error);
  }

  // Sign-extends the 1, 2, 4 or 8 bytes of types 0 to 3; type 12 is zero and has no bytes. minimal
  // is true when no smaller type holds the value, and zero counts as minimal only in type 12. So 5
  // stored as type 1 is noted, and so is 0 stored as type 0.
  bool Integer(Value& v, std::string& error) {
    uint64_t raw = 0;
    switch (v.type) {
      case 12: v.number = 0; return true;
      case 0: if (!Big(1, raw, error)) return false; v.number = static_cast<int8_t>(raw); break;
      case 1: if (!Big(2, raw, error)) return false; v.number = static_cast<int16_t>(raw); break;
      case 2: if (!Big(4, raw, error)) return false; v.number = static_cast<int32_t>(raw); break;
      default: if (!Big(8, raw, error)) return false; v.number = static_cast<int64_t>(raw); break;
    }
    const int64_t x = v.number;
    const bool minimal = (v.type == 0 && x != 0) || (v.type == 1 && (x < -128 || x > 127)) ||
                         (v.type == 2 && (x < -32768 || x > 32767)) ||
                         (v.type == 3 && (x < INT32_MIN || x > INT32_MAX));
    if (!minimal) problems_.push_back("integer not in its smallest form at tag " + std::to_string(v.tag));
    return true;
  }

  // A count or length: an integer field at tag 0.
  bool Count(int64_t& count, std::string& error) {
    Value v;
    if (!Head(v.type, v.tag, error)) return false;
    // Any integer type at tag 0 is accepted, including 12 for zero. A negative count is rejected
    // before it is used as a size.
    if (v.tag != 0 || !(v.type <= 3 || v.type == 12)) return Err(error, "count is not an integer at tag 0");
    if (!Integer(v, error)) return false;
    if (v.number < 0) return Err(error, "negative count");
    count = v.number;
    return true;
  }

  const std::string& data_;
  std::vector<std::string>& problems_;
  size_t pos_ = 0;
};

// The first field with this tag, or nullptr if there is none.
const Value* FieldAt(const std::vector<Value>& fields, int tag) {
  for (const auto& f : fields) {
    if (f.tag == tag) return &f;
  }
  return nullptr;
}

// Both checks accept nullptr and return false for it, so a missing field fails them.
bool IsString(const Value* v) { return v && (v->type == 6 || v->type == 7); }
bool IsInteger(const Value* v) { return v && (v->type <= 3 || v->type == 12); }

// AES-128-CBC with the 16-byte key also used as the IV. Padding is turned off, so data must be
// whole blocks, and callers add or strip PKCS#7 themselves. out has one spare block for the final
// call; a + b comes to data's size.
std::optional<std::string> Aes(const std::string& key, const std::string& data, bool encrypt) {
  if (key.size() != 16 || data.size() % 16 != 0) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 16, '\0');
  int a = 0, b = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k, k, encrypt) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(a + b));
  return out;
}

// windowBits 31 (15 plus 16) makes zlib accept only a gzip wrapper. Output grows 8 KiB at a time
// until the stream ends. An error, input that stops short (inflate then returns Z_BUF_ERROR) or
// bytes after the first gzip member all give nullopt.
std::optional<std::string> Inflate(const std::string& data) {
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[8192];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(chunk, sizeof(chunk) - zs.avail_out);
  } while (rc != Z_STREAM_END);
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) return std::nullopt;
  return out;
}

std::optional<std::string> Deflate(const std::string& data) {
  z_stream zs{};
  // Level 6, gzip wrapper (windowBits 31), memLevel 8. The buffer is sized from deflateBound, so
  // one Z_FINISH call can finish the stream; any result other than Z_STREAM_END gives nullopt.
  if (deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// ---- Writing --------------------------------------------------------------------------------

class Writer {
 public:
  // The head format that Parser::Head reads; tags of 15 and up take the two-byte form.
  void Head(int type, int tag) {
    if (tag < 15) {
      out_.push_back(static_cast<char>((tag << 4) | type));
    } else {
      out_.push_back(static_cast<char>(0xF0 | type));
      out_.push_back(static_cast<char>(tag));
    }
  }
  // Writes the smallest form, as Parser::Integer expects. 0 becomes type 12 with no bytes, 100
  // becomes type 0 with one byte, and 300 becomes type 1 with 0x01 0x2C. Values beyond 32 bits
  // take eight bytes.
  void Int(int64_t v, int tag) {
    if (v == 0) return Head(12, tag);
    int width = 8, type = 3;
    if (v >= -128 && v <= 127) width = 1, type = 0;
    else if (v >= -32768 && v <= 32767) width = 2, type = 1;
    else if (v >= INT32_MIN && v <= INT32_MAX) width = 4, type = 2;
    Head(type, tag);
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
  }
  // The short form with a one-byte length up to 255 bytes, otherwise a four-byte big-endian
  // length.
  void Str(const std::string& s, int tag) {
    if (s.size() <= 255) {
      Head(6, tag);
      out_.push_back(static_cast<char>(s.size()));
    } else {
      Head(7, tag);
      for (int i = 3; i >= 0; --i) out_.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xFF));
    }
    out_ += s;
  }
  // Type 13, the 0x00 inner head, the length as an integer at tag 0, then the bytes. Three bytes
  // at tag 1 start 0x1D 0x00 0x00 0x03.
  void Bytes(const std::string& s, int tag) {
    Head(13, tag);
    Head(0, 0);
    Int(static_cast<int64_t>(s.size()), 0);
    out_ += s;
  }
  void Raw(const std::string& s) { out_ += s; }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// The length counts its own two bytes and the closing CR LF: a 10-byte payload gives 14, written
// as 0x00 0x0E.
std::string Frame(const std::string& payload) {
  const size_t total = payload.size() + 4;
  std::string frame;
  frame.push_back(static_cast<char>((total >> 8) & 0xFF));
  frame.push_back(static_cast<char>(total & 0xFF));
  frame += payload;
  frame += "\r\n";
  return frame;
}

}  // namespace

// Fills out step by step; on false, out may hold part of a request, and error names the step that
// failed.
bool DecodeRequest(const std::string& frame, const RsaOpener& open, DecodedRequest& out, std::string& error) {
  if (frame.size() < 4) return error = "frame shorter than 4 bytes", false;
  // The first two bytes, big-endian, must equal the whole frame's size, as Frame writes it.
  const size_t declared = (static_cast<uint8_t>(frame[0]) << 8) | static_cast<uint8_t>(frame[1]);
  if (declared != frame.size()) {
    return error = "frame length " + std::to_string(declared) + " but " + std::to_string(frame.size()) + " bytes", false;
  }
  if (frame.compare(frame.size() - 2, 2, "\r\n") != 0) return error = "frame does not end with CR LF", false;
  // The payload excludes the two length bytes and the two CR LF bytes.
  const std::string payload = frame.substr(2, frame.size() - 4);

  std::vector<Value> outer;
  {
    Parser parser(payload, out.problems);
    if (!parser.Fields(outer, false, error)) return error = "outer: " + error, false;
  }
  // The outer record must be exactly a map at tag 0 and a simple list, the encrypted body, at tag
  // 1.
  if (outer.size() != 2 || outer[0].tag != 0 || outer[0].type != 8 || outer[1].tag != 1 || outer[1].type != 13) {
    return error = "outer record is not {0: map, 1: bytes}", false;
  }
  // header_keys keeps every key in arrival order, duplicates included; header keeps the last value
  // for each key.
  for (const auto& [k, v] : outer[0].entries) {
    if (!IsString(&k) || !IsString(&v)) return error = "header entry is not text", false;
    out.header_keys.push_back(k.bytes);
    out.header[k.bytes] = v.bytes;
  }
  // van_key holds the RSA-wrapped session key in Base64; it must open to exactly 16 bytes for Aes.
  auto wrapped = crypto_util::Base64Decode(out.header["van_key"]);
  if (!wrapped) return error = "van_key is not Base64", false;
  auto key = open(*wrapped);
  if (!key || key->size() != 16) return error = "van_key does not open to a 16-byte key", false;
  out.session_key = *key;

  auto plain = Aes(out.session_key, outer[1].bytes, false);
  if (!plain || plain->empty()) return error = "body is not whole AES blocks", false;
  // PKCS#7: the last byte gives the pad length, 1 to 16, and that many trailing bytes must all
  // equal it. A plaintext ending 03 03 03 loses three bytes.
  const uint8_t pad = static_cast<uint8_t>(plain->back());
  if (pad < 1 || pad > 16) return error = "bad PKCS#7 padding", false;
  for (size_t i = plain->size() - pad; i < plain->size(); ++i) {
    if (static_cast<uint8_t>((*plain)[i]) != pad) return error = "bad PKCS#7 padding", false;
  }
  plain->resize(plain->size() - pad);
  auto inner_bytes = Inflate(*plain);
  if (!inner_bytes) return error = "body is not one gzip member", false;

  std::vector<Value> request;
  {
    Parser parser(*inner_bytes, out.problems);
    if (!parser.Fields(request, false, error)) return error = "request: " + error, false;
  }
  // Tags 0 to 4 are required with these types; tag 10 is optional and checked only softly below.
  const Value* version = FieldAt(request, 0);
  const Value* app_key = FieldAt(request, 1);
  const Value* sdk = FieldAt(request, 3);
  const Value* events = FieldAt(request, 4);
  const Value* platform = FieldAt(request, 10);
  if (!IsInteger(version) || !IsString(app_key) || !IsString(FieldAt(request, 2)) || !IsString(sdk) ||
      !events || events->type != 9) {
    return error = "request record lacks a required field", false;
  }
  if (version->number != 2) out.problems.push_back("request tag 0 is not 2");
  if (sdk->bytes != "1.1.2.3") out.problems.push_back("request tag 3 is not 1.1.2.3");
  if (!IsString(platform) || platform->bytes != "win") out.problems.push_back("request tag 10 is not win");
  out.app_key = app_key->bytes;
  // events must hold exactly one struct. Its tags 3 (code) and 7 (time) are required, and tag 5
  // (params) is optional but must be a text map when present.
  if (events->items.size() != 1 || events->items[0].type != 10) return error = "events is not one struct", false;
  const auto& ev = events->items[0].fields;
  const Value* code = FieldAt(ev, 3);
  const Value* params = FieldAt(ev, 5);
  const Value* time = FieldAt(ev, 7);
  if (!IsString(code) || !IsInteger(time)) return error = "event lacks its code or time", false;
  out.event_code = code->bytes;
  out.event_time = time->number;
  if (params) {
    if (params->type != 8) return error = "event params is not a map", false;
    for (const auto& [k, v] : params->entries) {
      if (!IsString(&k) || !IsString(&v)) return error = "event param is not text", false;
      out.params[k.bytes] = v.bytes;
    }
  }
  // Tags 8, 9 and 6 are only noted when they differ; they never fail the decode.
  const Value* flag = FieldAt(ev, 8);
  const Value* nine = FieldAt(ev, 9);
  const Value* six = FieldAt(ev, 6);
  if (!IsInteger(flag) || flag->number != 1) out.problems.push_back("event tag 8 is not true");
  if (!IsInteger(nine) || nine->number != 1) out.problems.push_back("event tag 9 is not 1");
  if (!six || six->type != 13 || !six->bytes.empty()) out.problems.push_back("event tag 6 is not an empty byte list");
  return true;
}

// Builds the answer the client decodes. The verdict struct holds result, the current time in
// milliseconds and two empty strings. A map holds "server" and, with with_detail, "detail"
// carrying that struct as bytes, and tag 7 of a record holds the map. That record goes behind a
// four-byte length, is gzipped, padded and encrypted under session_key, then sits in an outer
// record with "cmd" set to "response_v2".
std::string BuildAnswer(const std::string& session_key, int result, bool with_detail) {
  Writer response;  // the verdict record, as a struct
  response.Head(10, 0);
  response.Int(result, 0);
  response.Str("", 1);
  response.Int(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count(), 2);
  response.Str("", 3);
  response.Head(11, 0);

  Writer entries;  // the payload: a map of text to bytes at tag 0
  entries.Head(8, 0);
  // The entry count must match the pairs written below: 2 with detail, otherwise 1.
  entries.Int(with_detail ? 2 : 1, 0);
  entries.Str("server", 0);
  entries.Bytes("quorvas-collector", 1);
  if (with_detail) {
    entries.Str("detail", 0);
    entries.Bytes(response.str(), 1);
  }

  Writer zup;
  zup.Int(2, 1);
  zup.Int(0, 4);
  zup.Str("", 5);
  zup.Str("", 6);
  zup.Bytes(entries.str(), 7);
  std::string body;
  const uint32_t n = static_cast<uint32_t>(zup.str().size());
  // The four-byte big-endian length of zup comes before it.
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  body += zup.str();

  std::string compressed = Deflate(body).value_or(std::string());
  // Always pads with 1 to 16 bytes: a 37-byte gzip gets 11 bytes of 0x0B, and a 48-byte one gets a
  // whole block of 16.
  const size_t pad = 16 - compressed.size() % 16;
  compressed.append(pad, static_cast<char>(pad));
  const std::string encrypted = Aes(session_key, compressed, true).value_or(std::string());

  Writer outer;
  // The outer record is 0 at tag 0, a one-entry map at tag 1 and the ciphertext at tag 2.
  outer.Int(0, 0);
  outer.Head(8, 1);
  outer.Int(1, 0);
  outer.Str("cmd", 0);
  outer.Str("response_v2", 1);
  outer.Bytes(encrypted, 2);
  return Frame(outer.str());
}

}  // namespace wire
