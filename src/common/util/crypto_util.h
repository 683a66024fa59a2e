// MD5 digests of memory and files as upper-case hexadecimal text, and the XXTEA + Base64 form of
// the enciphered column of the local configuration store. None of these functions throws or logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crypto_util {

// MD5 of `length` bytes: 32 upper-case hexadecimal characters.
std::string Md5Hex(const void* data, uint32_t length);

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
