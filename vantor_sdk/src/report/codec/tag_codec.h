// The tagged binary encoding of the analytics upload records and the collector's answers.
//
// Every value travels as a field: a head of one or two bytes carrying a tag (0-255) and a type
// code (0-13), then the value's payload. A record is its fields in ascending tag order; readers
// look fields up by tag, skip what they do not want and keep defaults for absent optional fields.
// Multi-byte numbers are big-endian.
//
// This is plain code over explicitly created and freed objects. Every operation gives an integer
// result (kOk, kMalformed, kInvalid, kAbsent) and nothing throws. A decode failure writes its
// reason into the stream's `error_text` (at most 31 characters kept).
#pragma once

#include <cstdint>

namespace tagcodec {

// Result codes.
constexpr int kOk = 0;
constexpr int kMalformed = -3;  // malformed or short input
constexpr int kInvalid = -5;    // a missing object, a negative length, or memory exhausted
constexpr int kAbsent = -6;     // optional field absent (between the field search and the readers)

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

// A growable byte buffer. A zero byte always follows the data (capacity >= length + 1).
struct Buffer {
  uint8_t* data;
  uint32_t length;
  uint32_t capacity;

  // An empty buffer with capacity 1, or nullptr when memory runs out.
  static Buffer* Create();
  static void Free(Buffer* buffer);
  // Makes room for n bytes plus the zero byte, keeping the content.
  static int Reserve(Buffer* buffer, uint32_t n);
  // Replaces the content by n bytes.
  static int Assign(Buffer* buffer, const void* bytes, int64_t n);
  // Appends n bytes, growing to about twice the needed size when they do not fit.
  static int Append(Buffer* buffer, const void* bytes, int64_t n);
};

// A list of byte strings: element i is data[offsets[i] .. offsets[i + 1]).
struct FieldList {
  char* label;  // element type name, informational only
  uint32_t count;
  uint32_t* offsets;  // count + 1 entries; the last is the total length
  uint32_t offsets_capacity;
  Buffer* data;

  static FieldList* Create(const char* label);
  static void Free(FieldList* list);
  static int Append(FieldList* list, const void* bytes, int64_t n);
  // Element i (no copy), or kInvalid when there is no such element.
  static int Get(const FieldList* list, uint32_t i, const uint8_t** bytes, uint32_t* n);
};

// Two field lists of equal count; entry i is key i with value i. Duplicate keys are allowed and
// the order is insertion order.
struct Map {
  FieldList* keys;    // label "string"
  FieldList* values;  // label given at creation

  static Map* Create(const char* value_label);
  static void Free(Map* map);
  // Entry count (0 for no map).
  static uint32_t Size(const Map* map);
  static int Append(Map* map, const void* key, int64_t key_length, const void* value,
                    int64_t value_length);
  // The value of the first entry whose key is the six bytes "detail" (no copy), or -1.
  static int FindDetail(const Map* map, const uint8_t** bytes, uint32_t* n);
};

// The head scratch: what the last head operation decoded.
struct Head {
  uint8_t type;
  uint8_t tag;
};

// A stream is written by appending to its buffer and read from its position.
struct Stream {
  Buffer* buffer;
  uint32_t position;
  char error_text[32];
  Head head;

  static Stream* Create();
  // Empties the stream: no data, position 0, no error text.
  static int Init(Stream* stream);
  static void Free(Stream* stream);
  // Copies n bytes in as the content to read and sets the position to 0.
  static int SetInput(Stream* stream, const void* bytes, int64_t n);
  static int AppendRaw(Stream* stream, const void* bytes, int64_t n);
  static const uint8_t* Data(const Stream* stream);
  static uint32_t Length(const Stream* stream);
};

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
