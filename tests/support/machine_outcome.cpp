/*
 * Turns what a run leaves into sorted text lines and diffs two such lists. Registry values under
 * chosen keys are walked to a bounded depth, with volatile ones skipped, and regular files under
 * chosen folders are listed with their sizes. Sorting makes the lists comparable with
 * set_difference.
 */
#include "support/machine_outcome.h"

#include <algorithm>
#include <cwctype>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/text.h"

namespace quorvas_test {
namespace {

namespace fs = std::filesystem;

// The match ignores case, so "HyperVState" and "hypervstate" are both skipped.
bool Volatile(const std::wstring& name) {
  static const std::vector<std::wstring> kNames = {L"ipc_send_analysis", L"ipc_recv_analysis", L"hypervstate",
                                                   L"vtstate"};
  std::wstring folded = name;
  for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(c));
  return std::find(kNames.begin(), kNames.end(), folded) != kNames.end();
}

// A work list, not recursion: the keys are the product's, but the walk does not trust their shape.
void DumpKeys(HKEY root, const std::string& hive, const std::wstring& top, std::vector<std::string>& out) {
  // This is a depth-first stack of (key, depth) pairs. The top key has depth 0.
  std::vector<std::pair<std::wstring, int>> pending = {{top, 0}};
  while (!pending.empty()) {
    const auto [key, depth] = pending.back();
    pending.pop_back();
    std::vector<platform::reg::Value> values;
    if (platform::reg::EnumValues(root, key, &values) == 0) {
      for (const platform::reg::Value& v : values) {
        if (Volatile(v.name)) continue;
        std::string bytes;
        // Each byte becomes two lowercase hex digits, so {0x01, 0xab} becomes "01ab".
        for (uint8_t b : v.data) bytes += fmt::format("{:02x}", b);
        out.push_back(
            fmt::format("{}\\{}\\{} {} {}", hive, platform::ToUtf8(key), platform::ToUtf8(v.name), v.type, bytes));
      }
    }
    // Values at depth 8 are still dumped, but their sub keys are not visited.
    if (depth >= 8) continue;  // the product's keys are shallow; a deeper one is not ours
    std::vector<std::wstring> sub_keys;
    // A nonzero result means the sub keys could not be listed. The key's values were already
    // taken.
    if (platform::reg::EnumSubKeys(root, key, &sub_keys) != 0) continue;
    for (const std::wstring& sub : sub_keys) pending.emplace_back(key + L"\\" + sub, depth + 1);
  }
}

void ListFiles(const fs::path& folder, const std::string& prefix, std::vector<std::string>& out) {
  std::error_code ec;
  // The first error ends the walk quietly, and the lines gathered so far are kept.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    out.push_back(fmt::format("{}/{} {}", prefix, fs::relative(it->path(), folder).string(), it->file_size()));
  }
}

}  // namespace

std::vector<std::string> MachineOutcome(const std::vector<OutcomeKey>& keys, const std::vector<OutcomeFolder>& folders) {
  std::vector<std::string> out;
  for (const OutcomeKey& k : keys) DumpKeys(k.root, k.hive, k.key, out);
  for (const OutcomeFolder& f : folders) ListFiles(f.folder, f.prefix, out);
  // Both set_difference calls need sorted input, so every caller's lists must come from here.
  std::sort(out.begin(), out.end());
  return out;
}

std::string OutcomeDifference(const std::vector<std::string>& expected, const std::vector<std::string>& found) {
  std::vector<std::string> missing, extra;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(), std::back_inserter(missing));
  std::set_difference(found.begin(), found.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  if (missing.empty() && extra.empty()) return "";
  return fmt::format("missing:\n{}\nextra:\n{}", fmt::join(missing, "\n"), fmt::join(extra, "\n"));
}

}  // namespace quorvas_test
