// The one reader of whole files for the helper programs (the fake programs and archives the
// backend serves, the installer quorvas-stamp stamps). Through the stream buffer in blocks: a
// character at a time is many times slower in the unoptimised sanitizer build, where these files
// are tens of MiB. Header only; any thread.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tool_files {

// The bytes of the file at `path` in `out`; false when it cannot be opened or read.
inline bool ReadWholeFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = std::move(text).str();
  return !in.bad();
}

}  // namespace tool_files
