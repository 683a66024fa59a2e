// 7-Zip's own archiver (7zz) for tests that need archives as 7-Zip writes them, and rewrites of
// its plain headers: an archive that looks packed on Windows, names that no archiver writes.
// Tests that need 7zz skip without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvas_test {

bool Have7zz();
// Runs 7zz with `arguments` in `directory` (output discarded); its exit code, or the start error.
uint32_t Run7zz(const std::filesystem::path& directory, const std::vector<std::wstring>& arguments);

// Rewrites a 7z archive made with "-mhc=off" (a plain header) so that each file's attribute
// value holds only FILE_ATTRIBUTE_ARCHIVE, as an archive packed on Windows does (no Unix mode),
// and mends both header CRCs. False when the archive has no such value.
bool KeepOnlyWindowsAttributes(const std::filesystem::path& archive);

// Replaces, in the names of a 7z archive made with "-mhc=off", every occurrence of the UTF-16
// text `from` by `to` (as long, and free to be no valid UTF-16: hostile names), and mends both
// header CRCs. False when `from` is not there.
bool ReplaceInNames(const std::filesystem::path& archive, std::u16string_view from, std::u16string_view to);

}  // namespace quorvas_test
