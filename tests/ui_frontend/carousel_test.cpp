// The carousel: pictures downloaded from a local HTTP server into the temporary folder, the
// built-in pictures as fallback, the dots and the 5000 ms timer, and app ids unfit for a path.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/util/product_env.h"
#include "global_config.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "platform/desktop/ui/skin.h"
#include "ui/app_id_path.h"
#include "ui/carousel.h"
#include "ui_frontend/ui_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace ui_test;
constexpr const char* kMain = kInstallWindowClass;

class CarouselTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The built-in picture is served as every good download, so a downloaded file can be checked
    // against its size.
    const auto png = ui::Skin::Read("img/carousel_1.png");
    ASSERT_TRUE(png.has_value());
    picture_.assign(png->begin(), png->end());
    // The pattern matches /ok0.png, /ok1.png and so on, all serving the same bytes.
    server_.Get(R"(/ok(\d+)\.png)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(picture_, "image/png");
    });
    server_.Get("/fail.png", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server_.Get("/flaky.png", [this](const httplib::Request&, httplib::Response& res) {
      // The post-increment makes only the first request, seen as 0, answer 404; later ones get the
      // picture. The counter is atomic because the server thread writes it while the test reads
      // it.
      if (flaky_calls_++ == 0) {
        res.status = 404;
        return;
      }
      res.set_content(picture_, "image/png");
    });
    server_.Get("/text.png", [](const httplib::Request&, httplib::Response& res) {
      // The body is labelled image/png but is not a picture; the test expects this to count as a
      // failed download.
      res.set_content("<html>not a picture</html>", "image/png");
    });
    // httplib returns a negative port when binding fails, which the ASSERT catches.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks until stop(), so it runs on its own thread, which TearDown stops
    // and joins.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    GlobalConfig::Instance().install_config.install_mode = 1;  // straight to the installing card
    GlobalConfig::Instance().install_config.app_id = "com.example.town";
  }
  void TearDown() override {
    // The UiTest teardown runs first, then the server is stopped and its thread joined.
    UiTest::TearDown();
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void UseUrls(const std::vector<std::string>& paths) {
    GlobalConfig& config = GlobalConfig::Instance();
    std::vector<std::string> urls;
    for (const std::string& p : paths) urls.push_back(Url(p));
    config.install_config.carousel_image_url = urls;
    config.carousel.clear();
    // Each entry starts with an empty local_path, which DownloadsDone takes as "not tried yet".
    for (const std::string& u : urls) config.carousel.push_back(CarouselEntry{false, u, L""});
  }
  // Waits until every entry has been tried (the window thread holds the entries).
  bool DownloadsDone() {
    return driver_.WaitFor(
        [] {
          for (const CarouselEntry& e : GlobalConfig::Instance().carousel) {
            // Any entry still without a local path means the downloads are not finished.
            if (e.local_path.empty()) return false;
          }
          return true;
        },
        10s);
  }
  std::string Picture(unsigned dot) {
    EXPECT_TRUE(driver_.Click(kMain, "carousel_" + std::to_string(dot) + "_btn"));
    return driver_.BkImage(kMain, "display_card");
  }
  fs::path Folder() {
    // Resources go to temp dir 2 under "2000_" plus the app id, here the one set in SetUp.
    return platform::HostPath(MultiInst::GetTempDir(2)) / "2000_com.example.town";
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string picture_;
  std::atomic<int> flaky_calls_{0};
};

TEST_F(CarouselTest, AllDownloadedPicturesReplaceTheBuiltInOnes) {
  UseUrls({"/ok0.png", "/ok1.png"});
  StartWindow();
  ASSERT_TRUE(DownloadsDone());
  EXPECT_EQ(Picture(0), (Folder() / "carousel_0.png").string());
  EXPECT_EQ(Picture(1), (Folder() / "carousel_1.png").string());
  // Only two URLs were given, so dots 2 and 3 keep the built-in pictures.
  EXPECT_EQ(Picture(2), "img/carousel_2.png");
  EXPECT_EQ(Picture(3), "img/carousel_3.png");
  EXPECT_EQ(fs::file_size(Folder() / "carousel_1.png"), picture_.size());
}

TEST_F(CarouselTest, OneFailingPictureKeepsEveryPictureBuiltIn) {
  const std::vector<std::vector<std::string>> lists = {{"/ok0.png", "/fail.png", "/ok2.png"},
                                                       {"/ok0.png", "/text.png"}};
  for (const auto& list : lists) {
    SCOPED_TRACE(list[1]);
    UseUrls(list);
    StartWindow();
    ASSERT_TRUE(DownloadsDone());
    // A single failed URL makes all four dots fall back to the built-in pictures.
    for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(Picture(k), "img/carousel_" + std::to_string(k) + ".png");
    EndWindow();
    // ASSERTs inside helpers such as EndWindow only leave the helper, so the loop checks for a
    // fatal failure itself.
    if (HasFatalFailure()) return;
  }
}

TEST_F(CarouselTest, SecondWayFetchesWhatTheFirstWayRefused) {
  UseUrls({"/flaky.png"});
  StartWindow();
  ASSERT_TRUE(DownloadsDone());
  // Two requests were made: the 404 first, then the successful retry.
  EXPECT_EQ(flaky_calls_, 2);
  EXPECT_EQ(Picture(0), (Folder() / "carousel_0.png").string());
  EXPECT_EQ(Picture(1), "img/carousel_1.png");
}

TEST_F(CarouselTest, DotsPickAPictureAndTheTimerGoesOnFromIt) {
  StartWindow();
  EXPECT_EQ(driver_.BkImage(kMain, "display_card"), "img/carousel_0.png");
  EXPECT_EQ(Picture(2), "img/carousel_2.png");
  EXPECT_EQ(DotImage(2), "img/carousel_enable_btn.png");
  EXPECT_EQ(DotImage(0), "img/carousel_disable_btn.png");
  // The 5000 ms period restarts at the dot click. At 4999 ms picture 2 is still shown, at 5000 ms
  // picture 3 is, and 5000 ms later the index wraps from 3 back to 0, since there are four
  // pictures.
  driver_.Advance(4999ms);
  EXPECT_EQ(driver_.BkImage(kMain, "display_card"), "img/carousel_2.png");
  driver_.Advance(1ms);
  EXPECT_EQ(driver_.BkImage(kMain, "display_card"), "img/carousel_3.png");
  EXPECT_EQ(DotImage(3), "img/carousel_enable_btn.png");
  EXPECT_EQ(DotImage(2), "img/carousel_disable_btn.png");
  driver_.Advance(5000ms);
  EXPECT_EQ(driver_.BkImage(kMain, "display_card"), "img/carousel_0.png");
}

TEST_F(CarouselTest, AppIdsUnfitForAPathMakeNoFolder) {
  struct Case {
    std::string app_id;
    bool safe;
  };
  // Accepted ids use ASCII letters, digits, '.', '-' and '_', up to 128 characters. Refused ids
  // are empty ones, ids with a leading dot, "..", either separator, non-ASCII text, or 129
  // characters.
  const Case cases[] = {{"com.example.town", true}, {"a", true},         {"A-b_c.9", true},
                        {"", false},                {".hidden", false},  {"a..b", false},
                        {"../../etc", false},       {"a/b", false},      {"a\\b", false},
                        {"名字", false},            {std::string(128, 'x'), true},
                        {std::string(129, 'x'), false}};
  for (const Case& c : cases) EXPECT_EQ(ui_paths::IsPathSafeAppId(c.app_id), c.safe) << c.app_id;
  // An unsafe id gives no folder at all, rather than a cleaned-up name.
  EXPECT_TRUE(CarouselFolder(2000, "../../x").empty());
  const std::wstring empty_id = CarouselFolder(2000, "");
  // An empty id gets a default name after the "2000_" prefix; only the last 13 characters are
  // compared.
  EXPECT_EQ(empty_id.substr(empty_id.size() - 13), L"\\2000_Quorvas");

  // A hostile id from the configuration: no download, nothing written, the built-in pictures.
  GlobalConfig::Instance().install_config.app_id = "..\\..\\victim";
  // UseUrls runs after app_id is set, so the window sees the hostile id together with a
  // downloadable URL.
  UseUrls({"/ok0.png"});
  const fs::path resources = platform::HostPath(MultiInst::GetTempDir(2));
  StartWindow();
  // Settle waits for the window's pending work, so the checks below see any download it would have
  // made.
  Settle();
  EXPECT_EQ(Picture(0), "img/carousel_0.png");
  EXPECT_TRUE(fs::is_empty(resources));
  EXPECT_FALSE(fs::exists(resources.parent_path().parent_path() / "victim"));
}

}  // namespace
