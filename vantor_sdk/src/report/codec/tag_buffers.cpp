/*
 * Provides the storage types the codec runs on. Buffer is a growable byte array that always keeps
 * a zero byte after its length, so its capacity counts that byte. FieldList packs its elements end
 * to end in one Buffer, with an offsets array where offsets[0] is 0 and offsets[i+1] ends element
 * i. Map pairs a key list with a value list that must stay the same length. Stream owns one Buffer
 * together with a read position, a head and error text; SetInput loads bytes for reading and
 * AppendRaw adds bytes for writing.
 */
#include "report/codec/tag_buffers.h"

#include <cstdlib>
#include <cstring>

namespace tagcodec {

// ---- Buffer -------------------------------------------------------------------------------

Buffer* Buffer::Create() {
  // The struct comes from malloc and is not constructed, so it is treated as plain data and must
  // be released with Free.
  auto* buffer = static_cast<Buffer*>(std::malloc(sizeof(Buffer)));
  if (!buffer) return nullptr;
  // A one-byte allocation gives even an empty buffer a zero terminator, so data is never null
  // after Create.
  buffer->data = static_cast<uint8_t*>(std::malloc(1));
  if (!buffer->data) {
    std::free(buffer);
    return nullptr;
  }
  buffer->data[0] = 0;
  buffer->length = 0;
  buffer->capacity = 1;
  return buffer;
}

void Buffer::Free(Buffer* buffer) {
  if (!buffer) return;
  std::free(buffer->data);
  std::free(buffer);
}

int Buffer::Reserve(Buffer* buffer, uint32_t n) {
  if (!buffer) return kInvalid;
  // n + 1 would wrap to 0 for UINT32_MAX, so that size is refused.
  if (n == UINT32_MAX) return kInvalid;
  // The capacity only grows, never shrinks.
  if (buffer->capacity >= n + 1) return kOk;
  auto* grown = static_cast<uint8_t*>(std::realloc(buffer->data, n + 1));
  if (!grown) return kInvalid;
  buffer->data = grown;
  buffer->capacity = n + 1;
  return kOk;
}

int Buffer::Assign(Buffer* buffer, const void* bytes, int64_t n) {
  // Sizes from UINT32_MAX up are refused, which keeps both the cast and Reserve's n + 1 in range.
  if (!buffer || n < 0 || (n > 0 && !bytes) || n >= UINT32_MAX) return kInvalid;
  int rc = Reserve(buffer, static_cast<uint32_t>(n));
  if (rc != kOk) return rc;
  if (n > 0) std::memmove(buffer->data, bytes, static_cast<size_t>(n));
  buffer->length = static_cast<uint32_t>(n);
  buffer->data[buffer->length] = 0;
  return kOk;
}

int Buffer::Append(Buffer* buffer, const void* bytes, int64_t n) {
  if (!buffer || n < 0 || (n > 0 && !bytes)) return kInvalid;
  // The sum is taken in 64 bits so it cannot wrap. The UINT32_MAX / 2 limit keeps needed * 2
  // within uint32.
  const uint64_t needed = static_cast<uint64_t>(buffer->length) + static_cast<uint64_t>(n);
  if (needed >= UINT32_MAX / 2) return kInvalid;
  if (needed + 1 > buffer->capacity) {
    // Growth doubles the needed size. For example, length 10 with capacity 11 plus 5 bytes gives
    // needed 15, so Reserve(30) makes the capacity 31.
    int rc = Reserve(buffer, static_cast<uint32_t>(needed * 2));
    if (rc != kOk) return rc;
  }
  if (n > 0) std::memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(n));
  buffer->length = static_cast<uint32_t>(needed);
  buffer->data[buffer->length] = 0;
  return kOk;
}

// ---- FieldList ----------------------------------------------------------------------------

FieldList* FieldList::Create(const char* label) {
  // calloc leaves every pointer null, so Free can release a list that was only partly built.
  auto* list = static_cast<FieldList*>(std::calloc(1, sizeof(FieldList)));
  if (!list) return nullptr;
  // A null label is stored as an empty copy.
  list->label = strdup(label ? label : "");
  // Four offset slots hold offsets[0] and the ends of up to three elements.
  list->offsets = static_cast<uint32_t*>(std::malloc(4 * sizeof(uint32_t)));
  list->data = Buffer::Create();
  if (!list->label || !list->offsets || !list->data) {
    Free(list);
    return nullptr;
  }
  list->offsets_capacity = 4;
  list->offsets[0] = 0;
  list->count = 0;
  return list;
}

void FieldList::Free(FieldList* list) {
  if (!list) return;
  std::free(list->label);
  std::free(list->offsets);
  Buffer::Free(list->data);
  std::free(list);
}

int FieldList::Append(FieldList* list, const void* bytes, int64_t n) {
  if (!list || n < 0 || (n > 0 && !bytes)) return kInvalid;
  // A new element needs count + 2 slots: the existing count + 1 plus its own end. For example,
  // count 3 with capacity 4 needs 5, so the array grows to 8.
  if (list->count + 2 > list->offsets_capacity) {
    const uint32_t capacity = list->offsets_capacity * 2;
    auto* grown = static_cast<uint32_t*>(std::realloc(list->offsets, capacity * sizeof(uint32_t)));
    if (!grown) return kInvalid;
    list->offsets = grown;
    list->offsets_capacity = capacity;
  }
  // The offsets are grown before the bytes are appended, so a failed append leaves count and
  // offsets unchanged.
  int rc = Buffer::Append(list->data, bytes, n);
  if (rc != kOk) return rc;
  ++list->count;
  // The new element's end is stored at offsets[count].
  list->offsets[list->count] = list->data->length;
  return kOk;
}

int FieldList::Get(const FieldList* list, uint32_t i, const uint8_t** bytes, uint32_t* n) {
  // The returned pointer points into the list's own data and moves when a later Append reallocates
  // it.
  if (!list || !bytes || !n || i >= list->count) return kInvalid;
  *bytes = list->data->data + list->offsets[i];
  *n = list->offsets[i + 1] - list->offsets[i];
  return kOk;
}

// ---- Map ----------------------------------------------------------------------------------

Map* Map::Create(const char* value_label) {
  // calloc zeroes both list pointers, so Free can release a half-built map.
  auto* map = static_cast<Map*>(std::calloc(1, sizeof(Map)));
  if (!map) return nullptr;
  // Keys are always labelled "string"; only the values take the caller's label.
  map->keys = FieldList::Create("string");
  map->values = FieldList::Create(value_label);
  if (!map->keys || !map->values) {
    Free(map);
    return nullptr;
  }
  return map;
}

void Map::Free(Map* map) {
  if (!map) return;
  FieldList::Free(map->keys);
  FieldList::Free(map->values);
  std::free(map);
}

// The size is the key count, and a null map gives 0.
uint32_t Map::Size(const Map* map) { return map && map->keys ? map->keys->count : 0; }

int Map::Append(Map* map, const void* key, int64_t key_length, const void* value,
                int64_t value_length) {
  if (!map || key_length < 0 || value_length < 0) return kInvalid;
  int rc = FieldList::Append(map->keys, key, key_length);
  if (rc != kOk) return rc;
  rc = FieldList::Append(map->values, value, value_length);
  if (rc != kOk) {
    // Keep both lists the same length.
    --map->keys->count;
    // This undoes the key append. For example, if the count went from 2 to 3, it returns to 2 and
    // the data length returns to offsets[2], the end of the second key.
    map->keys->data->length = map->keys->offsets[map->keys->count];
    return rc;
  }
  return kOk;
}

// A linear search for the first key of exactly the 6 bytes "detail". The result is -1 when there
// is no such key or its value cannot be read. The bytes point into the map's own storage.
int Map::FindDetail(const Map* map, const uint8_t** bytes, uint32_t* n) {
  const uint32_t size = Size(map);
  for (uint32_t i = 0; i < size; ++i) {
    const uint8_t* key = nullptr;
    uint32_t key_length = 0;
    if (FieldList::Get(map->keys, i, &key, &key_length) != kOk) continue;
    if (key_length == 6 && std::memcmp(key, "detail", 6) == 0) {
      return FieldList::Get(map->values, i, bytes, n) == kOk ? kOk : -1;
    }
  }
  return -1;
}

// ---- Stream -------------------------------------------------------------------------------

Stream* Stream::Create() {
  // calloc leaves buffer null, so Init creates one.
  auto* stream = static_cast<Stream*>(std::calloc(1, sizeof(Stream)));
  if (!stream) return nullptr;
  if (Init(stream) != kOk) {
    std::free(stream);
    return nullptr;
  }
  return stream;
}

int Stream::Init(Stream* stream) {
  if (!stream) return kInvalid;
  // Init reuses an existing buffer by emptying it, and creates one only when there is none.
  // Position, error text and head are reset either way.
  if (!stream->buffer) {
    stream->buffer = Buffer::Create();
    if (!stream->buffer) return kInvalid;
  } else {
    stream->buffer->length = 0;
    stream->buffer->data[0] = 0;
  }
  stream->position = 0;
  stream->error_text[0] = 0;
  stream->head = Head{0, 0};
  return kOk;
}

void Stream::Free(Stream* stream) {
  if (!stream) return;
  Buffer::Free(stream->buffer);
  std::free(stream);
}

// The bytes are copied into the stream's own buffer and the position goes back to 0, so the
// caller's bytes need not outlive the stream.
int Stream::SetInput(Stream* stream, const void* bytes, int64_t n) {
  if (!stream) return kInvalid;
  int rc = Buffer::Assign(stream->buffer, bytes, n);
  if (rc != kOk) return rc;
  stream->position = 0;
  return kOk;
}

// The bytes are appended without any tag head.
int Stream::AppendRaw(Stream* stream, const void* bytes, int64_t n) {
  if (!stream) return kInvalid;
  return Buffer::Append(stream->buffer, bytes, n);
}

// The pointer moves when a later append grows the buffer.
const uint8_t* Stream::Data(const Stream* stream) {
  return stream && stream->buffer ? stream->buffer->data : nullptr;
}

uint32_t Stream::Length(const Stream* stream) {
  return stream && stream->buffer ? stream->buffer->length : 0;
}

}  // namespace tagcodec
