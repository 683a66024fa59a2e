// The records of the analytics upload in the tagged encoding: the three the SDK writes
// (event.EventRecord, common.RequestPackage, common.SocketRequestPackage) and the three it reads
// (common.SocketResponsePackage, ZupPacket, common.ResponsePackage). Each record is created with
// its defaults through Create (kInvalid when memory runs out) and freed with Free, which frees
// every field. Fields are written and read in ascending tag order.
#pragma once

#include <cstdint>

#include "report/codec/tag_codec.h"

namespace event {

// One event; an element of common.RequestPackage `events`.
struct EventRecord : tagcodec::Record {
  tagcodec::Buffer* tag0_text = nullptr;   // 0 string, optional
  tagcodec::Buffer* tag1_text = nullptr;   // 1 string, optional
  tagcodec::Buffer* tag2_text = nullptr;   // 2 string, optional
  tagcodec::Buffer* event_code = nullptr;  // 3 string, required
  int32_t tag4_number = 0;                 // 4 int32, optional
  tagcodec::Map* params = nullptr;         // 5 map, optional (read as encoded entries)
  tagcodec::Buffer* tag6_bytes = nullptr;  // 6 bytes, not read
  int64_t event_time = 0;                  // 7 int64, required
  bool tag8_flag = true;                   // 8 boolean, optional
  int16_t tag9_number = 1;                 // 9 int16, optional
  tagcodec::Buffer* tag10_text = nullptr;  // 10 string, optional

  static int Create(EventRecord** out);
  static void Free(EventRecord* record);
  int WriteFields(tagcodec::Stream* stream) const override;
  int ReadFields(tagcodec::Stream* stream) override;

 private:
  EventRecord() : tagcodec::Record("event.EventRecord") {}
  ~EventRecord() override;
};

}  // namespace event

namespace common {

// The request carrying the event; encoded at the top level, then compressed and encrypted.
struct RequestPackage : tagcodec::Record {
  int32_t tag0_number = 0;                  // 0 int32, required
  tagcodec::Buffer* app_key = nullptr;      // 1 string, required
  tagcodec::Buffer* tag2_text = nullptr;    // 2 string, required
  tagcodec::Buffer* tag3_text = nullptr;    // 3 string, required
  tagcodec::FieldList* events = nullptr;    // 4 list of event.EventRecord structs, required
  tagcodec::Buffer* tag5_text = nullptr;    // 5 string, optional
  tagcodec::Map* tag6_map = nullptr;        // 6 map, optional
  tagcodec::Buffer* tag7_text = nullptr;    // 7 string, optional
  tagcodec::Buffer* tag8_text = nullptr;    // 8 string, optional
  tagcodec::Buffer* tag9_text = nullptr;    // 9 string, optional
  tagcodec::Buffer* tag10_text = nullptr;   // 10 string, optional

  static int Create(RequestPackage** out);
  static void Free(RequestPackage* record);
  int WriteFields(tagcodec::Stream* stream) const override;
  int ReadFields(tagcodec::Stream* stream) override;

 private:
  RequestPackage() : tagcodec::Record("common.RequestPackage") {}
  ~RequestPackage() override;
};

// The outer request: the header map and the encrypted request; encoded at the top level and framed.
struct SocketRequestPackage : tagcodec::Record {
  tagcodec::Map* header = nullptr;   // 0 map, required
  tagcodec::Buffer* body = nullptr;  // 1 bytes, required

  static int Create(SocketRequestPackage** out);
  static void Free(SocketRequestPackage* record);
  int WriteFields(tagcodec::Stream* stream) const override;
  int ReadFields(tagcodec::Stream* stream) override;

 private:
  SocketRequestPackage() : tagcodec::Record("common.SocketRequestPackage") {}
  ~SocketRequestPackage() override;
};

// The outer answer, read at the top level.
struct SocketResponsePackage : tagcodec::Record {
  int32_t tag0_number = 0;                // 0 int32, required
  tagcodec::Map* header = nullptr;        // 1 map (encoded entries), required
  tagcodec::Buffer* body = nullptr;       // 2 bytes, required: the encrypted answer body
  tagcodec::Buffer* tag3_text = nullptr;  // 3 string, optional

  static int Create(SocketResponsePackage** out);
  static void Free(SocketResponsePackage* record);
  int WriteFields(tagcodec::Stream* stream) const override;
  int ReadFields(tagcodec::Stream* stream) override;

 private:
  SocketResponsePackage() : tagcodec::Record("common.SocketResponsePackage") {}
  ~SocketResponsePackage() override;
};

// The collector's verdict, read from the "detail" value of the answer packet.
struct ResponsePackage : tagcodec::Record {
  int32_t result = 0;                     // 0 int32, required: -1 is a failure
  tagcodec::Buffer* tag1_text = nullptr;  // 1 string, required
  int64_t tag2_number = 0;                // 2 int64, required
  tagcodec::Buffer* tag3_text = nullptr;  // 3 string, required

  static int Create(ResponsePackage** out);
  static void Free(ResponsePackage* record);
  int WriteFields(tagcodec::Stream* stream) const override;
  int ReadFields(tagcodec::Stream* stream) override;

 private:
  ResponsePackage() : tagcodec::Record("common.ResponsePackage") {}
  ~ResponsePackage() override;
};

}  // namespace common

// The decrypted and decompressed answer body: a 4-byte big-endian declared length, then the fields
// at the top level; `payload` holds a bytes map (decoded into `entries`).
struct ZupPacket : tagcodec::Record {
  uint32_t declared_length = 0;
  int16_t tag1_number = 2;                // 1 int16, required
  int8_t tag2_flag = 0;                   // 2 int8, optional
  int32_t tag3_number = 0;                // 3 int32, optional
  int32_t tag4_number = 0;                // 4 int32, required
  tagcodec::Buffer* tag5_text = nullptr;  // 5 string, required
  tagcodec::Buffer* tag6_text = nullptr;  // 6 string, required
  tagcodec::Buffer* payload = nullptr;    // 7 bytes, required
  int32_t tag8_number = 0;                // 8 int32, optional
  tagcodec::Map* tag9_map = nullptr;      // 9 map (encoded entries), optional
  tagcodec::Map* tag10_map = nullptr;     // 10 map (encoded entries), optional
  tagcodec::Map* entries = nullptr;       // the payload's keys and byte values

  static int Create(ZupPacket** out);
  static void Free(ZupPacket* record);
  // Reads the declared length, the fields and then `entries` from `payload`; kMalformed when
  // fewer than 4 bytes are given.
  static int Decode(ZupPacket* record, const void* bytes, int64_t n);
  // The fields after the declared length (no declared length, no entries).
  int WriteFields(tagcodec::Stream* stream) const override;
  int ReadFields(tagcodec::Stream* stream) override;

 private:
  ZupPacket() : tagcodec::Record("ZupPacket") {}
  ~ZupPacket() override;
};
