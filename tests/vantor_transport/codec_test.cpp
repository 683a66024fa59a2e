// The tagged binary codec: worked bytes, smallest integer forms, heads, skipping, and the result
// codes of malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "report/codec/records.h"
#include "report/codec/tag_codec.h"

using namespace tagcodec;

namespace {

// Tests the tagged binary codec by writing fields into a Stream and comparing the bytes, then
// reading them back from the same stream or from bytes loaded with SetInput. As the worked cases
// show, each field starts with a head byte whose high four bits hold the tag and low four bits the
// type, and tags of 15 and up put 0xF in the high bits and the tag in a second byte. Reads search
// forward for a tag, skipping other fields. They return kOk, kAbsent, kMalformed or kInvalid and
// leave a short message in error_text. StreamPtr frees each stream when its case ends.
struct StreamDeleter {
  void operator()(Stream* s) const { Stream::Free(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamDeleter>;

StreamPtr NewStream() { return StreamPtr(Stream::Create()); }

std::vector<uint8_t> Bytes(const Stream* s) {
  return std::vector<uint8_t>(Stream::Data(s), Stream::Data(s) + Stream::Length(s));
}

// Each int is cast to one byte, so callers keep values in 0..255; chars such as 'a' go in as their
// codes.
std::vector<uint8_t> Hex(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

StreamPtr Input(const std::vector<uint8_t>& bytes) {
  StreamPtr s = NewStream();
  // A failed SetInput is recorded as a test failure, but the stream is still returned so the case
  // runs on.
  EXPECT_EQ(Stream::SetInput(s.get(), bytes.data(), static_cast<int64_t>(bytes.size())), kOk);
  return s;
}

// Copies exactly `length` bytes, so the zero byte stored after the data is not part of the text.
std::string Text(const Buffer* b) { return std::string(reinterpret_cast<const char*>(b->data), b->length); }

bool ErrorStartsWith(const Stream* s, const std::string& prefix) {
  // error_text holds at most 31 characters (MalformedInputCodes checks this), so the prefix is cut
  // to 31 before comparing; rfind from position 0 matches only at the very start.
  return std::string(s->error_text).rfind(prefix.substr(0, 31), 0) == 0;
}

}  // namespace

TEST(TagCodec, WorkedBytes) {
  struct Case {
    std::function<int(Stream*)> write;
    std::vector<uint8_t> expected;
  };
  Map* kv = Map::Create("string");
  Map::Append(kv, "k", 1, "v", 1);
  Map* empty = Map::Create("string");
  // Trace: 300 at tag 2 needs a short, so the head is 0x21 (tag 2, type 1) followed by 0x01 0x2C
  // big-endian. 70000 needs the 32-bit form, head 0x32. Zero at tag 4 takes the data-less zero
  // form 0x4C. Tag 20 uses the two-byte head 0xF0 0x14. -128 still fits a char (0x80), while -129
  // and 128 move up to a short.
  const std::vector<Case> cases = {
      {[](Stream* s) { return writeInt32(s, 0, 4); }, Hex({0x4C})},
      {[](Stream* s) { return writeInt32(s, 5, 0); }, Hex({0x00, 0x05})},
      {[](Stream* s) { return writeInt32(s, -1, 1); }, Hex({0x10, 0xFF})},
      {[](Stream* s) { return writeInt32(s, 300, 2); }, Hex({0x21, 0x01, 0x2C})},
      {[](Stream* s) { return writeInt32(s, 70000, 3); }, Hex({0x32, 0x00, 0x01, 0x11, 0x70})},
      {[](Stream* s) { return writeInt64(s, int64_t{1} << 40, 7); },
       Hex({0x73, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {[](Stream* s) { return writeInt32(s, 1, 20); }, Hex({0xF0, 0x14, 0x01})},
      {[](Stream* s) { return writeString(s, "abc", 3, 3); }, Hex({0x36, 0x03, 0x61, 0x62, 0x63})},
      {[](Stream* s) { return writeString(s, "", 0, 0); }, Hex({0x06, 0x00})},
      {[&](Stream* s) { return writeMap(s, kv, 5); }, Hex({0x58, 0x00, 0x01, 0x06, 0x01, 0x6B, 0x16, 0x01, 0x76})},
      {[&](Stream* s) { return writeMap(s, empty, 6); }, Hex({0x68, 0x0C})},
      {[](Stream* s) { return writeSimpleList(s, "", 0, 6); }, Hex({0x6D, 0x00, 0x0C})},
      {[](Stream* s) { return writeSimpleList(s, "ab", 2, 1); }, Hex({0x1D, 0x00, 0x00, 0x02, 0x61, 0x62})},
      {[](Stream* s) { return writeInt32(s, -129, 0); }, Hex({0x01, 0xFF, 0x7F})},
      {[](Stream* s) { return writeInt32(s, 128, 0); }, Hex({0x01, 0x00, 0x80})},
      {[](Stream* s) { return writeInt32(s, -128, 0); }, Hex({0x00, 0x80})},
      {[](Stream* s) { return writeInt32(s, 7, 15); }, Hex({0xF0, 0x0F, 0x07})},
      {[](Stream* s) { return writeBool(s, true, 8); }, Hex({0x80, 0x01})},
      {[](Stream* s) { return writeBool(s, false, 8); }, Hex({0x8C})},
      {[](Stream* s) { return writeInt64(s, 42, 7); }, Hex({0x70, 0x2A})},
  };
  // A fresh stream per case, so each expected array is the whole output of one write.
  for (size_t i = 0; i < cases.size(); ++i) {
    StreamPtr s = NewStream();
    ASSERT_EQ(cases[i].write(s.get()), kOk) << i;
    EXPECT_EQ(Bytes(s.get()), cases[i].expected) << "case " << i;
  }
  // Freed only after the loop, because the map cases capture kv and empty by reference.
  Map::Free(kv);
  Map::Free(empty);
}

TEST(TagCodec, StringLengthForms) {
  StreamPtr s = NewStream();
  // 255 is the largest size a one-byte length holds; 256 forces the four-byte length form.
  const std::string s255(255, 'x'), s256(256, 'y');
  ASSERT_EQ(writeString(s.get(), s255.data(), 255, 1), kOk);
  ASSERT_EQ(writeString(s.get(), s256.data(), 256, 2), kOk);
  const auto bytes = Bytes(s.get());
  EXPECT_EQ(bytes[0], 0x16);
  EXPECT_EQ(bytes[1], 0xFF);
  // The second field starts at 257: head, length byte and 255 data bytes. Its head 0x27 is tag 2
  // with the four-byte length type, then 256 big-endian.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 257, bytes.begin() + 262), Hex({0x27, 0x00, 0x00, 0x01, 0x00}));

  Buffer* a = Buffer::Create();
  Buffer* b = Buffer::Create();
  // The reads run in tag order over the stream that was just written, starting from its first
  // byte.
  ASSERT_EQ(readString(s.get(), a, 1, true), kOk);
  ASSERT_EQ(readString(s.get(), b, 2, true), kOk);
  EXPECT_EQ(Text(a), s255);
  EXPECT_EQ(Text(b), s256);
  EXPECT_EQ(b->data[b->length], 0);  // the zero byte after the data
  Buffer::Free(a);
  Buffer::Free(b);
}

TEST(TagCodec, IntegersRoundTripAndWidenOnRead) {
  // Values on each side of the char, short and int32 limits, so writeInt64 picks every form in
  // turn, plus the int64 extremes.
  const int64_t values[] = {0, 1, -1, 127, -128, 128, -129, 32767, -32768, 32768, -32769,
                            INT32_MAX, INT32_MIN, int64_t{INT32_MAX} + 1, int64_t{INT32_MIN} - 1,
                            INT64_MAX, INT64_MIN, 1700000000000};
  for (int64_t v : values) {
    StreamPtr s = NewStream();
    ASSERT_EQ(writeInt64(s.get(), v, 9), kOk);
    // A nonzero start, so a read that left `out` untouched would fail for the value 0.
    int64_t out = 12345;
    ASSERT_EQ(readInt64(s.get(), &out, 9, true), kOk) << v;
    EXPECT_EQ(out, v);
    // Reaching the full length shows that the read consumed the head and every data byte of
    // whichever form was chosen.
    EXPECT_EQ(s->position, Stream::Length(s.get()));
  }
  // A 16-bit reader fails on a 32-bit field; a 64-bit reader takes the zero form.
  StreamPtr s = Input(Hex({0x02, 0x00, 0x01, 0x00, 0x00, 0x1C}));
  int16_t narrow = 0;
  // The bytes hold an int32 at tag 0 with the value 65536. The 16-bit reader reports type 2 as a
  // mismatch instead of cutting the value down.
  EXPECT_EQ(readShort(s.get(), &narrow, 0, true), kMalformed);
  EXPECT_TRUE(ErrorStartsWith(s.get(), "read 'Short' type mismatch, tag: 0, get type: 2."));
  StreamPtr z = Input(Hex({0x1C}));
  int64_t wide = 99;
  // 0x1C is tag 1 in the zero form, which carries no data bytes and reads as 0.
  EXPECT_EQ(readInt64(z.get(), &wide, 1, true), kOk);
  EXPECT_EQ(wide, 0);
}

TEST(TagCodec, TwoByteHeadWithSmallTagReadsLikeOneByte) {
  // A two-byte head with tag byte 3 is accepted even though 3 would fit in one byte; then char 5.
  StreamPtr s = Input(Hex({0xF0, 0x03, 0x05}));
  int8_t v = 0;
  ASSERT_EQ(readChar(s.get(), &v, 3, true), kOk);
  EXPECT_EQ(v, 5);
}

TEST(TagCodec, OptionalAndRequiredFields) {
  StreamPtr s = Input(Hex({0x00, 0x05}));
  int32_t first = 0, absent = 77;
  ASSERT_EQ(readInt32(s.get(), &first, 0, true), kOk);
  // A missing optional field still returns kOk and leaves the target at its old value, 77.
  EXPECT_EQ(readInt32(s.get(), &absent, 1, false), kOk);
  EXPECT_EQ(absent, 77);
  EXPECT_EQ(FindField(s.get(), 1, false), kAbsent);
  // The same lookup marked required turns into kMalformed and sets the message.
  EXPECT_EQ(readInt32(s.get(), &absent, 1, true), kMalformed);
  EXPECT_TRUE(ErrorStartsWith(s.get(), "require field not exist, tag: 1"));

  // A larger tag met by a search stays for the next lookup.
  StreamPtr t = Input(Hex({0x30, 0x07}));
  int8_t v = 0;
  // 0x30 is a char at tag 3. Searching for tag 1 stops at the larger tag without consuming it, so
  // the position stays 0.
  EXPECT_EQ(readChar(t.get(), &v, 1, false), kOk);
  EXPECT_EQ(t->position, 0u);
  ASSERT_EQ(readChar(t.get(), &v, 3, true), kOk);
  EXPECT_EQ(v, 7);
}

TEST(TagCodec, SkipsEveryTypeOnTheWayToAWantedTag) {
  StreamPtr w = NewStream();
  Map* m = Map::Create("string");
  Map::Append(m, "a", 1, "b", 1);
  // One field of each type at tags 0 through 13, in order, so reading tag 13 has to skip every
  // earlier one.
  ASSERT_EQ(writeChar(w.get(), 1, 0), kOk);
  ASSERT_EQ(writeShort(w.get(), 1000, 1), kOk);
  ASSERT_EQ(writeInt32(w.get(), 100000, 2), kOk);
  ASSERT_EQ(writeInt64(w.get(), int64_t{1} << 40, 3), kOk);
  // Floats are appended raw: head 0x44 is tag 4 type 4 followed by four data bytes, and 0x55 is
  // followed by eight.
  const uint8_t f4[] = {0x44, 1, 2, 3, 4};
  Stream::AppendRaw(w.get(), f4, sizeof(f4));  // 32-bit float at tag 4
  const uint8_t f5[] = {0x55, 1, 2, 3, 4, 5, 6, 7, 8};
  Stream::AppendRaw(w.get(), f5, sizeof(f5));  // 64-bit float at tag 5
  ASSERT_EQ(writeString(w.get(), "x", 1, 6), kOk);
  const std::string long_text(300, 'L');
  // 300 bytes exceeds a one-byte length, so the skip must also handle the four-byte length form.
  ASSERT_EQ(writeString(w.get(), long_text.data(), 300, 7), kOk);
  ASSERT_EQ(writeMap(w.get(), m, 8), kOk);
  ASSERT_EQ(WriteHead(w.get(), kTypeList, 9), kOk);  // a list of one nested struct
  // Count 1 at tag 0, then one element: a struct at tag 0 that holds another struct with an int.
  // The skip has to pair each begin with its end.
  ASSERT_EQ(writeInt32(w.get(), 1, 0), kOk);
  ASSERT_EQ(WriteHead(w.get(), kTypeStructBegin, 0), kOk);
  ASSERT_EQ(WriteHead(w.get(), kTypeStructBegin, 0), kOk);
  ASSERT_EQ(writeInt32(w.get(), 3, 0), kOk);
  ASSERT_EQ(WriteHead(w.get(), kTypeStructEnd, 0), kOk);
  ASSERT_EQ(WriteHead(w.get(), kTypeStructEnd, 0), kOk);
  // An empty struct at tag 10 and a zero-form int at tag 11 follow.
  ASSERT_EQ(WriteHead(w.get(), kTypeStructBegin, 10), kOk);
  ASSERT_EQ(WriteHead(w.get(), kTypeStructEnd, 0), kOk);
  ASSERT_EQ(writeInt32(w.get(), 0, 11), kOk);
  ASSERT_EQ(writeSimpleList(w.get(), "zz", 2, 12), kOk);
  ASSERT_EQ(writeString(w.get(), "end", 3, 13), kOk);
  Buffer* out = Buffer::Create();
  // Reads from the writer stream itself, which starts at position 0 over its own bytes.
  ASSERT_EQ(readString(w.get(), out, 13, true), kOk) << w->error_text;
  EXPECT_EQ(Text(out), "end");
  Buffer::Free(out);
  Map::Free(m);
}

TEST(TagCodec, MalformedInputCodes) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::function<int(Stream*)> read;
    int code;
    std::string message;
  };
  Buffer* buffer = Buffer::Create();
  Map* map = Map::Create("string");
  FieldList* list = FieldList::Create("string");
  // Each case gives input, reader, code and message prefix. The input is 3 bytes long, hence "over
  // 3" when an int32 head has two data bytes or a length of 5 covers one byte. 0x07 0x07 0x00 0x00
  // 0x00 declares 0x07000000 = 117440512 bytes. A count byte 0xFF is -1. A simple-list element
  // head of 0x01 (a short) is rejected, with that byte shown in the message.
  const std::vector<Case> cases = {
      {Hex({0x02, 0x00, 0x01}), [](Stream* s) { int32_t v; return readInt32(s, &v, 0, true); }, kMalformed,
       "buffer overflow when peekBuf, over 3."},
      {Hex({0x06, 0x05, 'a'}), [&](Stream* s) { return readString(s, buffer, 0, true); }, kMalformed,
       "buffer overflow when peekBuf, over 3."},
      {Hex({0x07, 0x07, 0x00, 0x00, 0x00}), [&](Stream* s) { return readString(s, buffer, 0, true); }, kMalformed,
       "invalid string size, tag: 0, size: 117440512"},
      {Hex({0x02, 0, 0, 0, 1}), [&](Stream* s) { return readString(s, buffer, 0, true); }, kMalformed,
       "read 'string' type mismatch, tag: 0, get type: 2."},
      {Hex({0x08, 0x00, 0xFF}), [&](Stream* s) { return readMap(s, map, 0, true); }, kMalformed,
       "invalid map, tag: 0, size: -1"},
      {Hex({0x09, 0x00, 0xFF}), [&](Stream* s) { return readVector(s, list, 0, true); }, kMalformed,
       "invalid size, tag: 0, type: 9, size: -1"},
      {Hex({0x06, 0x00}), [&](Stream* s) { return readMap(s, map, 0, true); }, kMalformed,
       "read 'map' type mismatch, tag: 0, get type: 6."},
      {Hex({0x0D, 0x01, 0x00}), [&](Stream* s) { return readSimpleList(s, buffer, 0, true); }, kMalformed,
       "type mismatch, tag: 0, type: 13, 1"},
      {Hex({0x0D, 0x00, 0x00, 0xFF}), [&](Stream* s) { return readSimpleList(s, buffer, 0, true); }, kMalformed,
       "invalid size, tag: 0, type: 13, 0, size: -1"},
      {Hex({0x06, 0x00}), [&](Stream* s) { return readSimpleList(s, buffer, 0, true); }, kMalformed,
       "type mismatch, tag: 0, type: 6"},
      {Hex({0x01}), [](Stream* s) { return skipField(s, 14); }, kMalformed,
       "skipField with invalid type, type value:14."},
      {Hex({0x01, 0x01}), [](Stream* s) { return skipField(s, kTypeSimpleList); }, kMalformed,
       "skipField with invalid type, type value: 13, 1."},
      {Hex({0x00, 0x00, 0xFF}), [](Stream* s) { return skipField(s, kTypeSimpleList); }, kMalformed, ""},
      {Hex({0x06, 0x09, 'a'}), [](Stream* s) { return skipField(s, kTypeString1); }, kMalformed,
       "buffer overflow when peekBuf, over 3."},
      {Hex({0x0E, 0x10, 0x01}), [](Stream* s) { int32_t v; return readInt32(s, &v, 1, true); }, kMalformed,
       "require field not exist, tag: 1"},
      {Hex({0x0A, 0x00, 0x01}), [](Stream* s) { int32_t v; return readInt32(s, &v, 1, true); }, kMalformed,
       "require field not exist, tag: 1"},
      {Hex({0x06, 0x00}), [](Stream* s) { int64_t v; return readInt64(s, &v, 0, true); }, kMalformed,
       "read 'Int64' type mismatch, tag: 0, get type: 6."},
  };
  // Each case reads from a fresh stream loaded with its own bytes.
  for (size_t i = 0; i < cases.size(); ++i) {
    StreamPtr s = Input(cases[i].bytes);
    EXPECT_EQ(cases[i].read(s.get()), cases[i].code) << "case " << i;
    // An empty message means only the return code is checked.
    if (!cases[i].message.empty()) {
      EXPECT_TRUE(ErrorStartsWith(s.get(), cases[i].message)) << i << ": " << s->error_text;
    }
    // Every message, whether cut short or not, fits in 31 characters.
    EXPECT_LE(std::strlen(s->error_text), 31u);
  }
  // Invalid arguments: missing objects and negative lengths.
  EXPECT_EQ(writeString(nullptr, "a", 1, 0), kInvalid);
  StreamPtr s = NewStream();
  // A negative length is kInvalid, not an empty write; SetInput and Buffer::Assign treat negative
  // lengths the same way.
  EXPECT_EQ(writeString(s.get(), "a", -1, 0), kInvalid);
  EXPECT_EQ(Stream::SetInput(s.get(), "a", -1), kInvalid);
  EXPECT_EQ(readString(s.get(), nullptr, 0, true), kInvalid);
  EXPECT_EQ(Buffer::Assign(buffer, "a", -2), kInvalid);
  EXPECT_EQ(writeStruct(s.get(), nullptr), kInvalid);
  // Freed after the loop; every case reads into this same buffer, map and list.
  Buffer::Free(buffer);
  Map::Free(map);
  FieldList::Free(list);
}

namespace {

// Nested containers: `depth` list, map or struct levels around one empty value, at tag 0, followed
// by an int32 at tag 1 that the read must skip the nesting to reach.
std::vector<uint8_t> Nested(const std::string& kind, size_t depth) {
  std::vector<uint8_t> out;
  // Four bytes per level covers the longest level (a map) plus the innermost value and the tail.
  out.reserve(depth * 4 + 4);
  for (size_t i = 0; i < depth; ++i) {
    if (kind == "list") out.insert(out.end(), {0x09, 0x00, 0x01});        // list of one element
    if (kind == "map") out.insert(out.end(), {0x08, 0x00, 0x01, 0x0C});   // map of one entry, key 0
    if (kind == "struct") out.push_back(0x0A);
  }
  out.push_back(0x0C);  // the innermost value
  // A struct level is closed by one 0x0B per level, after the innermost value.
  if (kind == "struct") out.insert(out.end(), depth, 0x0B);
  out.insert(out.end(), {0x10, 0x07});  // int32 7 at tag 1
  return out;
}

}  // namespace

TEST(TagCodec, NestingDepthIsBoundedWithoutRecursion) {
  struct Case {
    std::string kind;
    size_t depth;
    int code;
  };
  // For each container kind, kMaxNesting levels pass and one more fails; very deep inputs fail in
  // the same way.
  const std::vector<Case> cases = {
      {"list", 1, kOk},
      {"list", kMaxNesting, kOk},
      {"list", kMaxNesting + 1, kMalformed},
      {"list", 300000, kMalformed},  // about 0.9 MB of list heads
      {"map", kMaxNesting, kOk},
      {"map", kMaxNesting + 1, kMalformed},
      {"map", 300000, kMalformed},
      {"struct", kMaxNesting, kOk},
      {"struct", kMaxNesting + 1, kMalformed},
      {"struct", 1000000, kMalformed},
  };
  for (const Case& c : cases) {
    const auto bytes = Nested(c.kind, c.depth);
    StreamPtr s = Input(bytes);
    // SkipToTag only moves to tag 1. On success readInt32 then reads the char 7, widened to int32.
    EXPECT_EQ(SkipToTag(s.get(), 1), c.code) << c.kind << " " << c.depth << ": " << s->error_text;
    if (c.code == kOk) {
      int32_t v = 0;
      EXPECT_EQ(readInt32(s.get(), &v, 1, true), kOk);
      EXPECT_EQ(v, 7) << c.kind << " " << c.depth;
    } else {
      // Every failing depth reports the same "nesting too deep" prefix.
      EXPECT_TRUE(ErrorStartsWith(s.get(), "nesting too deep")) << s->error_text;
    }
  }
  // The same limit holds where a field is read and where a whole struct is read as a record.
  {
    // The nesting limit also applies when a plain field read has to pass the nesting to reach tag
    // 1.
    auto bytes = Nested("list", 300000);
    StreamPtr s = Input(bytes);
    int32_t v = 0;
    EXPECT_EQ(readInt32(s.get(), &v, 1, true), kMalformed);
  }
  {
    // An outer struct begin, the nested structs without their last two bytes (the tag 1 field),
    // then one end: the whole input is a single struct read as a record.
    std::vector<uint8_t> bytes(1, 0x0A);
    const auto inner = Nested("struct", 300000);
    bytes.insert(bytes.end(), inner.begin(), inner.end() - 2);
    bytes.push_back(0x0B);
    StreamPtr s = Input(bytes);
    common::ResponsePackage* response = nullptr;
    ASSERT_EQ(common::ResponsePackage::Create(&response), kOk);
    EXPECT_EQ(readStruct(s.get(), response), kMalformed);
    common::ResponsePackage::Free(response);
  }
}

TEST(TagCodec, MapsAndListsKeepEncodedEntries) {
  StreamPtr s = NewStream();
  Map* m = Map::Create("string");
  // The same key twice: Map keeps both entries (size 2) instead of replacing the first.
  Map::Append(m, "dup", 3, "1", 1);
  Map::Append(m, "dup", 3, "2", 1);
  ASSERT_EQ(writeMap(s.get(), m, 2), kOk);
  Map* read = Map::Create("string");
  ASSERT_EQ(readMap(s.get(), read, 2, true), kOk);
  ASSERT_EQ(Map::Size(read), 2u);
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  // Values are kept as their encoded bytes. The second value is a one-byte-length string head at
  // tag 1, length 1, then '2'.
  ASSERT_EQ(FieldList::Get(read->values, 1, &bytes, &n), kOk);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + n), Hex({0x16, 0x01, '2'}));
  Map::Free(m);
  Map::Free(read);

  // A map count of 0 is the zero form and reads as an empty map.
  StreamPtr e = Input(Hex({0x28, 0x0C}));
  Map* none = Map::Create("string");
  ASSERT_EQ(readMap(e.get(), none, 2, true), kOk);
  EXPECT_EQ(Map::Size(none), 0u);
  Map::Free(none);
}

TEST(TagCodec, FindDetailAndBytesMap) {
  StreamPtr s = NewStream();
  // A map head at tag 0 with count 2; each entry is a key string at tag 0 and a simple-list value
  // at tag 1.
  ASSERT_EQ(WriteHead(s.get(), kTypeMap, 0), kOk);
  ASSERT_EQ(writeInt32(s.get(), 2, 0), kOk);
  ASSERT_EQ(writeString(s.get(), "details", 7, 0), kOk);
  ASSERT_EQ(writeSimpleList(s.get(), "no", 2, 1), kOk);
  ASSERT_EQ(writeString(s.get(), "detail", 6, 0), kOk);
  ASSERT_EQ(writeSimpleList(s.get(), "yes", 3, 1), kOk);
  Map* m = Map::Create("map<string,list<char>>");
  ASSERT_EQ(readBytesMap(s.get(), m), kOk);
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  // FindDetail returns 0 and the payload bytes for the key exactly "detail" (not "details"); the
  // simple list's head and length are not included.
  ASSERT_EQ(Map::FindDetail(m, &bytes, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), n), "yes");
  Map::Free(m);
  Map* empty = Map::Create("string");
  // -1 when no entry matches. Size also accepts a null map and returns 0.
  EXPECT_EQ(Map::FindDetail(empty, &bytes, &n), -1);
  EXPECT_EQ(Map::Size(nullptr), 0u);
  Map::Free(empty);
}

TEST(CodecRecords, EventRecordWritesTheExpectedFields) {
  event::EventRecord* record = nullptr;
  ASSERT_EQ(event::EventRecord::Create(&record), kOk);
  // Only event_code and event_time are set; every other field keeps the value Create gave it.
  Buffer::Assign(record->event_code, "E", 1);
  record->event_time = 42;
  StreamPtr s = NewStream();
  ASSERT_EQ(writeStruct(s.get(), record), kOk);
  // Trace: 0x0A opens, then one field per tag 0..10: empty strings at 0, 1 and 2; 'E' at 3; zero
  // at 4; empty map at 5; empty simple list at 6; 42 as a char at 7; true at 8; 1 at 9; empty
  // string at 10. 0x0B closes.
  EXPECT_EQ(Bytes(s.get()), Hex({0x0A, 0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x01, 'E', 0x4C, 0x58, 0x0C,
                                 0x6D, 0x00, 0x0C, 0x70, 0x2A, 0x80, 0x01, 0x90, 0x01, 0xA6, 0x00, 0x0B}));
  event::EventRecord* back = nullptr;
  ASSERT_EQ(event::EventRecord::Create(&back), kOk);
  // Cleared first, so a true value after the read shows that tag 8 was actually read.
  back->tag8_flag = false;
  ASSERT_EQ(readStruct(s.get(), back), kOk);
  EXPECT_EQ(Text(back->event_code), "E");
  EXPECT_EQ(back->event_time, 42);
  EXPECT_TRUE(back->tag8_flag);
  EXPECT_EQ(back->tag9_number, 1);
  event::EventRecord::Free(record);
  event::EventRecord::Free(back);
}

TEST(CodecRecords, ResponsePackageNeedsAllItsFields) {
  StreamPtr s = Input(Hex({0x0A, 0x0C, 0x16, 0x00, 0x2C, 0x0B}));  // tag 3 missing
  common::ResponsePackage* r = nullptr;
  ASSERT_EQ(common::ResponsePackage::Create(&r), kOk);
  // The struct holds only tags 0, 1 and 2 before its end, so the required tag 3 is missing.
  EXPECT_EQ(readStruct(s.get(), r), kMalformed);
  EXPECT_TRUE(ErrorStartsWith(s.get(), "require field not exist, tag: 3"));
  common::ResponsePackage::Free(r);

  // The outer answer reads without its optional tag 3.
  StreamPtr o = Input(Hex({0x0C, 0x18, 0x0C, 0x2D, 0x00, 0x00, 0x02, 'h', 'i'}));
  common::SocketResponsePackage* outer = nullptr;
  ASSERT_EQ(common::SocketResponsePackage::Create(&outer), kOk);
  // ReadFields reads without struct begin or end heads: zero at 0, an empty map at 1 (0x18 0x0C),
  // and simple list "hi" at 2.
  ASSERT_EQ(outer->ReadFields(o.get()), kOk);
  EXPECT_EQ(Text(outer->body), "hi");
  // The absent optional tag 3 leaves the text empty.
  EXPECT_EQ(outer->tag3_text->length, 0u);
  common::SocketResponsePackage::Free(outer);
}

TEST(CodecRecords, ZupPacketDecode) {
  ZupPacket* zup = nullptr;
  ASSERT_EQ(ZupPacket::Create(&zup), kOk);
  // Three bytes that do not form a packet give kMalformed.
  EXPECT_EQ(ZupPacket::Decode(zup, "abc", 3), kMalformed);
  ZupPacket::Free(zup);

  // Fields with an empty payload: no entries.
  ZupPacket* written = nullptr;
  ASSERT_EQ(ZupPacket::Create(&written), kOk);
  StreamPtr s = NewStream();
  // A four-byte big-endian prefix of 9 is written raw before the fields; Decode returns it as
  // declared_length.
  const uint8_t declared[] = {0, 0, 0, 9};
  Stream::AppendRaw(s.get(), declared, 4);
  ASSERT_EQ(written->WriteFields(s.get()), kOk);
  ZupPacket* read = nullptr;
  ASSERT_EQ(ZupPacket::Create(&read), kOk);
  ASSERT_EQ(ZupPacket::Decode(read, Stream::Data(s.get()), Stream::Length(s.get())), kOk);
  EXPECT_EQ(read->declared_length, 9u);
  // 2 is the value a freshly created packet writes for tag 1.
  EXPECT_EQ(read->tag1_number, 2);
  EXPECT_EQ(Map::Size(read->entries), 0u);
  ZupPacket::Free(written);
  ZupPacket::Free(read);
}
