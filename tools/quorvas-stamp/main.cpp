// quorvas-stamp: writes a copy of a file with an install-config record appended, the way a
// channel's build tooling does: the JSON text, then a 40-byte trailer (little-endian u16 magic
// 0x0EF4, u32 length of the JSON, the MD5 of the JSON as 32 hex digits with a terminating NUL,
// zero padding to 34 bytes). Options write broken trailers for tests.

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tool_support/whole_file.h"

namespace {

void Usage(std::ostream& out) {
  out << "usage: quorvas-stamp [options] INPUT OUTPUT JSON\n"
         "  Copies INPUT to OUTPUT and appends JSON (a JSON text, or @FILE to read it from FILE)\n"
         "  with an install-config trailer.\n"
         "options (each writes a broken trailer for tests):\n"
         "  --upper-md5        write the MD5 in upper-case digits (the default is lower case)\n"
         "  --wrong-magic      write the magic 0x0EF5 instead of 0x0EF4\n"
         "  --zero-length      write a JSON length of 0\n"
         "  --length-too-big   write a JSON length larger than the whole file\n"
         "  --length N         write the JSON length N (0 to 4294967295) whatever the JSON's size\n"
         "  --wrong-md5        write the MD5 of other bytes\n"
         "  --embed-nul TEXT   append a NUL byte and TEXT after the JSON (inside the stamped length)\n"
         "  --help             show this text\n";
}

// EVP_Digest sets size to the digest length, 16 for MD5, so the text has 32 characters. Each byte
// becomes two digits, high nibble first; byte 0xA7, for example, gives "a7", or "A7" in upper
// case.
std::string Md5Hex(const std::string& data, bool upper) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  static const char* lower_digits = "0123456789abcdef";
  static const char* upper_digits = "0123456789ABCDEF";
  const char* digits = upper ? upper_digits : lower_digits;
  std::string text;
  for (unsigned int i = 0; i < size; ++i) {
    text += digits[digest[i] >> 4];
    text += digits[digest[i] & 15];
  }
  return text;
}


}  // namespace

// Takes exactly three positionals, INPUT, OUTPUT and JSON, with options anywhere among them. It
// writes INPUT's bytes, then the JSON, then the 40-byte trailer, and copies INPUT's mode onto the
// result. The exit code is 0 on success or --help, 2 for a usage error and 1 for a file error.
int main(int argc, char** argv) {
  bool upper_md5 = false, wrong_magic = false, zero_length = false, too_big = false,
       wrong_md5 = false, embed_nul = false, forced_length = false;
  uint32_t length_value = 0;
  std::string nul_tail;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(std::cout);
      return 0;
    } else if (arg == "--upper-md5") {
      upper_md5 = true;
    } else if (arg == "--wrong-magic") {
      wrong_magic = true;
    } else if (arg == "--zero-length") {
      zero_length = true;
    } else if (arg == "--length-too-big") {
      too_big = true;
    } else if (arg == "--wrong-md5") {
      wrong_md5 = true;
    } else if (arg == "--length") {
      if (i + 1 >= argc) {
        Usage(std::cerr);
        return 2;
      }
      const std::string text = argv[++i];
      char* end = nullptr;
      // errno is cleared so an overflow reported by strtoull can be told apart from a value left
      // over from earlier.
      errno = 0;
      const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
      // A leading minus is refused outright because strtoull would accept "-1" and wrap it. A
      // trailing character stops a text such as "12x", and errno catches overflow beyond unsigned
      // long long.
      if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || value > UINT32_MAX) {
        std::cerr << "quorvas-stamp: --length needs a number from 0 to 4294967295\n";
        return 2;
      }
      forced_length = true;
      length_value = static_cast<uint32_t>(value);
    } else if (arg == "--embed-nul") {
      if (i + 1 >= argc) {
        Usage(std::cerr);
        return 2;
      }
      embed_nul = true;
      nul_tail = argv[++i];
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::cerr << "quorvas-stamp: unknown option " << arg << "\n";
      Usage(std::cerr);
      return 2;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) {
    Usage(std::cerr);
    return 2;
  }
  std::string input;
  if (!tool_files::ReadWholeFile(positional[0], input)) {
    std::cerr << "quorvas-stamp: cannot read " << positional[0] << "\n";
    return 1;
  }
  // The argument is used literally unless it starts with '@'. An empty argument gives an empty
  // JSON and a length of 0.
  std::string json = positional[2];
  if (!json.empty() && json[0] == '@') {
    // The path is taken from json before the call, so the file's contents can replace json itself.
    if (!tool_files::ReadWholeFile(json.substr(1), json)) {
      std::cerr << "quorvas-stamp: cannot read " << positional[2].substr(1) << "\n";
      return 1;
    }
  }
  // The NUL and the tail go in before the length and the MD5 are taken, so both cover them.
  if (embed_nul) {
    json.push_back('\0');
    json += nul_tail;
  }

  const uint16_t magic = wrong_magic ? 0x0EF5 : 0x0EF4;
  // The overrides apply in order, so the later one wins: --length beats --length-too-big, which
  // beats --zero-length. --length-too-big gives, for example, 1000 + 50 + 1 = 1051, one more than
  // the bytes ahead of the trailer.
  uint32_t length = static_cast<uint32_t>(json.size());
  if (zero_length) length = 0;
  if (too_big) length = static_cast<uint32_t>(input.size() + json.size() + 1);
  if (forced_length) length = length_value;
  // The extra "x" changes the digest while keeping its format.
  std::string md5 = Md5Hex(wrong_md5 ? json + "x" : json, upper_md5);

  // The magic, length and digits fill 2 + 4 + 32 = 38 bytes, so bytes 38 and 39 stay zero from
  // this initialiser.
  unsigned char trailer[40] = {};
  // Low byte first, so 0x0EF4 is written as F4 0E.
  trailer[0] = static_cast<unsigned char>(magic & 0xFF);
  trailer[1] = static_cast<unsigned char>(magic >> 8);
  // For example, a length of 300 (0x12C) is written as 2C 01 00 00.
  for (int i = 0; i < 4; ++i) trailer[2 + i] = static_cast<unsigned char>((length >> (8 * i)) & 0xFF);
  std::memcpy(trailer + 6, md5.data(), md5.size());  // 32 digits; the NUL and padding stay zero

  std::ofstream out(positional[1], std::ios::binary | std::ios::trunc);
  if (!out) {
    std::cerr << "quorvas-stamp: cannot write " << positional[1] << "\n";
    return 1;
  }
  out.write(input.data(), static_cast<std::streamsize>(input.size()));
  out.write(json.data(), static_cast<std::streamsize>(json.size()));
  out.write(reinterpret_cast<const char*>(trailer), sizeof(trailer));
  // Closing before the check lets a failed flush show in the stream state.
  out.close();
  if (!out) {
    std::cerr << "quorvas-stamp: cannot write " << positional[1] << "\n";
    return 1;
  }
  // The stamped copy keeps the permission bits of its input, so a stamped program still runs.
  std::error_code ec;
  // A failure to read INPUT's mode or to set OUTPUT's gives exit 1, even though OUTPUT is already
  // fully written.
  const auto mode = std::filesystem::status(positional[0], ec).permissions();
  if (!ec) std::filesystem::permissions(positional[1], mode, ec);
  if (ec) {
    std::cerr << "quorvas-stamp: cannot set the mode of " << positional[1] << ": " << ec.message()
              << "\n";
    return 1;
  }
  return 0;
}
