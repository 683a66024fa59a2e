#include "ui/carousel.h"

#include <array>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/util/http.h"
#include "common/util/logger.h"
#include "common/util/product_env.h"
#include "platform/files/root.h"
#include "platform/files/special_folders.h"
#include "platform/desktop/ui/image.h"
#include "platform/base/text.h"
#include "ui/app_id_path.h"
#include "ui/install_ui.h"
#include "ui/install_window.h"

namespace {

constexpr int32_t kTempInstallResources = 2;

bool IsInside(const std::filesystem::path& child, const std::filesystem::path& parent) {
  std::error_code ec;
  const std::filesystem::path c = std::filesystem::weakly_canonical(child, ec);
  if (ec) return false;
  const std::filesystem::path p = std::filesystem::weakly_canonical(parent, ec);
  if (ec) return false;
  auto pi = p.begin();
  auto ci = c.begin();
  for (; pi != p.end(); ++pi, ++ci) {
    if (ci == c.end() || *pi != *ci) return false;
  }
  return ci != c.end();
}

uint32_t BigEndian32(const unsigned char* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

std::wstring CarouselFolder(uint64_t channel_id, const std::string& app_id) {
  if (!app_id.empty() && !ui_paths::IsPathSafeAppId(app_id)) return L"";
  const std::wstring name = platform::FromUtf8(fmt::format("{}_{}", channel_id, app_id.empty() ? "Quorvas" : app_id));
  std::wstring base = MultiInst::FindTempDir(kTempInstallResources);
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  return base + name;
}

bool IsAcceptablePicture(const std::filesystem::path& file) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > kCarouselPictureMaxBytes) return false;
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 24> head{};
  in.read(reinterpret_cast<char*>(head.data()), head.size());
  const std::streamsize got = in.gcount();
  static constexpr unsigned char kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (got >= 24 && std::equal(std::begin(kPng), std::end(kPng), head.begin())) {
    // IHDR follows the signature: width and height as big-endian 32-bit numbers.
    const uint32_t width = BigEndian32(&head[16]);
    const uint32_t height = BigEndian32(&head[20]);
    return width > 0 && height > 0 && width <= kCarouselPictureMaxSide && height <= kCarouselPictureMaxSide;
  }
  // JPEG: the kit checks its frame size before decoding.
  return got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

void DownloadCarouselImages(const std::wstring& folder, const std::vector<std::string>& urls,
                            const CarouselEntryDone& done) {
  const std::filesystem::path host_folder = platform::HostPath(folder);
  const std::filesystem::path resources = platform::HostPath(MultiInst::FindTempDir(kTempInstallResources));
  std::error_code ec;
  if (IsInside(host_folder, resources)) std::filesystem::remove_all(host_folder, ec);
  // The folder is made for the first download (its part file lies beside the picture) and removed
  // again after the last when nothing is in it: a carousel whose pictures all failed leaves none.
  // Its parent is shared (the unzip library goes there too) and stays.
  bool folder_made = false;
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::wstring local = folder + platform::FromUtf8(fmt::format("\\carousel_{}.png", i));
    const std::filesystem::path host = platform::HostPath(local);
    bool ready = false;
    if (IsInside(host, resources)) {
      if (!folder_made) folder_made = platform::MakeFolders(folder);
      std::filesystem::remove_all(host, ec);
      // A picture past the size the kit decodes is refused anyway: no stack fetches more.
      http::Response r = http::CurlGet(urls[i], local, kCarouselPictureMaxBytes);
      if (http::Failed(r)) r = http::WinHttpGet(urls[i], local, {}, std::nullopt, kCarouselPictureMaxBytes);
      // Decoded here, into the kit's picture cache: the window shows it without decoding on its
      // thread, and a picture that does not decode is not ready.
      ready = !http::Failed(r) && std::filesystem::is_regular_file(host, ec) && IsAcceptablePicture(host) &&
              ui::PreparePicture(host.string());
    }
    done(i, local, ready);
  }
  // remove() leaves a folder with anything in it.
  if (folder_made) std::filesystem::remove(host_folder, ec);
}

std::string CarouselPicture(const std::vector<CarouselEntry>& entries, unsigned k) {
  bool all_ready = !entries.empty();
  for (const CarouselEntry& e : entries) all_ready = all_ready && e.ready;
  if (all_ready && k < entries.size()) return platform::HostPath(entries[k].local_path).string();
  return fmt::format("img/carousel_{}.png", k);
}

// ---- the window's part ----

void InstallWindow::StartCarouselDownload() {
  GlobalConfig& config = GlobalConfig::Instance();
  if (config.carousel.empty()) return;
  const std::wstring folder =
      CarouselFolder(config.install_config.channel_id.value_or(0), config.AppId());
  if (folder.empty()) {
    QLOG("carousel skipped: app id unfit for a path");
    return;
  }
  std::vector<std::string> urls;
  for (const CarouselEntry& e : config.carousel) urls.push_back(e.url);
  ui::WindowHandle handle = Handle();
  auto body = [handle, folder, urls] {
    DownloadCarouselImages(folder, urls, [&handle](size_t i, std::wstring path, bool ready) {
      // Applied on the window thread, only while the window lives.
      (void)handle.PostTask([i, path = std::move(path), ready] {
        std::vector<CarouselEntry>& entries = GlobalConfig::Instance().carousel;
        if (i < entries.size()) {
          entries[i].local_path = path;
          entries[i].ready = ready;
        }
      });
    });
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    QLOG("carousel thread start fail");
  }
}

void InstallWindow::ShowFirstCarouselImage() {
  if (display_card_) display_card_->SetBkImage(CarouselPicture(GlobalConfig::Instance().carousel, 0));
}

void InstallWindow::ShowCarouselImage(unsigned n) {
  if (ui::Button* dot = carousel_btns_[carousel_index_ % 4]) dot->SetNormalImage("img/carousel_disable_btn.png");
  const unsigned k = n % 4;
  if (ui::Button* dot = carousel_btns_[k]) dot->SetNormalImage("img/carousel_enable_btn.png");
  if (display_card_) display_card_->SetBkImage(CarouselPicture(GlobalConfig::Instance().carousel, k));
  carousel_index_ = k;
}
