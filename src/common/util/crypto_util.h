// MD5 digests of memory and files as upper-case hexadecimal text, the XXTEA + Base64 form of
// the enciphered column of the local configuration store, and the one home of Base64 (the standard
// alphabet with "=" padding and no line breaks) for every part of the tree, the analytics SDK and
// the test collector included. None of these functions throws (memory exhaustion aside) or logs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace crypto_util {

// Standard Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// The bytes of a Base64 text checked first: none unless its length is a multiple of 4 and every
// character is of the alphabet, "=" only as the last one or two.
std::optional<std::string> Base64Decode(std::string_view text);
// The bytes of a text whose length is a multiple of 4, unchecked: characters outside the alphabet
// decode as 0; trailing "=" (one or two) shorten the output and a "=" in the third or fourth place
// ends its group. The configuration store's reading.
std::string Base64DecodeUnchecked(std::string_view text);

// MD5 of `length` bytes: 32 upper-case hexadecimal characters.
std::string Md5Hex(const void* data, uint32_t length);

// MD5 of bytes that come in pieces (a file read by its holder): Add each piece in order, then
// Hex once. Hex gives the empty text when the digest cannot be made.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void Add(std::string_view bytes);
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// MD5 of a file's contents (Windows path text, any characters), read in 64 KiB blocks: 32
// upper-case hexadecimal characters, or "null" when the file cannot be opened. Digests are
// compared without regard to case.
std::string FileMd5Hex(std::wstring_view path);

// XXTEA (delta 0x9E3779B9) over the little-endian words of the plaintext plus a length word,
// as Base64 text with "=" padding. The key is the first 16 bytes of `key` (zero-padded when
// shorter; bytes after the first NUL count as 0). An empty plaintext gives the empty text.
std::string XxteaEncryptBase64(std::string_view key, std::string_view plaintext);
// The reverse: the plaintext, or the empty text when the Base64 text is malformed or the
// deciphered length word does not fit (another key, damaged data).
std::string XxteaDecryptBase64(std::string_view key, std::string_view base64);

}  // namespace crypto_util
