// The SDK window's data: the app-id rule for file names, the icon check, the app-detail and icon
// fetch against the real local backend, and the installer-state message as the SDK peer's
// channels receive it.
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc_packet.h"
#include "common/util/product_env.h"
#include "platform/ipc/ipc_channel.h"
#include "platform/files/root.h"
#include "stb_image_write.h"
#include "support/backend_process.h"
#include "support/hostile_server.h"
#include "support/test_root.h"
#include "ui/app_id_path.h"
#include "ui/installer_state.h"
#include "ui/sdk_app_detail.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Tests the helpers behind the SDK window's app data: which app ids may name a file, which
// packages are looked up at all, which downloaded bytes count as an icon, and how the
// installer-state record reaches both IPC scopes. The fixture tests then run the app-detail fetch
// against a scripted local backend, and against a TLS peer that misbehaves on purpose. Each
// fixture test writes the answer for kAppDetailPath before it fetches. Icons a fetch keeps land in
// the temporary resources directory, and several tests check that this directory stays empty when
// no icon may be kept.
constexpr const char* kAppDetailPath = "/pc_zvk_client/zidaz_get_app_detail";

// Encodes a width x height RGBA image as PNG in memory, with every byte set to 0x80. The stb
// callback appends each chunk to the string passed as its context. For example, PngBytes(4097, 1)
// is a valid PNG that is one pixel wider than the 4096 the icon check accepts.
std::string PngBytes(int width, int height) {
  // The product starts in size_t, so sides such as 5000 x 1 are sized without int overflow.
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4, 0x80);
  std::string bytes;
  stbi_write_png_to_func(
      [](void* out, void* data, int size) { static_cast<std::string*>(out)->append(static_cast<char*>(data), size); },
      &bytes, width, height, 4, pixels.data(), width * 4);
  return bytes;
}

// Lists the regular files below dir, recursively. A missing or unreadable directory ends the walk
// through ec instead of throwing, so the result is an empty list, which the tests read as nothing
// written.
std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path());
  }
  return files;
}

// Each case pairs an id with whether it may name a file. A leading or doubled dot, either slash, a
// space, non-ASCII text, a newline and a percent sign are all rejected, and the empty id is
// rejected too. The last two checks put the length limit at exactly 128 characters.
TEST(SdkAppId, OnlyPlainIdsNameFiles) {
  const struct {
    const char* id;
    bool ok;
  } cases[] = {
      {"com.example.game", true},     {"A-b_c.9", true},      {"", false},
      {".hidden", false},             {"a..b", false},        {"..", false},
      {"a/b", false},                 {"..\\x", false},       {"a b", false},
      {"名字", false},                {"a\nb", false},        {"x%2f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ui_paths::IsPathSafeAppId(c.id), c.ok) << c.id;
  EXPECT_TRUE(ui_paths::IsPathSafeAppId(std::string(128, 'a')));
  EXPECT_FALSE(ui_paths::IsPathSafeAppId(std::string(129, 'a')));
}

// The empty id is never looked up, and neither is any id under the SDK's own package prefix,
// including the bare prefix with its trailing dot. An id that only shares the prefix letters
// without the dot is still looked up, and so is an ordinary app id.
TEST(SdkAppId, SdkOwnPackagesAreNotAskedAbout) {
  EXPECT_FALSE(ShouldFetchAppDetail(""));
  EXPECT_FALSE(ShouldFetchAppDetail("com.vuzodade.install.x"));
  EXPECT_FALSE(ShouldFetchAppDetail("com.vuzodade.install."));
  EXPECT_TRUE(ShouldFetchAppDetail("com.vuzodade.installer"));
  EXPECT_TRUE(ShouldFetchAppDetail("com.example.game"));
}

// A usable icon is a complete PNG. A 4096x1 image passes while 4097x1 fails, and empty input,
// HTML, a truncated PNG and a PNG padded to one byte past 8 << 20 all fail.
TEST(SdkIcon, OnlyBoundedPngsAreUsable) {
  EXPECT_TRUE(IsUsableIconImage(PngBytes(104, 104)));
  EXPECT_TRUE(IsUsableIconImage(PngBytes(4096, 1)));
  EXPECT_FALSE(IsUsableIconImage(PngBytes(4097, 1)));
  EXPECT_FALSE(IsUsableIconImage(""));
  EXPECT_FALSE(IsUsableIconImage("<html>not found</html>"));
  // Twelve bytes keep the 8-byte PNG signature but cut off the header chunk, so the width and
  // height cannot be read.
  std::string truncated = PngBytes(16, 16).substr(0, 12);
  EXPECT_FALSE(IsUsableIconImage(truncated));
  std::string huge = PngBytes(16, 16);
  // The zero padding sits after the image's end, so only the byte count separates this input from
  // a usable icon.
  huge.resize((8u << 20) + 1, '\0');
  EXPECT_FALSE(IsUsableIconImage(huge));
}

// ---- installer state (80005) --------------------------------------------------------------

class InstallerStateTest : public quorvas_test::RootTest {};

// Both receivers connect before anything is sent, so every case must reach both scopes. The
// expected texts show that hwnd appears only when it is set, that the keys come in sorted order,
// and that a quote inside the product id is escaped.
TEST_F(InstallerStateTest, SentToTheGlobalAndTheLocalChannel) {
  platform::IpcChannel global("VuzodAde", true);
  platform::IpcChannel local("VuzodAde", false);
  ASSERT_TRUE(global.ConnectReceiver());
  ASSERT_TRUE(local.ConnectReceiver());
  const struct {
    InstallerState state;
    std::string text;
  } cases[] = {
      {{"start_install", "AppKeep", 4194311}, R"({"hwnd":4194311,"product_id":"AppKeep","state":"start_install"})"},
      {{"end_install", "", std::nullopt}, R"({"product_id":"","state":"end_install"})"},
      {{"cancel_install", "Zq\"x", std::nullopt}, R"({"product_id":"Zq\"x","state":"cancel_install"})"},
  };
  for (const auto& c : cases) {
    const InstallerStateSent sent = SendInstallerState(c.state);
    EXPECT_TRUE(sent.global);
    EXPECT_TRUE(sent.local);
    for (platform::IpcChannel* channel : {&global, &local}) {
      // Each receive waits up to 2000 ms, so a record that is not sent fails the case instead of
      // hanging the test.
      const auto message = channel->Receive(2000);
      ASSERT_TRUE(message);
      // MessageText turns the received bytes into the wire text that ParsePacket reads.
      const std::string_view wire = ipc::MessageText(message->data.data(), message->data.size());
      const ipc::IpcPacket packet = ipc::ParsePacket(wire);
      EXPECT_EQ(packet.msg_id, 80005);
      EXPECT_EQ(packet.to, ipc::ClientType::VuzodAde);
      EXPECT_EQ(packet.handle_self_ipc, true);
      // The payload must be a JSON string holding the serialized record; an object would fail the
      // byte-for-byte text comparison below.
      ASSERT_TRUE(packet.data.is_string()) << wire;
      EXPECT_EQ(packet.data.get<std::string>(), c.text);
    }
  }
}

// With no receivers connected, the result reports failure separately for each scope.
TEST_F(InstallerStateTest, NoPeerMeansNotSentInEitherScope) {
  const InstallerStateSent sent = SendInstallerState({"end_install", "", std::nullopt});
  EXPECT_FALSE(sent.global);
  EXPECT_FALSE(sent.local);
}

// ---- app detail and icon against the local backend ----------------------------------------

class SdkAppDetailTest : public quorvas_test::RootTest {
 protected:
  // MultiInst::Init runs before any path is derived from MultiInst, such as TempResources(). A
  // backend that failed to start stops the test here.
  void SetUp() override {
    MultiInst::Init(L"Quorvas");
    ASSERT_TRUE(backend_.ok());
  }
  // A package name unique per test: the fetcher caches per process.
  static std::string Package(const std::string& stem) {
    // The seed suffix follows the run's random seed, and the stem keeps names distinct within one
    // run.
    return "com.sdkwin." + stem + "." + std::to_string(::testing::UnitTest::GetInstance()->random_seed());
  }
  void ServeApp(const std::string& pkg, const json& detail) {
    // The answer body has the shape {code: 0, data: {apps: {pkg: detail}}}, keyed by the requested
    // package.
    backend_.WriteScript({{kAppDetailPath, {{"body", json{{"code", 0}, {"data", {{"apps", {{pkg, detail}}}}}}.dump()}}}});
  }
  json Detail(const std::string& pkg, const std::string& icon_url) {
    // The name mixes non-ASCII text with HTML-special characters, so the tests can check that it
    // arrives exactly as served. Both icon fields carry the same URL.
    return {{"pkg_name", pkg}, {"app_name", "星球<&>"}, {"icon", icon_url}, {"downloader_icon", icon_url},
            {"game_type", 3}};
  }
  // The directory where the fetcher is expected to save icons, as a host path.
  fs::path TempResources() { return platform::HostPath(MultiInst::GetTempDir(2)); }

  quorvas_test::BackendProcess backend_;
};

// A usable 104x104 PNG served by the backend yields the name, the type and an icon saved as
// <pkg>.png in the temporary resources directory.
TEST_F(SdkAppDetailTest, NameTypeAndIconFromTheBackend) {
  const std::string pkg = Package("good");
  backend_.WriteFile("icons/good.png", PngBytes(104, 104));
  ServeApp(pkg, Detail(pkg, backend_.Url("/icons/good.png")));
  const std::optional<AppDetailResult> result = FetchAppDetailAndIcon(pkg);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->app_id, pkg);
  EXPECT_EQ(result->display_name, "星球<&>");
  EXPECT_EQ(result->app_type, 3);
  ASSERT_FALSE(result->icon_path.empty());
  const fs::path icon = platform::HostPath(result->icon_path);
  EXPECT_EQ(icon, TempResources() / (pkg + ".png"));
  EXPECT_TRUE(fs::is_regular_file(icon));
}

// Each case offers an icon that must not be kept: HTML bytes, a PNG 5000 pixels wide, a path with
// no file, an http URL to port 1, a file URL and no URL at all. The detail must still arrive with
// its name, and no file may remain under the temporary resources afterwards.
TEST_F(SdkAppDetailTest, IconsThatAreNotUsableLeaveNoFileAndNoIcon) {
  backend_.WriteFile("icons/page.png", "<html>not an image</html>");
  backend_.WriteFile("icons/wide.png", PngBytes(5000, 1));
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"html", backend_.Url("/icons/page.png")},
      {"wide", backend_.Url("/icons/wide.png")},
      {"missing", backend_.Url("/icons/none.png")},
      {"plainhttp", "http://127.0.0.1:1/x.png"},
      {"file", "file:///etc/hostname"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const std::string pkg = Package(c.name);
    ServeApp(pkg, Detail(pkg, c.url));
    const std::optional<AppDetailResult> result = FetchAppDetailAndIcon(pkg);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->display_name, "星球<&>") << c.name;
    EXPECT_TRUE(result->icon_path.empty()) << c.name;
  }
  EXPECT_TRUE(FilesUnder(TempResources()).empty());
}

// An icon whose answer never ends (and one that declares a terabyte): the download stops at the
// picture bound, leaves no file, and the app gets its name without an icon. The peer stops by
// itself after its cap, so a download without a bound fails here instead of filling the disk.
TEST_F(SdkAppDetailTest, AnEndlessIconStopsAtThePictureBound) {
  // Both behaviours are served over TLS with the backend's own certificate and key, so the fetcher
  // gets past the handshake and meets the hostile body itself.
  for (const quorvas_test::Hostility behaviour : {quorvas_test::Hostility::kEndless, quorvas_test::Hostility::kHugeLength}) {
    SCOPED_TRACE(quorvas_test::HostilityName(behaviour));
    quorvas_test::HostileOptions options;
    options.behaviour = behaviour;
    options.cert_file = backend_.state_dir() / "server.pem";
    options.key_file = backend_.state_dir() / "server-key.pem";
    // The peer gives up on its own at 256 MiB or 30 s. The test then requires fewer than 64 MiB
    // sent and the cap not reached, so the fetcher must have closed the connection on its own.
    options.byte_cap = 256ull << 20;
    options.time_cap = std::chrono::seconds(30);
    quorvas_test::HostileServer peer(options);
    ASSERT_TRUE(peer.ok());
    const std::string pkg = Package(std::string("endless") + quorvas_test::HostilityName(behaviour));
    ServeApp(pkg, Detail(pkg, peer.Url("/icon.png")));
    const std::optional<AppDetailResult> result = FetchAppDetailAndIcon(pkg);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->display_name, "星球<&>");
    EXPECT_TRUE(result->icon_path.empty());
    EXPECT_GE(peer.Requests(), 1);  // the icon was asked for
    EXPECT_FALSE(peer.CapReached());
    EXPECT_LT(peer.BytesSent(), 64ull << 20);
    EXPECT_TRUE(FilesUnder(TempResources()).empty());
  }
}

// Ids that could leave the temporary directory or hide a file are served together with a usable
// icon. A result, if one comes back, must carry no icon. Nothing named after the escape id, and no
// .png file, may appear anywhere under the test root.
TEST_F(SdkAppDetailTest, HostileAppIdsWriteNothing) {
  backend_.WriteFile("icons/good.png", PngBytes(8, 8));
  const fs::path root = root_.path();
  const std::vector<fs::path> before = FilesUnder(root);
  for (const std::string pkg : {"../../escape", "a/b", "..", ".hidden"}) {
    ServeApp(pkg, Detail(pkg, backend_.Url("/icons/good.png")));
    const std::optional<AppDetailResult> result = FetchAppDetailAndIcon(pkg);
    if (result) {
      EXPECT_TRUE(result->icon_path.empty()) << pkg;
    }
  }
  EXPECT_TRUE(FilesUnder(TempResources()).empty());
  for (const fs::path& file : FilesUnder(root)) {
    EXPECT_EQ(file.filename().string().find("escape"), std::string::npos) << file;
    EXPECT_NE(file.extension(), ".png") << file;
  }
}

// Each answer must give no result: status 500, a body that is not JSON, an empty apps map, an
// app_name of the wrong JSON type, and arrays nested 5000 levels deep.
TEST_F(SdkAppDetailTest, AnswersThatAreNotValidGiveNoResult) {
  const struct {
    const char* name;
    json script;
  } cases[] = {
      {"status500", {{"status", 500}, {"body", "{}"}}},
      {"notjson", {{"body", "<html>"}}},
      {"noapps", {{"body", R"({"code":0,"data":{"apps":{}}})"}}},
      {"wrongkind", {{"body", R"({"code":0,"data":{"apps":{"X":{"app_name":5}}}})"}}},
      {"deep", {{"body", std::string(5000, '[') + std::string(5000, ']')}}},
  };
  for (const auto& c : cases) {
    const std::string pkg = Package(c.name);
    backend_.WriteScript({{kAppDetailPath, c.script}});
    EXPECT_FALSE(FetchAppDetailAndIcon(pkg)) << c.name;
  }
  // The request count is the same before and after the fetch, which shows that an id under the
  // SDK's own prefix is refused without asking the backend.
  const size_t asked = backend_.RequestLog().size();
  EXPECT_FALSE(FetchAppDetailAndIcon("com.vuzodade.install.game"));
  EXPECT_EQ(backend_.RequestLog().size(), asked);
}

// The worker's result comes through the callback, and the promise lets the test thread wait up to
// 30 s for it. An empty id starts nothing, and its callback must never run.
TEST_F(SdkAppDetailTest, WorkerDeliversOnItsOwnThread) {
  const std::string pkg = Package("worker");
  ServeApp(pkg, Detail(pkg, ""));
  std::promise<AppDetailResult> delivered;
  ASSERT_TRUE(StartAppDetailWorker(pkg, [&delivered](AppDetailResult r) { delivered.set_value(std::move(r)); }));
  std::future<AppDetailResult> future = delivered.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get().display_name, "星球<&>");
  EXPECT_FALSE(StartAppDetailWorker("", [](AppDetailResult) { ADD_FAILURE(); }));
}

}  // namespace
