// 7-Zip's own archiver (7zz) for tests that need archives as 7-Zip writes them, and a rewrite
// that makes an archive look packed on Windows. Tests that need 7zz skip without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvas_test {

bool Have7zz();
// Runs 7zz with `arguments` in `directory` (output discarded); its exit code, or the start error.
uint32_t Run7zz(const std::filesystem::path& directory, const std::vector<std::wstring>& arguments);

// Rewrites a 7z archive made with "-mhc=off" (a plain header) so that each file's attribute
// value holds only FILE_ATTRIBUTE_ARCHIVE, as an archive packed on Windows does (no Unix mode),
// and mends both header CRCs. False when the archive has no such value.
bool KeepOnlyWindowsAttributes(const std::filesystem::path& archive);

}  // namespace quorvas_test
