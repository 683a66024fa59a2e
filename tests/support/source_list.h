// The lists that hold a rule of the whole source to every place it governs (every open by path,
// every folder made, every wall-clock read, every thread start, every folder listing, ...): a
// list test finds each such place in the program's own source with a pattern and checks it
// against its list, where each place stands with its reason. A new place fails the test until it
// is made the one safe way or listed; a listed place that is gone fails it too, so the list stays
// the truth. Used by the test programs' threads alone; nothing here is kept between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvas_test {

// A line of the source that a pattern found: its file (relative to the source root, with "/"),
// its number and the whole line.
struct SourceLine {
  std::string file;
  int line = 0;
  std::string text;
};

// A place a list allows: the file, a piece of the line that holds it, and why it may be.
struct ListedPlace {
  const char* file;
  const char* text;
  const char* why;
};

// Where a pattern is looked for.
struct SourceScan {
  std::vector<std::string> folders = {"src", "vantor_sdk", "tools"};  // below the source root, walked whole
  std::vector<std::string> extensions = {".cpp", ".h", ".c", ".cc", ".in"};
  // Changes the code of a line before it is searched (blanks its texts, say); none by default.
  std::function<std::string(const std::string&)> prepare;
};

// The source tree the tests were built from.
std::filesystem::path SourceRoot();

// Every line of the source that `pattern` finds in its code: a line that is a comment ("//" or a
// block comment's "*") is passed over, and a trailing "//" comment is cut before the search.
std::vector<SourceLine> FindInSource(const std::regex& pattern, const SourceScan& scan = {});

// Checks `found` against `listed` both ways: a found line that no listed place names (its file,
// and a line that holds the listed text) fails with "<file>:<line> <unlisted>:\n  <line>"; a
// listed place that no found line holds fails as "listed but no longer found". Nothing found at
// all fails too (the pattern or the walk is broken).
void ExpectListedEachWay(const std::vector<SourceLine>& found, std::span<const ListedPlace> listed,
                         std::string_view unlisted);

}  // namespace quorvas_test
