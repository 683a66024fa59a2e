/*
 * Implements creation, freeing and tagged encoding for the six upload records. Each Create builds
 * the record with new(nothrow), then lets CreateRecord run a step that fills every pointer field;
 * the destructor frees those fields, and Free deletes the record. WriteFields writes the fields in
 * ascending tag order. ReadFields reads them in the same order, passing true as the last argument
 * for the fields the declarations mark required. Each chain stops at the first failing step and
 * returns that code. ZupPacket::Decode adds a second pass, which parses the already-read payload
 * bytes into `entries`.
 */
#include "report/codec/records.h"

#include <initializer_list>
#include <new>

using tagcodec::Buffer;
using tagcodec::FieldList;
using tagcodec::kInvalid;
using tagcodec::kOk;
using tagcodec::Map;
using tagcodec::Stream;

namespace {

// Allocates every buffer / list / map pointer given; false when one of them could not be made.
bool MakeBuffers(std::initializer_list<Buffer**> buffers) {
  // Every pointer is attempted even after a failure, so each ends up set or null, and the
  // destructor can free whatever was made.
  bool ok = true;
  for (Buffer** b : buffers) {
    *b = Buffer::Create();
    ok = ok && *b;
  }
  return ok;
}

// Buffer::Free returns at once on null, so buffers that were never made are passed over.
void FreeBuffers(std::initializer_list<Buffer*> buffers) {
  for (Buffer* b : buffers) Buffer::Free(b);
}

// Creates a record with new(nothrow) and runs its allocation step; frees it on failure.
template <typename R, typename Alloc>
int CreateRecord(R** out, R* record, Alloc alloc) {
  // With no place to return the record, it is freed here so it does not leak.
  if (!out) {
    if (record) R::Free(record);
    return kInvalid;
  }
  *out = nullptr;
  if (!record) return kInvalid;
  // A failed step frees the partly built record; its destructor frees the fields that were made
  // and skips the null ones.
  if (!alloc(record)) {
    R::Free(record);
    return kInvalid;
  }
  *out = record;
  return kOk;
}

}  // namespace

namespace event {

EventRecord::~EventRecord() {
  // Every field that Create made is freed here, the params map included.
  FreeBuffers({tag0_text, tag1_text, tag2_text, event_code, tag6_bytes, tag10_text});
  Map::Free(params);
}

int EventRecord::Create(EventRecord** out) {
  return CreateRecord(out, new (std::nothrow) EventRecord(), [](EventRecord* r) {
    bool ok = MakeBuffers({&r->tag0_text, &r->tag1_text, &r->tag2_text, &r->event_code,
                           &r->tag6_bytes, &r->tag10_text});
    // The params map holds its values in a list labelled "string".
    r->params = Map::Create("string");
    return ok && r->params;
  });
}

void EventRecord::Free(EventRecord* record) { delete record; }

// Tag 6 goes out as a simple list of tag6_bytes' raw bytes. ReadFields never reads it back into
// the record.
int EventRecord::WriteFields(Stream* s) const {
  int rc = tagcodec::writeBuffer(s, tag0_text, 0);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag1_text, 1);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag2_text, 2);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, event_code, 3);
  if (rc == kOk) rc = tagcodec::writeInt32(s, tag4_number, 4);
  if (rc == kOk) rc = tagcodec::writeMap(s, params, 5);
  if (rc == kOk) rc = tagcodec::writeSimpleList(s, tag6_bytes->data, tag6_bytes->length, 6);
  if (rc == kOk) rc = tagcodec::writeInt64(s, event_time, 7);
  if (rc == kOk) rc = tagcodec::writeBool(s, tag8_flag, 8);
  if (rc == kOk) rc = tagcodec::writeShort(s, tag9_number, 9);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag10_text, 10);
  return rc;
}

int EventRecord::ReadFields(Stream* s) {
  // Tag 6 is passed over by the search for tag 7.
  int rc = tagcodec::readString(s, tag0_text, 0, false);
  if (rc == kOk) rc = tagcodec::readString(s, tag1_text, 1, false);
  if (rc == kOk) rc = tagcodec::readString(s, tag2_text, 2, false);
  // event_code and event_time (tag 7) are the only reads here marked required.
  if (rc == kOk) rc = tagcodec::readString(s, event_code, 3, true);
  if (rc == kOk) rc = tagcodec::readInt32(s, &tag4_number, 4, false);
  if (rc == kOk) rc = tagcodec::readMap(s, params, 5, false);
  if (rc == kOk) rc = tagcodec::readInt64(s, &event_time, 7, true);
  if (rc == kOk) rc = tagcodec::readBool(s, &tag8_flag, 8, false);
  if (rc == kOk) rc = tagcodec::readShort(s, &tag9_number, 9, false);
  if (rc == kOk) rc = tagcodec::readString(s, tag10_text, 10, false);
  return rc;
}

}  // namespace event

namespace common {

// ---- RequestPackage -----------------------------------------------------------------------

RequestPackage::~RequestPackage() {
  // Both the events list and the tag 6 map are freed along with the buffers.
  FreeBuffers({app_key, tag2_text, tag3_text, tag5_text, tag7_text, tag8_text, tag9_text, tag10_text});
  FieldList::Free(events);
  Map::Free(tag6_map);
}

int RequestPackage::Create(RequestPackage** out) {
  return CreateRecord(out, new (std::nothrow) RequestPackage(), [](RequestPackage* r) {
    bool ok = MakeBuffers({&r->app_key, &r->tag2_text, &r->tag3_text, &r->tag5_text, &r->tag7_text,
                           &r->tag8_text, &r->tag9_text, &r->tag10_text});
    // The elements are appended to the stream unchanged by WriteFields, so each one must already
    // hold the encoded bytes of one event.
    r->events = FieldList::Create("event.EventRecord");
    r->tag6_map = Map::Create("string");
    return ok && r->events && r->tag6_map;
  });
}

void RequestPackage::Free(RequestPackage* record) { delete record; }

int RequestPackage::WriteFields(Stream* s) const {
  int rc = tagcodec::writeInt32(s, tag0_number, 0);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, app_key, 1);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag2_text, 2);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag3_text, 3);
  // Tag 4 is built by hand: a list head, the element count as an int32 under tag 0, then each
  // element's stored bytes appended raw. For example, two events of 30 and 45 bytes give the head,
  // the count 2 and then 75 raw bytes.
  if (rc == kOk) rc = tagcodec::WriteHead(s, tagcodec::kTypeList, 4);
  if (rc == kOk) rc = tagcodec::writeInt32(s, static_cast<int32_t>(events->count), 0);
  // The loop also ends as soon as a Get or an append fails, and that code is passed on.
  for (uint32_t i = 0; rc == kOk && i < events->count; ++i) {
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    rc = FieldList::Get(events, i, &bytes, &n);
    if (rc == kOk) rc = Stream::AppendRaw(s, bytes, n);
  }
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag5_text, 5);
  if (rc == kOk) rc = tagcodec::writeMap(s, tag6_map, 6);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag7_text, 7);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag8_text, 8);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag9_text, 9);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag10_text, 10);
  return rc;
}

int RequestPackage::ReadFields(Stream* s) {
  int rc = tagcodec::readInt32(s, &tag0_number, 0, true);
  if (rc == kOk) rc = tagcodec::readString(s, app_key, 1, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag2_text, 2, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag3_text, 3, true);
  // The events list is read back with readVector under the same tag 4.
  if (rc == kOk) rc = tagcodec::readVector(s, events, 4, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag5_text, 5, false);
  if (rc == kOk) rc = tagcodec::readMap(s, tag6_map, 6, false);
  if (rc == kOk) rc = tagcodec::readString(s, tag7_text, 7, false);
  if (rc == kOk) rc = tagcodec::readString(s, tag8_text, 8, false);
  if (rc == kOk) rc = tagcodec::readString(s, tag9_text, 9, false);
  if (rc == kOk) rc = tagcodec::readString(s, tag10_text, 10, false);
  return rc;
}

// ---- SocketRequestPackage -----------------------------------------------------------------

SocketRequestPackage::~SocketRequestPackage() {
  Map::Free(header);
  Buffer::Free(body);
}

int SocketRequestPackage::Create(SocketRequestPackage** out) {
  // Create succeeds only when both the header map and the body buffer were made.
  return CreateRecord(out, new (std::nothrow) SocketRequestPackage(), [](SocketRequestPackage* r) {
    r->header = Map::Create("string");
    r->body = Buffer::Create();
    return r->header && r->body;
  });
}

void SocketRequestPackage::Free(SocketRequestPackage* record) { delete record; }

int SocketRequestPackage::WriteFields(Stream* s) const {
  int rc = tagcodec::writeMap(s, header, 0);
  // The body goes out as a simple list of its raw bytes under tag 1.
  if (rc == kOk) rc = tagcodec::writeSimpleList(s, body->data, body->length, 1);
  return rc;
}

int SocketRequestPackage::ReadFields(Stream* s) {
  int rc = tagcodec::readMap(s, header, 0, true);
  if (rc == kOk) rc = tagcodec::readSimpleList(s, body, 1, true);
  return rc;
}

// ---- SocketResponsePackage ----------------------------------------------------------------

SocketResponsePackage::~SocketResponsePackage() {
  Map::Free(header);
  FreeBuffers({body, tag3_text});
}

int SocketResponsePackage::Create(SocketResponsePackage** out) {
  return CreateRecord(out, new (std::nothrow) SocketResponsePackage(), [](SocketResponsePackage* r) {
    r->header = Map::Create("string");
    // MakeBuffers sits left of &&, so both buffers are always attempted, even when the header map
    // could not be made.
    return MakeBuffers({&r->body, &r->tag3_text}) && r->header;
  });
}

void SocketResponsePackage::Free(SocketResponsePackage* record) { delete record; }

int SocketResponsePackage::WriteFields(Stream* s) const {
  int rc = tagcodec::writeInt32(s, tag0_number, 0);
  if (rc == kOk) rc = tagcodec::writeMap(s, header, 1);
  if (rc == kOk) rc = tagcodec::writeSimpleList(s, body->data, body->length, 2);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag3_text, 3);
  return rc;
}

int SocketResponsePackage::ReadFields(Stream* s) {
  int rc = tagcodec::readInt32(s, &tag0_number, 0, true);
  if (rc == kOk) rc = tagcodec::readMap(s, header, 1, true);
  if (rc == kOk) rc = tagcodec::readSimpleList(s, body, 2, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag3_text, 3, false);
  return rc;
}

// ---- ResponsePackage ----------------------------------------------------------------------

ResponsePackage::~ResponsePackage() { FreeBuffers({tag1_text, tag3_text}); }

int ResponsePackage::Create(ResponsePackage** out) {
  return CreateRecord(out, new (std::nothrow) ResponsePackage(), [](ResponsePackage* r) {
    return MakeBuffers({&r->tag1_text, &r->tag3_text});
  });
}

void ResponsePackage::Free(ResponsePackage* record) { delete record; }

int ResponsePackage::WriteFields(Stream* s) const {
  // The result goes first under tag 0.
  int rc = tagcodec::writeInt32(s, result, 0);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag1_text, 1);
  if (rc == kOk) rc = tagcodec::writeInt64(s, tag2_number, 2);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag3_text, 3);
  return rc;
}

int ResponsePackage::ReadFields(Stream* s) {
  int rc = tagcodec::readInt32(s, &result, 0, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag1_text, 1, true);
  if (rc == kOk) rc = tagcodec::readInt64(s, &tag2_number, 2, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag3_text, 3, true);
  return rc;
}

}  // namespace common

// ---- ZupPacket ----------------------------------------------------------------------------

ZupPacket::~ZupPacket() {
  // The entries map is freed as well, although no field tag carries it.
  FreeBuffers({tag5_text, tag6_text, payload});
  Map::Free(tag9_map);
  Map::Free(tag10_map);
  Map::Free(entries);
}

int ZupPacket::Create(ZupPacket** out) {
  return CreateRecord(out, new (std::nothrow) ZupPacket(), [](ZupPacket* r) {
    bool ok = MakeBuffers({&r->tag5_text, &r->tag6_text, &r->payload});
    r->tag9_map = Map::Create("string");
    r->tag10_map = Map::Create("string");
    // The entries map's values are labelled "map<string,list<char>>", while tags 9 and 10 use
    // "string".
    r->entries = Map::Create("map<string,list<char>>");
    return ok && r->tag9_map && r->tag10_map && r->entries;
  });
}

void ZupPacket::Free(ZupPacket* record) { delete record; }

// Writing starts at tag 1 and leaves out the declared length and the entries.
int ZupPacket::WriteFields(Stream* s) const {
  int rc = tagcodec::writeShort(s, tag1_number, 1);
  if (rc == kOk) rc = tagcodec::writeChar(s, tag2_flag, 2);
  if (rc == kOk) rc = tagcodec::writeInt32(s, tag3_number, 3);
  if (rc == kOk) rc = tagcodec::writeInt32(s, tag4_number, 4);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag5_text, 5);
  if (rc == kOk) rc = tagcodec::writeBuffer(s, tag6_text, 6);
  if (rc == kOk) rc = tagcodec::writeSimpleList(s, payload->data, payload->length, 7);
  if (rc == kOk) rc = tagcodec::writeInt32(s, tag8_number, 8);
  if (rc == kOk) rc = tagcodec::writeMap(s, tag9_map, 9);
  if (rc == kOk) rc = tagcodec::writeMap(s, tag10_map, 10);
  return rc;
}

int ZupPacket::ReadFields(Stream* s) {
  int rc = tagcodec::readShort(s, &tag1_number, 1, true);
  if (rc == kOk) rc = tagcodec::readChar(s, &tag2_flag, 2, false);
  if (rc == kOk) rc = tagcodec::readInt32(s, &tag3_number, 3, false);
  if (rc == kOk) rc = tagcodec::readInt32(s, &tag4_number, 4, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag5_text, 5, true);
  if (rc == kOk) rc = tagcodec::readString(s, tag6_text, 6, true);
  if (rc == kOk) rc = tagcodec::readSimpleList(s, payload, 7, true);
  if (rc == kOk) rc = tagcodec::readInt32(s, &tag8_number, 8, false);
  if (rc == kOk) rc = tagcodec::readMap(s, tag9_map, 9, false);
  if (rc == kOk) rc = tagcodec::readMap(s, tag10_map, 10, false);
  return rc;
}

int ZupPacket::Decode(ZupPacket* record, const void* bytes, int64_t n) {
  // A null record, a negative count, or null bytes with a positive count give kInvalid. Zero bytes
  // with a null pointer reach the length check and give kMalformed.
  if (!record || n < 0 || (n > 0 && !bytes)) return kInvalid;
  if (n < 4) return tagcodec::kMalformed;
  const auto* b = static_cast<const uint8_t*>(bytes);
  // The prefix is big-endian; for example 00 00 01 2C gives 300. It is only stored, never compared
  // with n.
  record->declared_length = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  Stream* stream = Stream::Create();
  if (!stream) return kInvalid;
  // The fields are parsed from the bytes that follow the 4-byte prefix.
  int rc = Stream::SetInput(stream, b + 4, n - 4);
  if (rc == kOk) rc = record->ReadFields(stream);
  // The same stream is refilled with the payload just read, and SetInput rewinds it. The bytes map
  // is then decoded from the payload into entries.
  if (rc == kOk) rc = Stream::SetInput(stream, record->payload->data, record->payload->length);
  if (rc == kOk) rc = tagcodec::readBytesMap(stream, record->entries);
  // The stream is freed on every path once it was made. On failure the record keeps whatever
  // fields were read before the error.
  Stream::Free(stream);
  return rc;
}
