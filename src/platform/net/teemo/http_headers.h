// Response header reading of the downloader kit: the few fields a ranged transfer depends on
// (Content-Range and the validators ETag / Last-Modified), gathered line by line as libcurl hands
// the header lines over, and the strict parse of a Content-Range value.
//
// Called on whichever kit thread runs the request; plain functions on caller-owned values.
// Guarantees: numbers are decimal digits only and never overflow; anything else is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace teemo {

// The fields of the latest response of one request.
struct ResponseFields {
  std::string content_range;
  std::string etag;
  std::string last_modified;
  void Clear() {
    content_range.clear();
    etag.clear();
    last_modified.clear();
  }
};

// Takes one header line as received (with its line end). A status line ("HTTP/...") starts a new
// response (after a redirect or an interim answer) and forgets the fields of the previous one.
void ReadHeaderLine(std::string_view line, ResponseFields& fields);

// A parsed "bytes first-last/total" value. `total` is -1 for "*"; "bytes */total" gives
// first = last = -1.
struct ContentRange {
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
};
// False for anything that is not such a value, also for first > last and numbers past int64.
bool ParseContentRange(std::string_view text, ContentRange& out);

// ASCII lower case.
std::string AsciiLower(std::string_view text);

}  // namespace teemo
