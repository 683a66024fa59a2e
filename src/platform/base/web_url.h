// The schemes a request may use, on either HTTP stack and on every redirect: http and https only.
// The one rule for them, kept below both the transport (platform/net/tls.h, which gives every libcurl
// handle the same rule) and the settings table (a URL setting takes only such a URL), so that
// either can hold to it without reaching the other. Pure text check, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// True when `url` starts with "http://" or "https://" (any letter case). Every HTTP reader (the
// helpers of common/util/http.h, the WinHTTP client and stand-in, the downloader) refuses another
// URL before it opens or writes anything.
inline bool IsWebUrl(std::string_view url) {
  const auto starts = [url](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

}  // namespace platform
