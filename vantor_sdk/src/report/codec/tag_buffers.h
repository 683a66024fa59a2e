// The byte containers of the analytics codec (tag_codec.h): a growable buffer, a list of byte
// strings, a map of two such lists, and the stream that fields are written to and read from, plus
// the result codes every codec operation gives.
//
// Plain objects, created and freed explicitly (Create / Free, nullptr when memory runs out); no
// operation throws. An object is used by one thread at a time.
#pragma once

#include <cstdint>

namespace tagcodec {

// Result codes.
constexpr int kOk = 0;
constexpr int kMalformed = -3;  // malformed or short input
constexpr int kInvalid = -5;    // a missing object, a negative length, or memory exhausted
constexpr int kAbsent = -6;     // optional field absent (between the field search and the readers)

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

}  // namespace tagcodec
