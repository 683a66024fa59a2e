// The upload packet: escaping, event time, the request record's bytes, padding and framing, the
// session key, and the answer side; decoded by the test collector's own reading of the format.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <chrono>
#include <optional>
#include <vector>
#include <string>

#include "common/util/crypto_util.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "report/request.h"
#include "report/transport_mgr.h"
#include "report/upload_packet.h"
#include "report/vantor_client.h"
#include "support/test_root.h"
#include "vantor_transport/collector_process.h"
#include "vantor_transport/environment.h"

namespace {

using vantor_test::CollectorProcess;

// Renders each byte as two uppercase hex digits and puts one space between bytes, so a failed
// comparison shows the first byte that differs; for example "\x0A\xFF" gives "0A FF".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
    out.push_back(' ');
  }
  // Removes the trailing space after the last byte; an empty input gives an empty output.
  if (!out.empty()) out.pop_back();
  return out;
}

// Reverses Hex by skipping spaces and reading two hex digits at a time; for example "0A FF" reads
// "0A", skips the space, then reads "FF". Because the loop needs i + 1 < size, a single digit left
// at the end is ignored.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // std::stoi in base 16 throws if the pair does not start with a hex digit, so a typo in an
    // expected byte string ends the test with an exception.
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

// Each of & + = | becomes a three-character percent code, and CR and LF each become one space, so
// the six input characters give 4 * 3 + 2 = 14. A NUL ends the value. A '%' that is already there
// passes through unchanged, so the text is not escaped twice.
TEST(UploadPacket, EscapesValues) {
  EXPECT_EQ(EscapeEventValue("&+=|\r\n"), "%26%2B%3D%7C  ");
  EXPECT_EQ(EscapeEventValue("&+=|\r\n").size(), 14u);
  EXPECT_EQ(EscapeEventValue(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(EscapeEventValue("plain %20 text"), "plain %20 text");
}

TEST(UploadPacket, EventTimeReadsLikeStrtoll) {
  // Pins the clock, so the fallback time EventTimeOf uses equals `now` exactly.
  platform::ScopedFakeClock clock;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::SystemNow().time_since_epoch()).count();
  EXPECT_EQ(EventTimeOf({{"event_time", "42"}}), 42);
  // Like strtoll, it skips leading spaces, reads a sign and stops at the first non-digit.
  EXPECT_EQ(EventTimeOf({{"event_time", "  -42abc"}}), -42);
  EXPECT_EQ(EventTimeOf({{"event_time", "abc"}}), now);
  // Twenty digits overflow int64_t, so EventTimeOf falls back to the current time, just as it does
  // for text with no digits or a missing key.
  EXPECT_EQ(EventTimeOf({{"event_time", "99999999999999999999"}}), now);
  EXPECT_EQ(EventTimeOf({}), now);
}

TEST(UploadPacket, RequestPackageBytes) {
  RequestPackagePtr package = MakeRequestPackage("ev", {{"event_time", "42"}, {"k", "a&b"}});
  ASSERT_TRUE(package);
  auto encoded = EncodeRequestPackage(package.get());
  ASSERT_TRUE(encoded);
  // The key is read from the client's config. The assertion stops a different configured key from
  // showing up as a byte mismatch further on.
  const std::string key = VantorClient::config().app_key;
  ASSERT_EQ(key, vantor_test::kAppKey);
  const std::string expected =
      Unhex("00 02 16 10") + key + Unhex("26 00 36 07") + "1.1.2.3" +
      Unhex("49 00 01 0A 06 00 16 00 26 00 36 02") + "ev" + Unhex("4C 58 00 02") +
      Unhex("06 0A") + "event_time" + Unhex("16 02") + "42" + Unhex("06 01") + "k" + Unhex("16 05") + "a%26b" +
      Unhex("6D 00 0C 70 2A 80 01 90 01 A6 00 0B 56 00 68 0C 76 00 86 00 96 00 A6 03") + "win";
  // Compares the hex forms rather than the raw bytes, so the failure message is readable.
  EXPECT_EQ(Hex(*encoded), Hex(expected));
}

// The padding always adds between 1 and 16 bytes and rounds up to a whole block. For example, 20
// compressed bytes gain 12 bytes of 0x0C and become 32, and 32 compressed bytes gain a full block
// and become 48.
TEST(UploadPacket, PaddingAndEncryption) {
  const std::string input(1000, 'q');
  auto encrypted = GzipAndEncrypt(input);
  ASSERT_TRUE(encrypted);
  std::string compressed;
  ASSERT_GT(GzipCompress(input, compressed), 0);
  EXPECT_EQ(encrypted->size(), (compressed.size() / 16 + 1) * 16);
  auto plain = Aes128CbcDecrypt(VantorSessionKey::Instance().key, *encrypted);
  ASSERT_TRUE(plain);
  // The last decrypted byte is the pad count, which shows that Aes128CbcDecrypt hands back the
  // padding rather than removing it.
  const size_t pad = static_cast<unsigned char>(plain->back());
  EXPECT_EQ(pad, 16 - compressed.size() % 16);
  EXPECT_EQ(plain->substr(0, compressed.size()), compressed);
  // The answer side inflates through the padding.
  auto round = DecryptAndGunzip(*encrypted);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, input);
  // Seventeen bytes are not a whole number of 16-byte blocks, so decryption refuses them.
  EXPECT_FALSE(DecryptAndGunzip(std::string(17, 'x')));

  // A 32-byte aligned plaintext gets a whole block of 0x10.
  const std::string key = "0123456789abcdef";
  std::string aligned(32, 'a');
  aligned.append(16, '\x10');
  // The plaintext already carries its padding and the ciphertext is still 48 bytes, so
  // Aes128CbcEncrypt adds none of its own, and decryption returns all 48 bytes.
  auto cipher = Aes128CbcEncrypt(key, aligned);
  ASSERT_TRUE(cipher);
  EXPECT_EQ(cipher->size(), 48u);
  EXPECT_EQ(*Aes128CbcDecrypt(key, *cipher), aligned);
}

namespace {

// `gzip` as the collector seals an answer body: padded and encrypted under the session key.
std::string Sealed(std::string gzip) {
  // k is between 1 and 16 and every pad byte equals k; for example, a 32-byte gzip stream gains 16
  // bytes of 0x10.
  const size_t k = 16 - gzip.size() % 16;
  gzip.append(k, static_cast<char>(k));
  // Gives an empty string if encryption fails, and the decrypt checks then refuse it.
  return Aes128CbcEncrypt(VantorSessionKey::Instance().key, gzip).value_or("");
}

std::string Gzip(std::string_view bytes) {
  std::string out;
  // EXPECT_GT only records a failure and does not stop the test, so a failed compression still
  // returns whatever was written.
  EXPECT_GT(GzipCompress(bytes, out), 0);
  return out;
}

}  // namespace

TEST(UploadPacket, AnAnswerInflatesOnlyWholeAndWithinItsBound) {
  // 8 + 992 = 1000 bytes, exactly the limit passed to GzipUncompress below, so this member sits on
  // the boundary.
  const std::string text = "verdict " + std::string(992, 'v');
  const std::string member = Gzip(text);
  const struct {
    const char* what;
    std::string gzip;
    bool inflates;
  } cases[] = {
      {"as long as the limit", member, true},
      {"padding after the member", member + std::string(16, '\x10'), true},
      {"one byte past the limit", Gzip(text + "!"), false},
      {"far past the limit", Gzip(std::string(1 << 20, 'v')), false},
      {"its trailer cut off", member.substr(0, member.size() - 8), false},
      {"its last byte cut off", member.substr(0, member.size() - 1), false},
      {"cut in half", member.substr(0, member.size() / 2), false},
      {"its header only", member.substr(0, 10), false},
      {"no gzip", text, false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    // Starting from "kept" shows that success appends to out and that any failure, including a
    // stream cut off part-way, leaves it exactly as it was.
    std::string out = "kept";
    // The third argument caps the inflated size. GzipUncompress returns the inflated length, or -1
    // for anything that is not one whole member within the cap.
    const int64_t n = GzipUncompress(c.gzip, out, text.size());
    if (c.inflates) {
      EXPECT_EQ(n, static_cast<int64_t>(text.size())) << c.what;
      // Compares with == and prints only the size, so a mismatch does not dump a megabyte of text.
      EXPECT_TRUE(out == "kept" + text) << c.what << ": " << out.size() << " bytes";
    } else {
      EXPECT_EQ(n, -1) << c.what;
      EXPECT_TRUE(out == "kept") << c.what << ": " << out.size() << " bytes";
    }
  }
  // An answer body that fits one frame and inflates to 16 MiB, and the largest one taken.
  const std::string bomb = Gzip(std::string(16 << 20, '\0'));
  ASSERT_LT(bomb.size(), kMaxFramePayload);
  EXPECT_FALSE(DecryptAndGunzip(Sealed(bomb)));
  EXPECT_FALSE(DecryptAndGunzip(Sealed(Gzip(std::string(kMaxAnswerBody + 1, '\0')))));
  const auto largest = DecryptAndGunzip(Sealed(Gzip(std::string(kMaxAnswerBody, '\0'))));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), kMaxAnswerBody);
}

TEST(UploadPacket, Framing) {
  SocketRequestPackagePtr outer = MakeSocketRequestPackage(std::string(16, 'b'));
  ASSERT_TRUE(outer);
  auto frame = FrameSocketRequestPackage(outer.get());
  ASSERT_TRUE(frame);
  // The first two bytes are a big-endian length of the whole frame, counting the two length bytes
  // and the trailing CRLF; for example 0x01 0x2C means 300.
  const size_t total = (static_cast<unsigned char>((*frame)[0]) << 8) | static_cast<unsigned char>((*frame)[1]);
  EXPECT_EQ(total, frame->size());
  EXPECT_EQ(frame->substr(frame->size() - 2), "\r\n");
  // The header entries, in their order.
  const std::string payload = frame->substr(2, frame->size() - 4);
  size_t at = 0;
  for (const char* key : {"sdk_platform", "encr_type", "version", "cmd", "van_key", "zup_version", "TYPE_COMPRESS"}) {
    // Each search starts at the previous key's position, so the keys must appear in this order.
    const size_t found = payload.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  // A payload that does not fit 16 bits gives no frame.
  SocketRequestPackagePtr big = MakeSocketRequestPackage(std::string(70000, 'b'));
  ASSERT_TRUE(big);
  EXPECT_FALSE(FrameSocketRequestPackage(big.get()));
  // Nor does an event code of "", which leaves the out text untouched.
  std::string out = "untouched";
  EXPECT_FALSE(BuildRequestBody("", {}, out));
  EXPECT_EQ(out, "untouched");
}

TEST(UploadPacket, Base64OfTheWrappedKeyIsCheckedWhenRead) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8A", std::string("\xFB\xFF\x00", 3)},
      {"YWJ", std::nullopt},     // not a multiple of 4
      {"YW!j", std::nullopt},    // outside the alphabet
      {"Y=Jj", std::nullopt},    // "=" before the end
      {"====", std::nullopt},
  };
  for (const Case& c : cases) {
    // Decoding must give the expected bytes, or nullopt for each malformed text. Empty text
    // decodes to an empty string rather than failing.
    EXPECT_EQ(crypto_util::Base64Decode(c.text), c.bytes) << c.text;
    if (c.bytes) {
      // Encoding each valid case must reproduce its text, so every accepted form is also the
      // canonical one.
      EXPECT_EQ(crypto_util::Base64Encode(*c.bytes), c.text) << c.text;
    }
  }
}

TEST(UploadPacket, SessionKey) {
  const VantorSessionKey& session = VantorSessionKey::Instance();
  ASSERT_EQ(session.key.size(), 16u);
  // The key is 16 uppercase hex characters.
  EXPECT_EQ(session.key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(session.key, VantorSessionKey::Default().key);

  // A key the settings refuse reads as none (the installer ends at its start on it): a fresh key
  // is wrapped with the built-in key, never left to the default pair.
  quorvas_test::TempRoot root;
  // A setting that holds no usable key. Generate still yields a wrapped key of the same length as
  // the built-in wrap gives, 172 characters, which is Base64 of one 128-byte block by the formula
  // used further down.
  platform::SetSetting("/analytics/collector_public_key", "not a key");
  const VantorSessionKey fresh = VantorSessionKey::Generate();
  EXPECT_NE(fresh.key, "3f3ae1185a588751");
  EXPECT_EQ(fresh.wrapped.size(), 172u);
  EXPECT_EQ(RsaWrapBase64("0123456789ABCDEF").size(), 172u);
  EXPECT_EQ(VantorSessionKey::Default().key, "3f3ae1185a588751");
  // Default() takes a configured default session key over the built-in one, and it reads the
  // setting on every call.
  platform::SetSetting("/analytics/default_session_key", "00112233445566ff");
  EXPECT_EQ(VantorSessionKey::Default().key, "00112233445566ff");
}

// The session key is wrapped with a configured collector key of any size the settings take, and
// the collector opens it with its private key: never the built-in pair in its place.
TEST(UploadPacket, SessionKeyUnderACollectorKeyOfAnySize) {
  for (const int bits : {1024, 2048, 4096}) {
    SCOPED_TRACE(bits);
    // Gives each key size fresh settings, so the public key set in one pass does not carry into
    // the next.
    quorvas_test::TempRoot root;
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    ASSERT_NE(key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    // BIO_get_mem_data points into the BIO's own buffer, so its text is copied into a std::string
    // before BIO_free releases the buffer.
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    ASSERT_TRUE(platform::SetSetting("/analytics/collector_public_key", std::string(data, static_cast<size_t>(n))));
    BIO_free(bio);
    const VantorSessionKey session = VantorSessionKey::Generate();
    EXPECT_NE(session.key, VantorSessionKey::Default().key);
    // Base64 of one block of the key's size.
    EXPECT_EQ(session.wrapped.size(), static_cast<size_t>((bits / 8 + 2) / 3 * 4));
    const auto block = crypto_util::Base64Decode(session.wrapped);
    ASSERT_TRUE(block);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The buffer is sized to the modulus. EVP_PKEY_decrypt shrinks opened_size to the real
    // plaintext length, and the resize then trims the buffer to that length.
    std::string opened(static_cast<size_t>(bits / 8), '\0');
    size_t opened_size = opened.size();
    // The padding is set to PKCS#1 v1.5, and decryption only succeeds if the key was wrapped with
    // that padding.
    ASSERT_TRUE(ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(opened.data()), &opened_size,
                                 reinterpret_cast<const unsigned char*>(block->data()), block->size()) == 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    opened.resize(opened_size);
    EXPECT_EQ(opened, session.key);
  }
}

TEST(UploadPacket, AnswersThatGiveNoResponse) {
  // Three bytes do not fail to parse: they yield a package whose body is empty, so the caller must
  // check the length.
  EXPECT_EQ(ParseSocketResponsePackage("abc", 3)->body->length, 0u);
  EXPECT_FALSE(DecodeResponseDetail(""));
  EXPECT_FALSE(DecodeResponseDetail(std::string(17, 'x')));
}

class CollectorTest : public quorvas_test::RootTest {};

TEST_F(CollectorTest, CollectorDecodesTheRequestIndependently) {
  CollectorProcess collector;
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  // The values cover the escaped characters, CR and LF, a 300-byte value and raw UTF-8 bytes. The
  // checks below show that only the first two are changed on the way.
  auto request = MakeVantorRequest("install_start", {{"event_time", "1700000000123"},
                                                     {"zeta", "a=b|c\r\nd"},
                                                     {"A3", std::string(300, 'x')},
                                                     {"utf8", "\xE4\xB8\xAD"}});
  ASSERT_FALSE(request->body.empty());
  const CollectorAddress address = CollectorAddress::FromSettings();
  EXPECT_EQ(address.host, "127.0.0.1");
  std::string answer;
  // With no limits argument, Upload runs with its default limits.
  ASSERT_TRUE(request->uploader->Upload(address.host, address.port, request->body, answer));
  auto log = collector.Log(1);
  ASSERT_EQ(log.size(), 1u);
  const auto& line = log[0];
  ASSERT_TRUE(line["ok"].get<bool>()) << line.dump();
  EXPECT_EQ(line["problems"], nlohmann::json::array()) << line.dump();
  EXPECT_EQ(line["header_keys"], nlohmann::json({"sdk_platform", "encr_type", "version", "cmd", "van_key",
                                                 "zup_version", "TYPE_COMPRESS"}));
  EXPECT_EQ(line["header"]["encr_type"], "rsapost");
  EXPECT_EQ(line["header"]["cmd"], "request_v2");
  EXPECT_EQ(line["session_key"], VantorSessionKey::Instance().key);
  EXPECT_EQ(line["app_key"], vantor_test::kAppKey);
  EXPECT_EQ(line["event_code"], "install_start");
  EXPECT_EQ(line["event_time"], 1700000000123);
  EXPECT_EQ(line["params"]["zeta"], "a%3Db%7Cc  d");
  EXPECT_EQ(line["params"]["A3"], std::string(300, 'x'));
  EXPECT_EQ(line["params"]["utf8"], "\xE4\xB8\xAD");
  // The collector's answer opens to its verdict.
  EXPECT_TRUE(request->HandleResponse(answer));
  SocketResponsePackagePtr outer = ParseSocketResponsePackage(answer.data(), answer.size());
  ASSERT_TRUE(outer);
  ResponsePackagePtr response = DecodeResponseDetail(
      std::string_view(reinterpret_cast<const char*>(outer->body->data), outer->body->length));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result, 0);
}

TEST_F(CollectorTest, AnAnswerWhoseGzipIsCutShortGivesNoVerdict) {
  // The collector answers with result -1, so its verdict can be told apart from a success.
  CollectorProcess collector({"--result", "-1"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  auto request = MakeVantorRequest("ev", {{"k", "v"}});
  const CollectorAddress address = CollectorAddress::FromSettings();
  std::string answer;
  ASSERT_TRUE(request->uploader->Upload(address.host, address.port, request->body, answer));
  SocketResponsePackagePtr outer = ParseSocketResponsePackage(answer.data(), answer.size());
  ASSERT_TRUE(outer);
  const auto body = DecryptAndGunzip(
      std::string_view(reinterpret_cast<const char*>(outer->body->data), outer->body->length));
  ASSERT_TRUE(body);
  // The same body sealed again: whole it gives the collector's verdict; without the end of its
  // gzip stream (its trailer, or the last bytes of its data too) it gives none.
  const std::string member = Gzip(*body);
  ResponsePackagePtr whole = DecodeResponseDetail(Sealed(member));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->result, -1);
  // Cutting 8 bytes removes the gzip trailer, 4 removes part of it, and 12 removes the trailer and
  // the last data bytes; each gives no verdict.
  for (size_t cut : {size_t{4}, size_t{8}, size_t{12}}) {
    EXPECT_FALSE(DecodeResponseDetail(Sealed(member.substr(0, member.size() - cut)))) << cut;
  }
}

TEST_F(CollectorTest, VerdictOfEachAnswer) {
  struct Case {
    std::vector<std::string> args;
    bool upload_ok;
    bool success;
  };
  // Results 0 and 1 both count as a delivery and -1 does not. In "reset" mode the upload itself
  // fails, so HandleResponse is never called for that case.
  const std::vector<Case> cases = {
      {{"--result", "0"}, true, true},
      {{"--result", "1"}, true, true},
      {{"--result", "-1"}, true, false},
      // An answer that is missing, cannot be read or holds no verdict is no delivery.
      {{"--mode", "empty"}, true, false},
      {{"--mode", "garbage"}, true, false},
      {{"--mode", "no-detail", "--result", "-1"}, true, false},
      {{"--mode", "no-detail"}, true, false},
      {{"--mode", "reset"}, false, false},
  };
  for (const auto& c : cases) {
    CollectorProcess collector(c.args);
    ASSERT_TRUE(collector.ok());
    collector.Configure();
    auto request = MakeVantorRequest("ev", {{"k", "v"}});
    const CollectorAddress address = CollectorAddress::FromSettings();
    std::string answer;
    const bool uploaded = request->uploader->Upload(address.host, address.port, request->body, answer);
    // c.args[1] names the case in the failure output.
    EXPECT_EQ(uploaded, c.upload_ok) << c.args[1];
    if (uploaded) {
      EXPECT_EQ(request->HandleResponse(answer), c.success) << c.args[1];
    }
  }
}

TEST_F(CollectorTest, UploadWhileNotRunningGivesUpAfterTheShortTimeOut) {
  // The answer comes 1.5 s after the request: within the 3 s a running transport waits, past the
  // 0.5 s of one that is not running.
  CollectorProcess collector({"--delay-ms", "1500"});
  ASSERT_TRUE(collector.ok());
  collector.Configure();
  // The short time-out applies only while the transport is not running, which the assertion
  // confirms first.
  ASSERT_FALSE(TransportMgr::Instance().running());
  auto request = MakeVantorRequest("ev", {});
  const CollectorAddress address = CollectorAddress::FromSettings();
  std::string answer;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(request->uploader->Upload(address.host, address.port, request->body, answer));
  // Shows the upload waited close to its short time-out rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));  // it did wait
  EXPECT_EQ(collector.Log(1).size(), 1u);  // the request reached the collector
}

TEST_F(CollectorTest, UnreachableCollectorAndHttpTransportFail) {
  // A port nobody listens on: the refused connect shows as a failure.
  platform::SetSetting("/analytics/collector", {{"host", "127.0.0.1"}, {"port", 1}});
  auto request = MakeVantorRequest("ev", {});
  std::string answer;
  // Both uploaders must report failure when nothing answers at the given address.
  EXPECT_FALSE(TcpUploader().Upload("127.0.0.1", 1, request->body, answer));
  EXPECT_FALSE(HttpUploader().Upload("127.0.0.1", 8081, request->body, answer));
}
