/*
 * Gets an app's name, type and icon for the SDK window without blocking the window's thread.
 * FetchAppDetailAndIcon first filters the id with ShouldFetchAppDetail and asks AppDetailFetcher
 * for the detail. DownloadIcon then fetches the icon URL into the temp folder, checks its bytes
 * with IsUsableIconImage and has the kit decode it. Any failed icon step removes the file and
 * leaves the icon path empty, while the name and type are still returned. StartAppDetailWorker
 * runs this chain on a detached thread that owns copies of the id and the delivery function, so
 * nothing of the caller must outlive the call.
 */
#include "ui/sdk_app_detail.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "common/data/app_detail_fetcher.h"
#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "platform/files/root.h"
#include "platform/desktop/ui/image.h"
#include "stb_image.h"
#include "ui/app_id_path.h"

namespace {

// Ids that start with this prefix are never looked up; the match is a prefix test at position 0.
constexpr char kSdkPackagePrefix[] = "com.vuzodade.install.";
// 8 << 20 bytes, i.e. 8 MiB; the same limit caps the download, ReadBounded and IsUsableIconImage.
constexpr size_t kMaxIconBytes = 8u << 20;
// Bound on each side separately, so 4096x4096 passes and 4097x1 fails.
constexpr int kMaxIconSide = 4096;
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::wstring JoinWindowsPath(const std::wstring& dir, const std::wstring& name) {
  // A trailing separator of either kind is kept, so "C:\tmp\" and "C:\tmp" both give
  // "C:\tmp\a.png"; an empty dir gives "\" followed by the name.
  if (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/')) return dir + name;
  return dir + L"\\" + name;
}

// Reads at most kMaxIconBytes + 1 bytes, so an oversized file is seen without reading it whole.
std::optional<std::string> ReadBounded(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte past the limit, so gcount yields at most 8 MiB for a file that fits and 8 MiB + 1 for
  // a larger one, which IsUsableIconImage then rejects.
  std::string bytes(kMaxIconBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

// Downloads the icon of `app_id`; the icon path, or empty when there is none.
std::wstring DownloadIcon(const std::string& app_id, const std::string& url) {
  // The id becomes a file name; an id that fails the check gets no icon, but the caller still
  // keeps the detail.
  if (!ui_paths::IsPathSafeAppId(app_id)) {
    QLOG("FetchAppDetail icon skipped: app id not usable as a file name");
    return {};
  }
  // rfind from position 0 is a prefix test: http and empty URLs are refused before any file is
  // made.
  if (url.rfind("https://", 0) != 0) {
    QLOG("FetchAppDetail get icon failed.");
    return {};
  }
  const std::wstring dir = MultiInst::GetTempDir(2);
  const std::wstring icon_path =
      JoinWindowsPath(dir, std::wstring(app_id.begin(), app_id.end()) + L".png");
  const std::filesystem::path host = platform::HostPath(icon_path);
  // An icon past the size the kit decodes is refused anyway: no more is fetched (the carousel's bound).
  const http::Response response = http::CurlGet(url, icon_path, kMaxIconBytes);
  std::error_code ec;
  // With ec, neither is_regular_file nor remove throws; a missing file counts as a failure, and
  // removing a missing file does nothing.
  if (http::Failed(response) || !std::filesystem::is_regular_file(host, ec)) {
    QLOG("FetchAppDetail get icon failed.");
    std::filesystem::remove(host, ec);
    return {};
  }
  const std::optional<std::string> bytes = ReadBounded(host);
  // Decoded here, off the window's thread, into the kit's cache: the window then shows it without
  // decoding, and an icon that does not decode gives none.
  if (!bytes || !IsUsableIconImage(*bytes) || !ui::PreparePicture(host.string())) {
    QLOG("FetchAppDetail get icon failed: not a usable image");
    std::filesystem::remove(host, ec);
    return {};
  }
  return icon_path;
}

}  // namespace

bool ShouldFetchAppDetail(const std::string& app_id) {
  // False for an empty id or one with the SDK package prefix.
  return !app_id.empty() && app_id.rfind(kSdkPackagePrefix, 0) != 0;
}

bool IsUsableIconImage(const std::string& bytes) {
  // The size bounds come first, so memcmp never reads past a short buffer.
  if (bytes.size() < sizeof(kPngSignature) || bytes.size() > kMaxIconBytes) return false;
  if (std::memcmp(bytes.data(), kPngSignature, sizeof(kPngSignature)) != 0) return false;
  int width = 0, height = 0, channels = 0;
  // Only the header is parsed here, so the pixel bounds are checked without a full decode.
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                             static_cast<int>(bytes.size()), &width, &height, &channels)) {
    return false;
  }
  return width > 0 && height > 0 && width <= kMaxIconSide && height <= kMaxIconSide;
}

std::optional<AppDetailResult> FetchAppDetailAndIcon(const std::string& app_id) {
  QLOG("FetchAppDetail start.");
  if (!ShouldFetchAppDetail(app_id)) {
    QLOG("FetchAppDetail return.");
    return std::nullopt;
  }
  std::optional<AppDetail> detail = AppDetailFetcher::Fetch(app_id);
  if (!detail) {
    QLOG("GetAppDetail failed.");
    return std::nullopt;
  }
  AppDetailResult result;
  result.app_id = app_id;
  result.display_name = detail->app_name;
  result.app_type = detail->game_type;
  QLOG("FetchAppDetail display_name:{}", result.display_name);
  // A failed icon still yields a result, with an empty icon_path.
  result.icon_path = DownloadIcon(app_id, detail->downloader_icon);
  return result;
}

bool StartAppDetailWorker(const std::string& app_id, AppDetailDelivery deliver) {
  if (!ShouldFetchAppDetail(app_id)) {
    QLOG("FetchAppDetail return.");
    return false;
  }
  try {
    // app_id is copied and deliver moved into the lambda, so the detached thread owns both.
    std::thread([app_id, deliver = std::move(deliver)] {
      std::optional<AppDetailResult> result = FetchAppDetailAndIcon(app_id);
      // With no result, deliver is never called; an empty std::function is skipped as well.
      if (result && deliver) deliver(std::move(*result));
    }).detach();
  } catch (const std::system_error&) {
    QLOG("FetchAppDetail worker could not start");
    return false;
  }
  return true;
}
