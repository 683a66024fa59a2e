/*
 * Searches the program's source tree line by line with a regex and checks the hits against a list
 * of allowed places in both directions. FindInSource skips comment lines and trailing comments;
 * ExpectListedEachWay credits each hit to the first listed place that holds it and then fails
 * every place with no credit.
 */
#include "support/source_list.h"

#include <algorithm>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace quorvas_test {

namespace fs = std::filesystem;

// The source path is fixed when the tests are built.
fs::path SourceRoot() { return QUORVAS_SOURCE_DIR; }

std::vector<SourceLine> FindInSource(const std::regex& pattern, const SourceScan& scan) {
  const fs::path source = SourceRoot();
  std::vector<SourceLine> found;
  for (const std::string& folder : scan.folders) {
    EXPECT_TRUE(fs::is_directory(source / folder)) << source / folder;
    std::error_code ec;
    // An iteration error ends this folder's walk without a failure.
    for (auto it = fs::recursive_directory_iterator(source / folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string ext = path.extension().string();
      // Extensions must match exactly, case included.
      if (!it->is_regular_file() || std::find(scan.extensions.begin(), scan.extensions.end(), ext) == scan.extensions.end()) {
        continue;
      }
      std::ifstream in(path);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        const size_t first = line.find_first_not_of(" \t");
        // Skipped lines still advance the count, so numbers match the file.
        if (first == std::string::npos || line.compare(first, 2, "//") == 0 || line.compare(first, 1, "*") == 0) {
          continue;
        }
        // What a trailing comment names is not in the code.
        std::string code = line.substr(0, line.find("//"));
        if (scan.prepare) code = scan.prepare(code);
        if (std::regex_search(code, pattern)) found.push_back({fs::relative(path, source).generic_string(), number, line});
      }
    }
  }
  return found;
}

void ExpectListedEachWay(const std::vector<SourceLine>& found, std::span<const ListedPlace> listed,
                         std::string_view unlisted) {
  EXPECT_FALSE(found.empty()) << "the pattern found nothing in the source";
  std::map<const ListedPlace*, int> used;
  for (const SourceLine& hit : found) {
    // Only the first matching place gets the credit, so a hit that two places hold leaves the
    // second to fail as no longer found.
    const auto match = std::find_if(listed.begin(), listed.end(), [&](const ListedPlace& place) {
      return hit.file == place.file && hit.text.find(place.text) != std::string::npos;
    });
    if (match == listed.end()) {
      ADD_FAILURE() << hit.file << ":" << hit.line << " " << unlisted << ":\n  " << hit.text;
    } else {
      ++used[&*match];
    }
  }
  for (const ListedPlace& place : listed) {
    // operator[] yields 0 for a place never credited.
    EXPECT_GT(used[&place], 0) << "listed but no longer found: " << place.file << ": " << place.text;
  }
}

}  // namespace quorvas_test
