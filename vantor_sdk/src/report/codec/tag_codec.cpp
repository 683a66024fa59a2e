/*
 * Encodes and decodes tagged fields over a Stream. Writers append a head and then a payload, and
 * always pick the narrowest integer or string form that holds the value. Readers first call
 * FindField, which skips lower-tagged fields and consumes the wanted head into stream->head. They
 * then check its type and consume the payload. Skipping nested lists, maps and structs goes
 * through SkipNested, which keeps its own stack of open containers. A struct's fields reach a
 * Record through a separate inner Stream: the fields are written there and then copied out, or
 * copied in and then read.
 */
#include "report/codec/tag_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tagcodec {
namespace {

// The single argument is the buffer length, so every out-of-bounds read reports the same text
// whatever it tried to reach.
constexpr const char* kOverflow = "buffer overflow when peekBuf, over %u.";

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
int Fail(Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Records a decode failure and always returns kMalformed, so callers can write `return Fail(...)`.
// vsnprintf truncates the text to the 32-byte error_text, keeping 31 characters and the
// terminating zero.
int Fail(Stream* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(stream->error_text, sizeof(stream->error_text), format, args);
  va_end(args);
  return kMalformed;
}

int Overflow(Stream* stream) { return Fail(stream, kOverflow, stream->buffer->length); }

// Clamped at 0, so a position past the end counts as nothing left rather than wrapping to a huge
// unsigned value.
uint32_t Remaining(const Stream* stream) {
  return stream->buffer->length > stream->position ? stream->buffer->length - stream->position : 0;
}

bool ValidTag(int tag) { return tag >= 0 && tag <= 255; }

// Reads n big-endian bytes at the position as an unsigned value and moves past them.
int TakeBigEndian(Stream* stream, uint32_t n, uint64_t* out) {
  // The bounds check runs before any byte is read, so on failure neither the position nor *out
  // changes.
  if (Remaining(stream) < n) return Overflow(stream);
  uint64_t value = 0;
  // Each byte shifts the earlier ones up by 8 bits. For example, 0x01 0x2C gives (0x01 << 8) |
  // 0x2C = 300.
  for (uint32_t i = 0; i < n; ++i) value = (value << 8) | stream->buffer->data[stream->position + i];
  stream->position += n;
  *out = value;
  return kOk;
}

int Skip(Stream* stream, uint64_t n) {
  // The comparison happens in 64 bits, so a 4-byte string length near 4 GiB cannot wrap the check.
  if (n > Remaining(stream)) return Overflow(stream);
  stream->position += static_cast<uint32_t>(n);
  return kOk;
}

// Writes the low n bytes of value, most significant first; n must be at most 8 to fit the local
// array.
int AppendBigEndian(Stream* stream, uint64_t value, uint32_t n) {
  uint8_t bytes[8];
  for (uint32_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * (n - 1 - i)));
  return Buffer::Append(stream->buffer, bytes, n);
}

// Consumes the head at the position (into the scratch).
int TakeHead(Stream* stream) {
  // PeekHead also copies the head into stream->head, which is what callers of TakeHead read
  // afterwards.
  Head head;
  uint32_t size = 0;
  int rc = PeekHead(stream, &head, &size);
  if (rc != kOk) return rc;
  stream->position += size;
  return kOk;
}

// Walks one value whose head was consumed, with everything nested in it (see SkipNested).
int SkipNested(Stream* stream, uint8_t type, uint32_t* end_head_start);

// Consumes one whole field (head and payload).
int SkipWholeField(Stream* stream) {
  // TakeHead leaves the consumed head in stream->head, so its type is what skipField walks.
  int rc = TakeHead(stream);
  if (rc != kOk) return rc;
  return skipField(stream, stream->head.type);
}

// Walks to the matching struct end; `end_head_start` gets where that end head began.
int WalkToStructEnd(Stream* stream, uint32_t* end_head_start) {
  // Called right after a struct-begin head has been consumed; it pushes that struct and returns
  // once its matching end head has been consumed.
  return SkipNested(stream, kTypeStructBegin, end_head_start);
}

// Moves past the payload of a field that holds no other fields (its head consumed).
int SkipFlatPayload(Stream* stream, uint8_t type) {
  // The fixed-width codes skip their width. Strings first read their own length (1 byte for code
  // 6, 4 bytes for code 7). Struct-end and zero heads carry no payload.
  switch (type) {
    case kTypeInt8: return Skip(stream, 1);
    case kTypeInt16: return Skip(stream, 2);
    case kTypeInt32:
    case kTypeFloat: return Skip(stream, 4);
    case kTypeInt64:
    case kTypeDouble: return Skip(stream, 8);
    case kTypeString1: {
      uint64_t n = 0;
      int rc = TakeBigEndian(stream, 1, &n);
      return rc != kOk ? rc : Skip(stream, n);
    }
    case kTypeString4: {
      uint64_t n = 0;
      int rc = TakeBigEndian(stream, 4, &n);
      return rc != kOk ? rc : Skip(stream, n);
    }
    case kTypeStructEnd:
    case kTypeZero: return kOk;
    // A simple list is an Int8 inner head, then its byte count as an integer field with tag 0,
    // then that many raw bytes, matching writeSimpleList.
    case kTypeSimpleList: {
      Head inner;
      uint32_t size = 0;
      int rc = PeekHead(stream, &inner, &size);
      if (rc != kOk) return rc;
      if (inner.type != kTypeInt8) {
        return Fail(stream, "skipField with invalid type, type value: %d, %d.", kTypeSimpleList, inner.type);
      }
      stream->position += size;
      int32_t n = 0;
      rc = readInt32(stream, &n, 0, true);
      if (rc != kOk) return rc;
      // A negative count cannot be cast to a skip length, so it is reported as running past the
      // buffer.
      if (n < 0) return Overflow(stream);
      return Skip(stream, static_cast<uint64_t>(n));
    }
    default: return Fail(stream, "skipField with invalid type, type value:%d.", type);
  }
}

// One container still open while a value is walked: a list or map with `left` element fields to
// go, or a struct that ends at its end head.
struct OpenContainer {
  // A struct has no count and closes only at its end head, so `left` is unused for it.
  bool is_struct;
  // 64 bits because a map doubles its entry count, and 2 * INT32_MAX would not fit in 32 bits.
  int64_t left;
};

// Walks a value of `type` whose head was consumed, and everything nested in it, with an explicit
// stack of at most kMaxNesting open containers: input shape never becomes call depth. Inside a
// struct, fields are walked up to the matching end head; when the value is a struct and
// `end_head_start` is set, it gets where that end head began.
int SkipNested(Stream* stream, uint8_t type, uint32_t* end_head_start) {
  // A fixed array on the stack; the depth check before each push keeps writes inside it.
  OpenContainer open[kMaxNesting];
  uint32_t depth = 0;
  while (true) {
    // A container is opened without recursing: it is pushed, and its fields are then taken one at
    // a time by the inner loop below.
    if (type == kTypeMap || type == kTypeList || type == kTypeStructBegin) {
      if (depth == kMaxNesting) return Fail(stream, "nesting too deep, over %u.", kMaxNesting);
      OpenContainer container{type == kTypeStructBegin, 0};
      if (!container.is_struct) {
        int32_t count = 0;
        int rc = readInt32(stream, &count, 0, true);
        if (rc != kOk) return rc;
        // Each map entry is two fields (key, then value), so a map of 3 entries leaves 6 fields to
        // walk. A negative count makes `left` negative, which closes the container at once.
        container.left = type == kTypeMap ? 2 * static_cast<int64_t>(count) : count;
      }
      open[depth++] = container;
    } else {
      int rc = SkipFlatPayload(stream, type);
      if (rc != kOk) return rc;
    }
    // The next field to walk, closing the containers it ends.
    while (true) {
      if (depth == 0) return kOk;
      OpenContainer& top = open[depth - 1];
      if (top.is_struct) {
        // Remembers where this head starts, so that if it is the end head, its start can be
        // reported to readStruct as the end of the struct's content.
        const uint32_t start = stream->position;
        // Any failure to read the next head inside a struct is reported as an overflow, whatever
        // PeekHead gave.
        if (TakeHead(stream) != kOk) return Overflow(stream);
        if (stream->head.type != kTypeStructEnd) break;
        // Only the outermost container's end is reported; ends of nested structs just pop the
        // stack.
        if (--depth == 0 && end_head_start) *end_head_start = start;
        continue;
      }
      // A finished list or map closes and control returns to its parent, which may be closed too
      // in the same pass.
      if (top.left <= 0) {
        --depth;
        continue;
      }
      --top.left;
      int rc = TakeHead(stream);
      if (rc != kOk) return rc;
      break;
    }
    // The head just consumed names the next value to walk, flat or container, in the outer loop.
    type = stream->head.type;
  }
}

// Reads the integer payload of a field whose head was consumed, sign-extended.
int ReadIntegerPayload(Stream* stream, uint8_t type, int64_t* out) {
  // Indexed by type codes 0 to 3. ReadInteger only lets codes up to its widest (at most
  // kTypeInt64) or kTypeZero through, so the index stays in range.
  static const uint32_t kWidth[] = {1, 2, 4, 8};
  // A zero head has no payload: writers encode 0 this way whatever the declared width.
  if (type == kTypeZero) {
    *out = 0;
    return kOk;
  }
  const uint32_t width = kWidth[type];
  uint64_t raw = 0;
  int rc = TakeBigEndian(stream, width, &raw);
  if (rc != kOk) return rc;
  switch (width) {
    // The casts sign-extend, so a 1-byte payload 0xFF gives -1 and 0x7F gives 127.
    case 1: *out = static_cast<int8_t>(raw); break;
    case 2: *out = static_cast<int16_t>(raw); break;
    case 4: *out = static_cast<int32_t>(raw); break;
    default: *out = static_cast<int64_t>(raw); break;
  }
  return kOk;
}

// Shared body of the integer readers: `widest` is the widest type code the reader accepts.
int ReadInteger(Stream* stream, int64_t* out, int tag, bool required, uint8_t widest,
                const char* name, bool* present) {
  *present = false;
  if (!stream || !out) return kInvalid;
  // FindField consumes the head on success, so stream->head.type is the found field's type.
  int rc = FindField(stream, tag, required);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  const uint8_t type = stream->head.type;
  // A narrower stored type is accepted because writers shrink values; for example, readInt32
  // accepts a field written as Int8. A wider one is a mismatch.
  if (type != kTypeZero && type > widest) {
    return Fail(stream, "read '%s' type mismatch, tag: %d, get type: %d.", name, tag, type);
  }
  const uint32_t before = stream->position;
  rc = ReadIntegerPayload(stream, type, out);
  if (rc != kOk) {
    // The head stays consumed; only the position within the payload is rewound.
    stream->position = before;
    return rc;
  }
  *present = true;
  return kOk;
}

}  // namespace

// Reads ahead without moving the position. The end is summed in 64 bits so that position + offset
// + n cannot wrap past the length check.
int peekBuf(Stream* stream, void* destination, uint32_t n, uint32_t offset) {
  if (!stream || (n > 0 && !destination)) return kInvalid;
  const uint64_t end = static_cast<uint64_t>(stream->position) + offset + n;
  if (end > stream->buffer->length) return Overflow(stream);
  if (n > 0) std::memcpy(destination, stream->buffer->data + stream->position + offset, n);
  return kOk;
}

// ---- Writers ------------------------------------------------------------------------------

int WriteHead(Stream* stream, uint8_t type, int tag) {
  if (!stream || !ValidTag(tag) || type > 15) return kInvalid;
  // Tags 0 to 14 fit in the high nibble of one byte. For example, tag 3 with type 2 is 0x32.
  if (tag < 15) {
    const uint8_t byte = static_cast<uint8_t>((tag << 4) | type);
    return Buffer::Append(stream->buffer, &byte, 1);
  }
  // A high nibble of 15 marks the two-byte form, with the tag in the second byte. For example, tag
  // 20 with type 6 is 0xF6 0x14. PeekHead recognises this as first >= 0xF0.
  const uint8_t bytes[2] = {static_cast<uint8_t>(0xF0 | type), static_cast<uint8_t>(tag)};
  return Buffer::Append(stream->buffer, bytes, 2);
}

int writeChar(Stream* stream, int8_t value, int tag) {
  // Zero takes only a head, with no payload; readers decode kTypeZero as 0.
  if (value == 0) return WriteHead(stream, kTypeZero, tag);
  int rc = WriteHead(stream, kTypeInt8, tag);
  if (rc != kOk) return rc;
  return AppendBigEndian(stream, static_cast<uint8_t>(value), 1);
}

// Written as 1 or a zero head; readBool treats any nonzero integer as true.
int writeBool(Stream* stream, bool value, int tag) { return writeChar(stream, value ? 1 : 0, tag); }

int writeShort(Stream* stream, int16_t value, int tag) {
  // Each wider writer falls back to the next narrower one. For example, 300 goes through
  // writeInt32 to writeShort, fails the byte range, and is written as an Int16 head plus 0x01
  // 0x2C.
  if (value >= -128 && value <= 127) return writeChar(stream, static_cast<int8_t>(value), tag);
  int rc = WriteHead(stream, kTypeInt16, tag);
  if (rc != kOk) return rc;
  return AppendBigEndian(stream, static_cast<uint16_t>(value), 2);
}

int writeInt32(Stream* stream, int32_t value, int tag) {
  if (value >= -32768 && value <= 32767) return writeShort(stream, static_cast<int16_t>(value), tag);
  int rc = WriteHead(stream, kTypeInt32, tag);
  if (rc != kOk) return rc;
  return AppendBigEndian(stream, static_cast<uint32_t>(value), 4);
}

int writeInt64(Stream* stream, int64_t value, int tag) {
  if (value >= INT32_MIN && value <= INT32_MAX) return writeInt32(stream, static_cast<int32_t>(value), tag);
  int rc = WriteHead(stream, kTypeInt64, tag);
  if (rc != kOk) return rc;
  return AppendBigEndian(stream, static_cast<uint64_t>(value), 8);
}

int writeString(Stream* stream, const void* bytes, int64_t n, int tag) {
  // The length must fit the 4-byte length prefix of type 7.
  if (!stream || n < 0 || n > UINT32_MAX || (n > 0 && !bytes)) return kInvalid;
  int rc;
  // Lengths up to 255 take the 1-byte prefix of type 6; a 256-byte string takes type 7 with four
  // length bytes.
  if (n <= 255) {
    rc = WriteHead(stream, kTypeString1, tag);
    if (rc == kOk) rc = AppendBigEndian(stream, static_cast<uint64_t>(n), 1);
  } else {
    rc = WriteHead(stream, kTypeString4, tag);
    if (rc == kOk) rc = AppendBigEndian(stream, static_cast<uint64_t>(n), 4);
  }
  if (rc != kOk) return rc;
  return Buffer::Append(stream->buffer, bytes, n);
}

int writeBuffer(Stream* stream, const Buffer* buffer, int tag) {
  if (!buffer) return kInvalid;
  return writeString(stream, buffer->data, buffer->length, tag);
}

// The entry count is written as an integer field with tag 0. Each entry is then a string key with
// tag 0 and a string value with tag 1, in insertion order, duplicates included.
int writeMap(Stream* stream, const Map* map, int tag) {
  if (!stream || !map) return kInvalid;
  const uint32_t size = Map::Size(map);
  int rc = WriteHead(stream, kTypeMap, tag);
  if (rc == kOk) rc = writeInt32(stream, static_cast<int32_t>(size), 0);
  // The loop stops at the first failure; whatever was appended before it stays in the stream.
  for (uint32_t i = 0; rc == kOk && i < size; ++i) {
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    rc = FieldList::Get(map->keys, i, &bytes, &n);
    if (rc == kOk) rc = writeString(stream, bytes, n, 0);
    if (rc == kOk) rc = FieldList::Get(map->values, i, &bytes, &n);
    if (rc == kOk) rc = writeString(stream, bytes, n, 1);
  }
  return rc;
}

int writeSimpleList(Stream* stream, const void* bytes, int64_t n, int tag) {
  if (!stream || n < 0 || n > INT32_MAX || (n > 0 && !bytes)) return kInvalid;
  int rc = WriteHead(stream, kTypeSimpleList, tag);
  // The Int8 inner head marks the element type; readers reject any other inner type.
  if (rc == kOk) rc = WriteHead(stream, kTypeInt8, 0);
  if (rc == kOk) rc = writeInt32(stream, static_cast<int32_t>(n), 0);
  if (rc == kOk) rc = Buffer::Append(stream->buffer, bytes, n);
  return rc;
}

int writeStruct(Stream* stream, const Record* record) {
  if (!stream || !record) return kInvalid;
  // The fields go into a separate stream first, so that a failing WriteFields appends nothing to
  // the outer one.
  Stream* inner = Stream::Create();
  if (!inner) return kInvalid;
  int rc = record->WriteFields(inner);
  if (rc == kOk) {
    const uint32_t before = stream->buffer->length;
    rc = WriteHead(stream, kTypeStructBegin, 0);
    if (rc == kOk) rc = Buffer::Append(stream->buffer, inner->buffer->data, inner->buffer->length);
    if (rc == kOk) rc = WriteHead(stream, kTypeStructEnd, 0);
    if (rc != kOk) {
      // Rolls back a partly written struct and restores the zero byte that Buffer keeps after the
      // data.
      stream->buffer->length = before;
      stream->buffer->data[before] = 0;
    }
  }
  Stream::Free(inner);
  return rc;
}

// ---- Readers ------------------------------------------------------------------------------

int PeekHead(Stream* stream, Head* head, uint32_t* size) {
  if (!stream || !head || !size) return kInvalid;
  uint8_t first = 0;
  // Peeks at offset 0 and then offset 1, so the position is left unchanged; TakeHead adds *size to
  // it.
  int rc = peekBuf(stream, &first, 1, 0);
  if (rc != kOk) return rc;
  head->type = first & 0x0F;
  if (first >= 0xF0) {
    uint8_t tag = 0;
    rc = peekBuf(stream, &tag, 1, 1);
    if (rc != kOk) return rc;
    head->tag = tag;
    *size = 2;
  } else {
    head->tag = first >> 4;
    *size = 1;
  }
  stream->head = *head;
  return kOk;
}

// Relies on ascending tag order. Lower tags are skipped whole, and the search stops at the wanted
// tag, a higher tag or a struct end, with the position left on that head so later reads can still
// find it.
int SkipToTag(Stream* stream, int tag) {
  if (!stream || !ValidTag(tag)) return kInvalid;
  while (true) {
    Head head;
    uint32_t size = 0;
    int rc = PeekHead(stream, &head, &size);
    // Running out of data while searching is reported as overflow; FindField turns this into
    // absence.
    if (rc != kOk) return Overflow(stream);
    if (head.tag == tag) return kOk;
    if (head.tag < tag && head.type != kTypeStructEnd) {
      stream->position += size;
      rc = skipField(stream, head.type);
      if (rc != kOk) return rc;
      continue;
    }
    return Fail(stream, "tag %d not found", head.tag);
  }
}

// Any SkipToTag result other than kOk or kInvalid, including a malformed field skipped on the way,
// counts as the field being absent. An optional read then gives kAbsent, and a required one fails.
int FindField(Stream* stream, int tag, bool required) {
  if (!stream || !ValidTag(tag)) return kInvalid;
  int rc = SkipToTag(stream, tag);
  if (rc == kInvalid) return rc;
  if (rc != kOk) {
    if (!required) return kAbsent;
    return Fail(stream, "require field not exist, tag: %d", tag);
  }
  // Consumes the found head, leaving its type in stream->head for the caller's type check.
  return TakeHead(stream);
}

int skipField(Stream* stream, uint8_t type) {
  if (!stream) return kInvalid;
  return SkipNested(stream, type, nullptr);
}

// Expects the position to be inside a struct whose begin head is already consumed, and leaves it
// just past the matching end head.
int SkipToStructEnd(Stream* stream) {
  if (!stream) return kInvalid;
  return WalkToStructEnd(stream, nullptr);
}

int readChar(Stream* stream, int8_t* out, int tag, bool required) {
  int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(stream, &value, tag, required, kTypeInt8, "Char", &present);
  if (rc == kOk && present) *out = static_cast<int8_t>(value);
  return rc;
}

int readBool(Stream* stream, bool* out, int tag, bool required) {
  int64_t value = 0;
  bool present = false;
  // Accepts the same codes as readChar, Int8 and zero, which are what writeBool writes.
  int rc = ReadInteger(stream, &value, tag, required, kTypeInt8, "Char", &present);
  if (rc == kOk && present) *out = value != 0;
  return rc;
}

int readShort(Stream* stream, int16_t* out, int tag, bool required) {
  int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(stream, &value, tag, required, kTypeInt16, "Short", &present);
  if (rc == kOk && present) *out = static_cast<int16_t>(value);
  return rc;
}

int readInt32(Stream* stream, int32_t* out, int tag, bool required) {
  int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(stream, &value, tag, required, kTypeInt32, "Int32", &present);
  if (rc == kOk && present) *out = static_cast<int32_t>(value);
  return rc;
}

int readInt64(Stream* stream, int64_t* out, int tag, bool required) {
  int64_t value = 0;
  bool present = false;
  int rc = ReadInteger(stream, &value, tag, required, kTypeInt64, "Int64", &present);
  if (rc == kOk && present) *out = value;
  return rc;
}

int readString(Stream* stream, Buffer* buffer, int tag, bool required) {
  if (!stream || !buffer) return kInvalid;
  int rc = FindField(stream, tag, required);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  const uint8_t type = stream->head.type;
  uint64_t n = 0;
  if (type == kTypeString1) {
    rc = TakeBigEndian(stream, 1, &n);
  } else if (type == kTypeString4) {
    rc = TakeBigEndian(stream, 4, &n);
    // The limit applies only to type 7, since a type-6 length cannot exceed 255.
    if (rc == kOk && n > kMaxStringSize) {
      return Fail(stream, "invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(n));
    }
  } else {
    return Fail(stream, "read 'string' type mismatch, tag: %d, get type: %d.", tag, type);
  }
  if (rc != kOk) return rc;
  // Checks that the declared length is present before Assign copies from the stream's data.
  if (n > Remaining(stream)) return Overflow(stream);
  rc = Buffer::Assign(buffer, stream->buffer->data + stream->position, static_cast<int64_t>(n));
  if (rc != kOk) return rc;
  stream->position += static_cast<uint32_t>(n);
  return kOk;
}

int readMap(Stream* stream, Map* map, int tag, bool required) {
  if (!stream || !map) return kInvalid;
  int rc = FindField(stream, tag, required);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  if (stream->head.type != kTypeMap) {
    return Fail(stream, "read 'map' type mismatch, tag: %d, get type: %d.", tag, stream->head.type);
  }
  int32_t count = 0;
  rc = readInt32(stream, &count, 0, true);
  if (rc != kOk) return rc;
  if (count < 0) return Fail(stream, "invalid map, tag: %d, size: %d", tag, count);
  // Keys and values are stored as their encoded fields, head included, so any field type is kept
  // without being decoded. The caller decodes each entry later.
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t key_start = stream->position;
    rc = SkipWholeField(stream);
    if (rc != kOk) return rc;
    const uint32_t value_start = stream->position;
    rc = SkipWholeField(stream);
    if (rc != kOk) return rc;
    // The lengths are differences of positions, so each slice is exactly the bytes that one
    // SkipWholeField consumed.
    rc = Map::Append(map, stream->buffer->data + key_start, value_start - key_start,
                     stream->buffer->data + value_start, stream->position - value_start);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int readBytesMap(Stream* stream, Map* map) {
  if (!stream || !map) return kInvalid;
  // The map is looked up at tag 0 and is optional. A map written by writeMap, whose values are
  // strings, fails here, because each value is read as a simple list with tag 1.
  int rc = FindField(stream, 0, false);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  if (stream->head.type != kTypeMap) {
    return Fail(stream, "read 'map' type mismatch, tag: %d, get type: %d.", 0, stream->head.type);
  }
  int32_t count = 0;
  rc = readInt32(stream, &count, 0, true);
  if (rc != kOk) return rc;
  if (count < 0) return Fail(stream, "invalid map, tag: %d, size: %d", 0, count);
  Buffer* key = Buffer::Create();
  Buffer* value = Buffer::Create();
  // A failed allocation skips the loop but still reaches the Free calls below, which are also
  // given a nullptr.
  if (!key || !value) rc = kInvalid;
  // The same two buffers are reused for every entry, with each read's Assign replacing their
  // content.
  for (int32_t i = 0; rc == kOk && i < count; ++i) {
    rc = readString(stream, key, 0, true);
    if (rc == kOk) rc = readSimpleList(stream, value, 1, true);
    if (rc == kOk) rc = Map::Append(map, key->data, key->length, value->data, value->length);
  }
  Buffer::Free(key);
  Buffer::Free(value);
  return rc;
}

int readSimpleList(Stream* stream, Buffer* buffer, int tag, bool required) {
  if (!stream || !buffer) return kInvalid;
  int rc = FindField(stream, tag, required);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  const uint8_t type = stream->head.type;
  // The inner head is checked before the count, mirroring what writeSimpleList writes.
  if (type != kTypeSimpleList) return Fail(stream, "type mismatch, tag: %d, type: %d", tag, type);
  Head inner;
  uint32_t size = 0;
  rc = PeekHead(stream, &inner, &size);
  if (rc != kOk) return rc;
  if (inner.type != kTypeInt8) {
    return Fail(stream, "type mismatch, tag: %d, type: %d, %d", tag, type, inner.type);
  }
  stream->position += size;
  int32_t n = 0;
  rc = readInt32(stream, &n, 0, true);
  if (rc != kOk) return rc;
  if (n < 0) return Fail(stream, "invalid size, tag: %d, type: %d, %d, size: %d", tag, type, inner.type, n);
  // Guarantees the declared bytes are in the buffer before Assign copies them.
  if (static_cast<uint32_t>(n) > Remaining(stream)) return Overflow(stream);
  rc = Buffer::Assign(buffer, stream->buffer->data + stream->position, n);
  if (rc != kOk) return rc;
  stream->position += static_cast<uint32_t>(n);
  return kOk;
}

int readVector(Stream* stream, FieldList* list, int tag, bool required) {
  if (!stream || !list) return kInvalid;
  int rc = FindField(stream, tag, required);
  if (rc == kAbsent) return kOk;
  if (rc != kOk) return rc;
  const uint8_t type = stream->head.type;
  if (type != kTypeList) {
    return Fail(stream, "read 'vector' type mismatch, tag: %d, get type: %d.", tag, type);
  }
  int32_t count = 0;
  rc = readInt32(stream, &count, 0, true);
  if (rc != kOk) return rc;
  if (count < 0) return Fail(stream, "invalid size, tag: %d, type: %d, size: %d", tag, type, count);
  // Each element is kept as its whole encoded field, nested containers included, and is walked by
  // SkipWholeField.
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t start = stream->position;
    rc = SkipWholeField(stream);
    if (rc != kOk) return rc;
    rc = FieldList::Append(list, stream->buffer->data + start, stream->position - start);
    if (rc != kOk) return rc;
  }
  return kOk;
}

int readStruct(Stream* stream, Record* record) {
  if (!stream || !record) return kInvalid;
  int rc = FindField(stream, 0, true);
  if (rc != kOk) return rc;
  if (stream->head.type != kTypeStructBegin) {
    return Fail(stream, "read 'struct' type mismatch, tag: %d, get type: %d.", 0, stream->head.type);
  }
  // The struct's content starts right after the begin head that FindField consumed.
  const uint32_t begin = stream->position;
  uint32_t end = 0;
  // Moves the outer position past the end head and sets `end` to where that head began, so [begin,
  // end) holds only the inner fields.
  rc = WalkToStructEnd(stream, &end);
  if (rc != kOk) return rc;
  Stream* inner = Stream::Create();
  if (!inner) return kInvalid;
  // ReadFields sees its fields as a stream of their own starting at position 0, so its lookups
  // cannot run past the struct end.
  rc = Stream::SetInput(inner, stream->buffer->data + begin, end - begin);
  if (rc == kOk) rc = record->ReadFields(inner);
  // Only decode failures carry text, so the inner stream's reason is copied out just for
  // kMalformed.
  if (rc == kMalformed) std::memcpy(stream->error_text, inner->error_text, sizeof(stream->error_text));
  Stream::Free(inner);
  return rc;
}

}  // namespace tagcodec
