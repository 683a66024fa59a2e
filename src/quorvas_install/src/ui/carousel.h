// The carousel of the main window's installing card: the pictures named by the install config's
// "carousel_image_url" are downloaded into the product's temporary "install-resources" folder on a
// background thread, and decoded there into the window kit's picture cache; the window shows them
// only when every one of them arrived, passed the picture checks and decoded, else the skin's
// built-in pictures. The download thread never touches the
// configuration: each finished entry (path, ready) is posted to the window thread, which alone
// reads and writes the carousel entries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "global_config.h"

inline constexpr auto kCarouselPictureMaxBytes = 8u * 1024u * 1024u;
inline constexpr uint32_t kCarouselPictureMaxSide = 4096;

// "<temp>\install-resources\<channel>_<app_id or "Quorvas">" (a Windows path text, nothing made),
// or empty when the app id is not fit for a path (ui_paths::IsPathSafeAppId).
std::wstring CarouselFolder(uint64_t channel_id, const std::string& app_id);

// A PNG or JPEG file of at most 8 MiB whose PNG header names at most 4096 x 4096 pixels.
bool IsAcceptablePicture(const std::filesystem::path& file);

// Downloads every url into "<folder>\carousel_<i>.png" (libcurl, then WinHTTP when the first way
// fails) and calls `done(i, local path, ready)` for each entry in order. The folder is first
// removed with its content, but only when it lies inside the "install-resources" folder; it is
// made for the downloads and removed again when no file went into it.
using CarouselEntryDone = std::function<void(size_t index, std::wstring local_path, bool ready)>;
void DownloadCarouselImages(const std::wstring& folder, const std::vector<std::string>& urls,
                            const CarouselEntryDone& done);

// The picture for number k (0-3): the entry's local path when k has an entry and every entry is
// ready, else "img/carousel_<k>.png".
std::string CarouselPicture(const std::vector<CarouselEntry>& entries, unsigned k);
