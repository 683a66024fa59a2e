// The tagged binary encoding of the analytics upload records and the collector's answers.
//
// Every value travels as a field: a head of one or two bytes carrying a tag (0-255) and a type
// code (0-13), then the value's payload. A record is its fields in ascending tag order; readers
// look fields up by tag, skip what they do not want and keep defaults for absent optional fields.
// Multi-byte numbers are big-endian.
//
// This is plain code over the explicitly created and freed containers of tag_buffers.h (where the
// result codes live too). Every operation gives an integer result (kOk, kMalformed, kInvalid,
// kAbsent) and nothing throws. A decode failure writes its reason into the stream's `error_text`
// (at most 31 characters kept). Nesting of lists, maps and structs is walked with an explicit
// stack and bounded by kMaxNesting, never by call depth.
#pragma once

#include <cstdint>

#include "report/codec/tag_buffers.h"

namespace tagcodec {

// Type codes of a field head.
enum TypeCode : uint8_t {
  kTypeInt8 = 0,
  kTypeInt16 = 1,
  kTypeInt32 = 2,
  kTypeInt64 = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeString1 = 6,
  kTypeString4 = 7,
  kTypeMap = 8,
  kTypeList = 9,
  kTypeStructBegin = 10,
  kTypeStructEnd = 11,
  kTypeZero = 12,
  kTypeSimpleList = 13,
};

// Longest type-7 string a reader accepts.
constexpr uint32_t kMaxStringSize = 104857600;

// Deepest nesting of lists, maps and structs a reader walks through; deeper input is malformed.
constexpr uint32_t kMaxNesting = 64;

// A codec record: its name, its fields, and the operations that write and read them at the
// current level of a stream (no struct heads).
struct Record {
  explicit Record(const char* name) : record_name(name) {}
  virtual ~Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  virtual int WriteFields(Stream* stream) const = 0;
  virtual int ReadFields(Stream* stream) = 0;

  const char* record_name;
};

// Copies n bytes at position + offset without moving the position.
int peekBuf(Stream* stream, void* destination, uint32_t n, uint32_t offset);

// Writers: each appends one field. Tags are 0 to 255.
int WriteHead(Stream* stream, uint8_t type, int tag);
int writeChar(Stream* stream, int8_t value, int tag);
int writeBool(Stream* stream, bool value, int tag);
int writeShort(Stream* stream, int16_t value, int tag);
int writeInt32(Stream* stream, int32_t value, int tag);
int writeInt64(Stream* stream, int64_t value, int tag);
int writeString(Stream* stream, const void* bytes, int64_t n, int tag);
int writeBuffer(Stream* stream, const Buffer* buffer, int tag);  // a buffer as a string field
// A map whose keys and values are plain strings.
int writeMap(Stream* stream, const Map* map, int tag);
int writeSimpleList(Stream* stream, const void* bytes, int64_t n, int tag);
// The record as a struct with tag 0; nothing is appended when the record fails.
int writeStruct(Stream* stream, const Record* record);

// Readers: each consumes one field. `required` says whether absence is an error; an absent
// optional field leaves the destination untouched and gives kOk.
int PeekHead(Stream* stream, Head* head, uint32_t* size);
int SkipToTag(Stream* stream, int tag);
int FindField(Stream* stream, int tag, bool required);
int skipField(Stream* stream, uint8_t type);
int SkipToStructEnd(Stream* stream);
int readChar(Stream* stream, int8_t* out, int tag, bool required);
int readBool(Stream* stream, bool* out, int tag, bool required);
int readShort(Stream* stream, int16_t* out, int tag, bool required);
int readInt32(Stream* stream, int32_t* out, int tag, bool required);
int readInt64(Stream* stream, int64_t* out, int tag, bool required);
int readString(Stream* stream, Buffer* buffer, int tag, bool required);
// A map held as encoded entries: each key and value field's bytes, head included.
int readMap(Stream* stream, Map* map, int tag, bool required);
// The map at tag 0 (optional) whose values are simple lists, decoded into plain bytes.
int readBytesMap(Stream* stream, Map* map);
int readSimpleList(Stream* stream, Buffer* buffer, int tag, bool required);
// A list held as encoded elements: each element field's bytes, head included.
int readVector(Stream* stream, FieldList* list, int tag, bool required);
// The struct at tag 0 (required), decoded with the record's ReadFields.
int readStruct(Stream* stream, Record* record);

}  // namespace tagcodec
