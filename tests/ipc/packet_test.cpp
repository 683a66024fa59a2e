/*
 * Checks the IPC packet layer without starting any peer. It covers converting an IpcPacket to and
 * from JSON text, refusing malformed or out-of-range input, mapping client types to names, and
 * deriving mutex and response-channel names. It also covers the NUL-terminated wire text and query
 * payloads. Each test builds its input inline and compares it with literal expected values.
 */
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "common/ipc/ipc.h"

namespace {
using nlohmann::json;

TEST(IpcPacket, ConstructedPacketWritesEveryKeyButResponseChannelAndReadsBack) {
  // json("{\"a\":1}") holds a JSON string, not an object, so data round-trips as that string
  // value.
  ipc::IpcPacket p(ipc::ClientType::Installer, ipc::ClientType::VuzodAde, 80005, json("{\"a\":1}"), true);
  json j = p;
  // The constructor is expected to fill the timestamp, unique id and both process ids, while the
  // unset response_channel is left out of the JSON entirely.
  for (const char* key : {"from", "to", "msg_id", "data", "uac", "handle_self_ipc", "send_time_us", "unique_id",
                          "from_process_id", "to_process_id"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_FALSE(j.contains("response_channel"));
  // from_process_id is the sender's own pid; to_process_id is 0 when no target process was given.
  EXPECT_EQ(j["from_process_id"], static_cast<uint64_t>(::getpid()));
  EXPECT_EQ(j["to_process_id"], 0u);
  // unique_id must be an uppercase hex GUID in 8-4-4-4-12 groups.
  EXPECT_TRUE(std::regex_match(j["unique_id"].get<std::string>(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));

  // Round-trip through the dumped text: every field, optional ones included, must come back
  // unchanged and response_channel must stay empty.
  ipc::IpcPacket back = ipc::ParsePacket(json(p).dump());
  EXPECT_EQ(back.from, p.from);
  EXPECT_EQ(back.to, p.to);
  EXPECT_EQ(back.msg_id, p.msg_id);
  EXPECT_EQ(back.data, p.data);
  EXPECT_EQ(back.uac, p.uac);
  EXPECT_EQ(back.handle_self_ipc, p.handle_self_ipc);
  EXPECT_EQ(back.send_time_us, p.send_time_us);
  EXPECT_EQ(back.unique_id, p.unique_id);
  EXPECT_EQ(back.from_process_id, p.from_process_id);
  EXPECT_EQ(back.to_process_id, p.to_process_id);
  EXPECT_EQ(back.response_channel, std::nullopt);
}

TEST(IpcPacket, MinimalTextTakesTheDefaults) {
  // Only from, to, msg_id and data are required; 10001 and 10008 map to AppStore and Installer.
  ipc::IpcPacket p = ipc::ParsePacket(R"({"from":10001,"to":10008,"msg_id":50001,"data":null})");
  EXPECT_EQ(p.from, ipc::ClientType::AppStore);
  EXPECT_EQ(p.to, ipc::ClientType::Installer);
  EXPECT_TRUE(p.data.is_null());
  EXPECT_EQ(p.uac, true);
  EXPECT_EQ(p.handle_self_ipc, false);
  // Absent process ids come back as 0 rather than empty, unlike send_time_us, unique_id and
  // response_channel.
  EXPECT_EQ(p.from_process_id, 0u);
  EXPECT_EQ(p.to_process_id, 0u);
  EXPECT_FALSE(p.send_time_us);
  EXPECT_FALSE(p.unique_id);
  EXPECT_FALSE(p.response_channel);
}

TEST(IpcPacket, TextsThatAreNotPackets) {
  // Each case breaks one rule: data missing (it must be present even as null), a required key
  // missing, an optional field null or mistyped, a number given as a string, a non-object top
  // level, invalid JSON, or empty text.
  const char* cases[] = {
      R"({"from":1,"to":2,"msg_id":3})",
      R"({"to":2,"msg_id":3,"data":null})",
      R"({"from":1,"msg_id":3,"data":null})",
      R"({"from":1,"to":2,"data":null})",
      R"({"from":1,"to":2,"msg_id":3,"data":null,"uac":null})",
      R"({"from":"1","to":2,"msg_id":3,"data":null})",
      R"({"from":1,"to":2,"msg_id":3,"data":null,"send_time_us":"x"})",
      R"({"from":1,"to":2,"msg_id":3,"data":null,"response_channel":7})",
      R"([1,2,3])",
      R"(not json)",
      "",
  };
  for (const char* text : cases) {
    // Every rejection must surface as a nlohmann::json exception, not another exception type.
    EXPECT_THROW(ipc::ParsePacket(text), nlohmann::json::exception) << text;
  }
}

// Numbers out of their field's range or not integral, and nesting past the limit, are refused
// before anything walks the document.
TEST(IpcPacket, NumbersOutOfRangeAndDeepNestingAreRefused) {
  // Builds packet text from the raw number text for from and msg_id, so out-of-range literals
  // reach the parser unchanged.
  auto packet = [](const std::string& from, const std::string& msg_id, const std::string& extra = "") {
    return R"({"from":)" + from + R"(,"to":10008,"msg_id":)" + msg_id + R"(,"data":null)" + extra + "}";
  };
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  const std::string refused[] = {
      packet("4294967296", "1"),          // 2^32 as a 32-bit field
      packet("4294967296", "50002"),
      packet("1", "4295017298"),          // 2^32 + 50002
      packet("1e27", "1"),
      packet("1", "-2147483649"),
      packet("1.5", "1"),
      packet("1", "1", R"(,"to_process_id":-1)"),
      packet("1", "1", R"(,"send_time_us":1e30)"),
      packet("1", "1", R"(,"from_process_id":2.5)"),
      R"({"from":1,"to":10008,"msg_id":1,"data":)" + deep + "}",
      std::string(1000000, '{'),
  };
  for (const std::string& text : refused) {
    EXPECT_THROW(ipc::ParsePacket(text), nlohmann::json::exception) << text.substr(0, 80);
  }
  // Accepted extremes: from and msg_id at the int32 bounds, to_process_id at the uint64 maximum,
  // and send_time_us in exponent form that is still integral (1e15 = 1000000000000000).
  const ipc::IpcPacket edge = ipc::ParsePacket(
      packet("-2147483648", "2147483647", R"(,"to_process_id":18446744073709551615,"send_time_us":1e15)"));
  EXPECT_EQ(static_cast<int32_t>(edge.from), INT32_MIN);
  EXPECT_EQ(edge.msg_id, INT32_MAX);
  EXPECT_EQ(*edge.to_process_id, UINT64_MAX);
  EXPECT_EQ(*edge.send_time_us, 1000000000000000u);
  // Sixty levels pass and dump back identical, so the nesting limit lies above 60.
  const std::string nested_ok = std::string(60, '[') + std::string(60, ']');
  EXPECT_EQ(ipc::ParsePacket(R"({"from":1,"to":10008,"msg_id":1,"data":)" + nested_ok + "}").data.dump(), nested_ok);
  // ParseAnswer reports refused text by returning empty instead of throwing.
  EXPECT_FALSE(ipc::ParseAnswer(deep));
  EXPECT_EQ(ipc::ParseAnswer(R"({"ok":true})"), json({{"ok", true}}));
}

TEST(IpcPacket, ClientTypeNames) {
  struct Case {
    int32_t type;
    const char* name;
  } cases[] = {{0, "UNKNOWN"},           {10007, "UNKNOWN"},           {12345, "UNKNOWN"},
               {10012, "UNKNOWN"},       {10015, "kAiAssistant"},      {10008, "Installer"},
               {10011, "InstallerDownloader"}, {20001, "VuzodAde"}, {70001, "Netbar"}};
  // Codes without a name map to UNKNOWN, including 0, 10007 and 10012, which sit among named
  // codes. 10015's name carries a k prefix that the enum member lacks.
  for (const auto& c : cases) EXPECT_EQ(ipc::ClientTypeName(c.type), c.name) << c.type;
  EXPECT_EQ(ipc::ParseClientType("kAiAssistant"), ipc::ClientType::AiAssistant);
  // ParseClientType accepts a name or the decimal code, but UNKNOWN does not parse to a type.
  EXPECT_EQ(ipc::ParseClientType("10008"), ipc::ClientType::Installer);
  EXPECT_EQ(ipc::ParseClientType("UNKNOWN"), std::nullopt);
}

TEST(IpcPacket, DerivedNames) {
  EXPECT_EQ(ipc::InitedMutexName(ipc::ClientType::InstallerDownloader, true),
            "Global\\quorvas_ipc_inited_InstallerDownloader");
  EXPECT_EQ(ipc::InitedMutexName(ipc::ClientType::AppStore, false), "quorvas_ipc_inited_AppStore");
  std::string a = ipc::ResponseChannelName();
  std::string b = ipc::ResponseChannelName();
  // Two names share everything but a 36-character tail, the length of a hyphenated GUID, which
  // follows one separator character after the test_ipc prefix.
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 37u);
  EXPECT_EQ(a.substr(0, a.size() - 36), b.substr(0, b.size() - 36));
  EXPECT_EQ(a.substr(0, a.size() - 37), "test_ipc");
}

TEST(IpcPacket, WireTextIsCompactSortedWithOneNul) {
  ipc::IpcPacket p;
  p.from = ipc::ClientType::Installer;
  p.to = ipc::ClientType::AppStore;
  p.msg_id = 10003;
  p.data = json{{"content", "héllo"}};
  p.uac = false;
  // Keys are sorted with no spaces and unset optionals are absent. Non-ASCII text stays UTF-8, and
  // exactly one NUL ends the text.
  std::string wire = ipc::PacketWireText(p);
  EXPECT_EQ(wire, std::string(R"({"data":{"content":"héllo"},"from":10008,"msg_id":10003,"to":10001,"uac":false})") +
                      std::string(1, '\0'));
  // The reader stops at the first NUL and never reads beyond the size.
  EXPECT_EQ(ipc::MessageText(wire.data(), wire.size()), wire.substr(0, wire.size() - 1));
  // With size 2 and no NUL, only two bytes are taken: the size bounds the read.
  const char no_nul[] = {'a', 'b', 'c'};
  EXPECT_EQ(ipc::MessageText(no_nul, 2), "ab");
}

TEST(IpcPacket, QueryData) {
  json d = ipc::MakeQueryData(ipc::QueryId::StopDownload, json{{"channel_id", 7}});
  EXPECT_EQ(d.dump(), R"({"data":{"channel_id":7},"query_id":50001})");
  ipc::QueryData q = ipc::ParseQueryData(d);
  EXPECT_EQ(q.query_id, 50001);
  EXPECT_EQ(q.data["channel_id"], 7);
  EXPECT_THROW(ipc::ParseQueryData(json{{"query_id", 1}}), json::exception);
  EXPECT_THROW(ipc::ParseQueryData(json{{"data", 1}}), json::exception);
  // query_id must be an integer within 32 bits: the too-large, exponent, fractional and string
  // forms are each refused.
  for (json bad_id : {json(4294967296LL + 50001), json(1e27), json(50001.5), json("50001")}) {
    EXPECT_THROW(ipc::ParseQueryData(json{{"query_id", bad_id}, {"data", 1}}), json::exception) << bad_id;
  }
  EXPECT_EQ(json(QueryStopDownload{42}).dump(), R"({"channel_id":42})");
  // A default QueryStopDownload serializes to null rather than to an object with channel_id.
  EXPECT_TRUE(json(QueryStopDownload{}).is_null());
}

}  // namespace
