#include "platform/net/teemo/side_files.h"

#include <openssl/evp.h>

#include <string>

#include <fmt/format.h>

namespace teemo {

namespace {

// "~" and 16 hex digits of the hash.
constexpr std::size_t kHashPart = 17;

// The first 64 bits of the SHA-256 of `text`, in hex; empty when the digest cannot be made.
std::string ShortHash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) {
    return {};
  }
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::optional<SideFiles> SideFilesFor(const std::filesystem::path& target, std::size_t name_max) {
  const std::string name = target.filename().native();
  if (name.empty() || name.size() > name_max) return std::nullopt;
  std::string base = name;
  if (name.size() + kLongestSideSuffix > name_max) {
    if (name_max < kHashPart + kLongestSideSuffix) return std::nullopt;
    const std::string hash = ShortHash(name);
    if (hash.empty()) return std::nullopt;
    std::size_t keep = name_max - kHashPart - kLongestSideSuffix;
    // Never cut inside a UTF-8 sequence: back off its continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    base = name.substr(0, keep) + "~" + hash;
  }
  const std::filesystem::path folder = target.parent_path();
  SideFiles files;
  files.part = folder / (base + ".part");
  files.index = folder / (base + ".part.idx");
  return files;
}

}  // namespace teemo
