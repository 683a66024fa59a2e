// MD5 of memory and files, XXTEA + Base64.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/util/crypto_util.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/test_root.h"

namespace {
namespace fs = std::filesystem;
using quorvas_test::RootTest;

// Digest of zero bytes in uppercase hex; the empty string, a null pointer with zero length and an
// empty file must all give it.
constexpr char kEmptyMd5[] = "D41D8CD98F00B204E9800998ECF8427E";

// Passes the string's size rather than relying on a terminator, so embedded NULs are hashed; the
// size is narrowed to uint32_t.
std::string Md5(const std::string& s) {
  return crypto_util::Md5Hex(s.data(), static_cast<uint32_t>(s.size()));
}

// The temporary ofstream writes in binary mode, so no newline translation occurs, and it is
// flushed and closed at the end of the statement, before the caller hashes the file.
void WriteHostFile(const std::wstring& win_path, const std::string& bytes) {
  const fs::path host = platform::HostPath(win_path);
  fs::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary) << bytes;
}

TEST(Md5Hex, Rfc1321SuiteInUpperCase) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", kEmptyMd5},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5(c.input), c.digest) << c.input;
  // A null pointer is accepted when the length is zero.
  EXPECT_EQ(crypto_util::Md5Hex(nullptr, 0), kEmptyMd5);
  // Equal inputs with an embedded NUL give equal digests, and the next check shows all three bytes
  // count, so the length is not found by scanning for a NUL.
  EXPECT_EQ(Md5(std::string("a\0b", 3)), Md5(std::string("a\0b", 3)));
  EXPECT_NE(Md5(std::string("a\0b", 3)), Md5("a"));
}

class FileMd5 : public RootTest {};

TEST_F(FileMd5, StreamsFilesOfAnySize) {
  // Sizes around the 64 KiB block: the digest must equal that of the same bytes in memory.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                      size_t{131072}, size_t{200003}}) {
    std::string bytes(size, '\0');
    // Fills a pattern that changes every byte, for example i=1 gives 38 and i=9 gives 286 & 0xFF =
    // 30, so a block that is skipped, repeated or read out of order changes the digest.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
    // The same file is overwritten on each pass, so the digest must reflect only the current size.
    const std::wstring path = L"C:\\QuorvasData\\Component\\engine.7z";
    WriteHostFile(path, bytes);
    EXPECT_EQ(crypto_util::FileMd5Hex(path), Md5(bytes)) << size;
  }
  WriteHostFile(L"C:\\empty.7z", "");
  EXPECT_EQ(crypto_util::FileMd5Hex(L"C:\\empty.7z"), kEmptyMd5);
  // Z: is the host's root, so a host file is reachable too.
  WriteHostFile(L"C:\\abc.txt", "abc");
  // Maps the host path back to a Windows path, which reaches the same bytes through the host root
  // rather than through C:.
  EXPECT_EQ(crypto_util::FileMd5Hex(platform::WinPath(platform::HostPath(L"C:\\abc.txt"))),
            "900150983CD24FB0D6963F7D28E17F72");
}

// Failure is reported as the literal text "null", never as an empty digest; a missing file, an
// empty path and a directory each give it.
TEST_F(FileMd5, NullWhenTheFileCannotBeOpened) {
  EXPECT_EQ(crypto_util::FileMd5Hex(L"C:\\missing\\engine.7z"), "null");
  EXPECT_EQ(crypto_util::FileMd5Hex(L""), "null");
  fs::create_directories(platform::HostPath(L"C:\\a folder"));
  EXPECT_EQ(crypto_util::FileMd5Hex(L"C:\\a folder"), "null");
}

// A download folder or component name is hashed by its real path, whatever the ANSI code page
// can hold.
TEST_F(FileMd5, PathsTheAnsiCodePageCannotHoldAreHashedByTheirRealName) {
  const std::vector<std::wstring> paths = {
      L"C:\\下载\\engine.7z",                // 936 holds it, 1252 does not
      L"C:\\dl-\u0159\U0001F600\\engine.7z",  // no ANSI code page holds these
      L"C:\\dl\\App\u202Elication.7z",      // a right-to-left override in the name
  };
  // The setting must succeed before any path is hashed, so every path is checked under both code
  // pages.
  for (const int code_page : {936, 1252}) {
    ASSERT_TRUE(platform::SetSetting("/ansi_code_page", code_page));
    for (const std::wstring& path : paths) {
      SCOPED_TRACE(platform::ToUtf8(path) + " " + std::to_string(code_page));
      WriteHostFile(path, "abc");
      EXPECT_EQ(crypto_util::FileMd5Hex(path), "900150983CD24FB0D6963F7D28E17F72");
    }
  }
}

TEST(Xxtea, CiphertextSizeFollowsTheWordCount) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  for (size_t len = 1; len <= 12; ++len) {
    const std::string text = crypto_util::XxteaEncryptBase64(key, std::string(len, 'q'));
    // ceil(len / 4) data words and one length word, in Base64.
    const size_t bytes = ((len + 3) / 4 + 1) * 4;
    EXPECT_EQ(text.size(), (bytes + 2) / 3 * 4) << len;
    // One to four bytes give 8 bytes of output, and 8 mod 3 = 2, so exactly one '=' ends the 12
    // characters.
    if (len <= 4) {
      EXPECT_EQ(text.size(), 12u);
      EXPECT_EQ(text.back(), '=');
      EXPECT_NE(text[10], '=');
    } else if (len <= 8) {
      EXPECT_EQ(text.size(), 16u);
      EXPECT_EQ(text.find('='), std::string::npos);
    }
  }
  // Empty plaintext gives empty text rather than a lone length word.
  EXPECT_EQ(crypto_util::XxteaEncryptBase64(key, ""), "");
}

TEST(Xxtea, RoundTripsAnyBytes) {
  const std::string key = "5d41402abc4b2a76b9719d911017c592";
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t len = 1; len <= 70; ++len) {
    // Takes the last len byte values, so high bytes up to 0xFF pass through the cipher unchanged.
    const std::string plain = all.substr(256 - len);
    const std::string cipher = crypto_util::XxteaEncryptBase64(key, plain);
    ASSERT_FALSE(cipher.empty());
    EXPECT_EQ(crypto_util::XxteaDecryptBase64(key, cipher), plain) << len;
  }
  const std::string json = R"({"components":[{"name":"engine","md5":"ABC"}],"version":"5.1"})";
  EXPECT_EQ(crypto_util::XxteaDecryptBase64(key, crypto_util::XxteaEncryptBase64(key, json)), json);
}

TEST(Xxtea, MatchesTheCommonLibrary) {
  // The published example of the open-source xxtea C library: a 10-byte key, zero-padded.
  EXPECT_EQ(crypto_util::XxteaEncryptBase64("1234567890", "Hello World! 你好，中国！"),
            "QnwP7M2cBFtC4mYmPI0oyOjOd3lOmw7npgK28jWVoriUGWQ5");
  // Decryption must restore the exact multibyte UTF-8 bytes.
  EXPECT_EQ(crypto_util::XxteaDecryptBase64("1234567890", "QnwP7M2cBFtC4mYmPI0oyOjOd3lOmw7npgK28jWVoriUGWQ5"),
            "Hello World! 你好，中国！");
}

TEST(Xxtea, KeyIsItsFirstSixteenBytesUpToANul) {
  const std::string plain = "device-bound settings";
  const auto enc = [&](const std::string& key) { return crypto_util::XxteaEncryptBase64(key, plain); };
  // The key ends at its first NUL, and a shorter key acts as if zero-padded, so "abc\0xyz" and
  // "abc" are equal.
  EXPECT_EQ(enc(std::string("abc\0xyzxyzxyzxyz", 16)), enc(std::string("abc\0QQQQQQQQQQQQ", 16)));
  EXPECT_EQ(enc(std::string("abc\0xyz", 7)), enc("abc"));
  // Bytes past the sixteenth are ignored, but the sixteenth itself counts.
  EXPECT_EQ(enc("0123456789abcdefTAIL-ONE"), enc("0123456789abcdefOTHER"));
  EXPECT_NE(enc("0123456789abcdeX"), enc("0123456789abcdeY"));
}

TEST(Xxtea, DecryptRejectsMalformedTextAndOtherKeys) {
  const std::string key = "0123456789abcdef";
  const std::string cipher = crypto_util::XxteaEncryptBase64(key, "hello world");
  const std::string cases[] = {
      "",
      "abc",                // not a multiple of 4
      cipher.substr(1),
      "====",
      "AAAA",               // one word only
      "!!!!!!!!!!!!",       // outside the alphabet: decoded without reading past the table
      "\xFF\xFE\x80\x81\xFF\xFE\x80\x81\xFF\xFE\x80\x81",
  };
  for (const auto& c : cases) EXPECT_EQ(crypto_util::XxteaDecryptBase64(key, c), "") << c;
  // A different key yields empty text, not garbage bytes.
  EXPECT_EQ(crypto_util::XxteaDecryptBase64("fedcba9876543210", cipher), "");
  // The text counts up to its first NUL.
  EXPECT_EQ(crypto_util::XxteaDecryptBase64(key, cipher + std::string("\0junk", 5)), "hello world");
}

}  // namespace
