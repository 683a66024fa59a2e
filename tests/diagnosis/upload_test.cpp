// The diagnosis upload, its 60-second spacing, the clipboard text, the support URL and the links.
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/feedback/diagnosis.h"
#include "common/feedback/diagnosis_sources.h"
#include "common/feedback/feedback.h"
#include "common/util/product_env.h"
#include "diag_test_util.h"
#include "platform/base/clock.h"
#include "platform/files/root.h"
#include "platform/base/text.h"

namespace {
namespace fs = std::filesystem;
using diag_test::Host;
using diag_test::LogWatch;

// The lines of the code under test: without the HTTP helpers' own line for a failed request.
std::vector<std::string> OwnLines(LogWatch& watch) {
  std::vector<std::string> lines;
  for (const std::string& line : watch.Lines()) {
    // A line is dropped only when it begins with GET or POST, a target without spaces and "
    // failed: ", leaving the upload code's own messages.
    if (!std::regex_search(line, std::regex(R"(^(GET|POST) \S+ failed: )"))) lines.push_back(line);
  }
  return lines;
}
using nlohmann::json;

// The device id: it names the folder of every remote archive path and ends up in the support URL.
constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

class UploadTest : public diag_test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    diagnosis::Sources s;
    s.wait_opengl_info = [] {};
    s.device_id = [] { return std::string(kDevice); };
    s.cpu_brand = [] { return std::string("Brand X"); };
    s.os_version = [] { return std::string("10.0.22631"); };
    s.display_adapters = [this] { return adapters_; };
    // 17 << 30 bytes is 17 GiB, which shows as "|17" in the support URL's clientInfo.
    s.total_physical_memory = [] { return uint64_t{17} << 30; };
    diagnosis::SetSources(std::move(s));
    feedback::Hooks hooks;
    hooks.clipboard_writer = [this](const std::string& text) {
      clipboard_.push_back(text);
      return true;
    };
    hooks.install_facts = [this] { return facts_; };
    feedback::SetHooks(std::move(hooks));
    diag_test::WriteScript(dir_.path() / "journal.sh", "echo journal");
    // The journal command is pointed at a script that only prints "journal".
    platform::SetSetting("/event_log/journalctl", platform::ToUtf8(platform::WinPath(dir_.path() / "journal.sh")));
    opened_ = dir_.path() / "opened.txt";
    // The opener writes its argument to a temp file and then moves it into place, so a test
    // waiting for opened.txt never reads it half written.
    diag_test::WriteScript(dir_.path() / "open.sh", "printf '%s' \"$1\" > '" + opened_.string() + ".tmp' && mv '" +
                                                        opened_.string() + ".tmp' '" + opened_.string() + "'");
    platform::SetSetting("/shell/url_opener", platform::ToUtf8(platform::WinPath(dir_.path() / "open.sh")));
    // Every test runs far ahead of the previous one: the last-upload time lives for the process.
    static int round = 0;
    // round grows each time, so the total jump only increases and any stored last-upload time is
    // far more than 60 seconds old.
    clock_->Advance(std::chrono::hours(24 * ++round));
  }
  void TearDown() override {
    // The upload thread uses the sources, hooks and clock of this test until it ends.
    for (int i = 0; i < 2000 && feedback::UploadsInFlight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(feedback::UploadsInFlight(), 0);
    diagnosis::SetSources({});
    feedback::SetHooks({});
  }
  // The backend stores each upload under its state folder at the remote path.
  fs::path Uploaded(const std::string& remote) { return backend().state_dir() / "uploads" / remote; }
  // Waits for the upload thread's archive to arrive.
  bool WaitUploaded(const std::string& remote) { return diag_test::WaitForFile(Uploaded(remote), 20); }

  platform::ScopedFakeClock clock_;
  quorvas_test::TempDir dir_;
  fs::path opened_;
  std::vector<std::wstring> adapters_;
  std::vector<std::string> clipboard_;
  feedback::InstallFacts facts_;
};

TEST_F(UploadTest, UploadSendsTheArchiveToItsRemotePath) {
  const fs::path file = dir_.path() / "a.7z";
  diag_test::WriteFile(file, "archive bytes");
  LogWatch watch;
  ASSERT_TRUE(diagnosis::Upload("quorvas/diagnosis/x/y.7z", platform::WinPath(file)));
  EXPECT_EQ(diag_test::ReadFile(Uploaded("quorvas/diagnosis/x/y.7z")), "archive bytes");
  const std::vector<json> posts = Posts("/upload/callback_log", 1);
  ASSERT_EQ(posts.size(), 1u);
  // The archive goes up as the multipart part "data". The extra form fields have names ending in a
  // colon.
  EXPECT_EQ(posts[0]["form"]["file"]["filename"], "data");
  EXPECT_EQ(posts[0]["form"]["cache-control:"]["content"], "no-cache");
  EXPECT_EQ(posts[0]["form"]["content-type:"]["content"], "multipart/form-data");
  // A successful upload logs nothing.
  EXPECT_TRUE(watch.Lines().empty());
}

TEST_F(UploadTest, MissingArchiveSendsNothingAndRefusalIsLogged) {
  LogWatch watch;
  // A missing archive returns false without a request or a log line.
  EXPECT_FALSE(diagnosis::Upload("quorvas/a.7z", platform::WinPath(dir_.path() / "none.7z")));
  EXPECT_TRUE(watch.Lines().empty());

  const fs::path file = dir_.path() / "a.7z";
  diag_test::WriteFile(file, "x");
  backend().WriteFaults({{"/upload/callback_log", {{"status", 503}}}});
  LogWatch refused;
  EXPECT_FALSE(diagnosis::Upload("quorvas/a.7z", platform::WinPath(file)));
  // A refused upload logs curl's error code 0 and the HTTP code.
  EXPECT_EQ(OwnLines(refused), std::vector<std::string>{"upload diagnosis fail, error code [0], http code [503]"});
  EXPECT_EQ(Posts("/upload/callback_log", 1).size(), 1u);  // only the refused one
}

TEST_F(UploadTest, UploadsAreSpacedSixtySecondsApart) {
  diag_test::WriteFile(Host(ProductEnv::GetComponentVersionDir(1) + L"\\7za.dll"), "7z");
  // The remote path is returned at once while a thread uploads the archive, so the test waits for
  // the file to arrive.
  const std::string first = feedback::StartDiagnosisUpload();
  std::smatch m;
  // The remote path holds the date folders, the 32-hex device id and a decimal tick.
  const std::regex shape(R"(quorvas/diagnosis/(\d{4}/\d{2}/\d{2})/([0-9a-f]{32})/(\d+)\.7z)");
  ASSERT_TRUE(std::regex_match(first, m, shape)) << first;
  EXPECT_EQ(m[1].str(), feedback::FormatDatePath());
  EXPECT_EQ(m[2].str(), kDevice);
  const std::string tick = m[3];
  ASSERT_TRUE(WaitUploaded(first));
  // The local archive carries the same tick text and stays; the folder is gone.
  const fs::path local = Host(feedback::LocalArchivePath(tick));
  EXPECT_EQ(local.filename().string(), "QuorvasDiagnosis-" + tick + ".7z");
  ASSERT_TRUE(fs::exists(local));
  EXPECT_EQ(diag_test::ReadFile(local), diag_test::ReadFile(Uploaded(first)));
  EXPECT_FALSE(fs::exists(Host(ProductEnv::GetTempDir(0) + L"QuorvasDiagnosis")));

  // 59 s after the first: nothing new. 60 s after: a new upload with a new tick.
  const int64_t first_tick = std::stoll(tick);
  // Ticks are 100 ns units, 10,000 per millisecond, so 590,000,000 ticks are 59 s and 600,000,000
  // are 60 s.
  auto advance_to = [&](int64_t ticks) {
    clock_->Advance(std::chrono::milliseconds((ticks - feedback::TickCount()) / 10000));
  };
  advance_to(first_tick + 590000000);
  // Inside the 60 seconds, the call returns the last remote path and starts nothing.
  EXPECT_EQ(feedback::StartDiagnosisUpload(), first);
  advance_to(first_tick + 600000000);
  const std::string second = feedback::StartDiagnosisUpload();
  EXPECT_NE(second, first);
  ASSERT_TRUE(WaitUploaded(second));
  EXPECT_EQ(Posts("/upload/callback_log", 2).size(), 2u);

  // The wall clock stepped back an hour: the spacing still ends 60 s later; the new upload is
  // named by the wall clock's tick.
  clock_->StepWall(-std::chrono::hours(1));
  clock_->Advance(std::chrono::seconds(59));
  EXPECT_EQ(feedback::StartDiagnosisUpload(), second);
  clock_->Advance(std::chrono::seconds(1));
  const std::string third = feedback::StartDiagnosisUpload();
  EXPECT_NE(third, second);
  ASSERT_TRUE(std::regex_match(third, m, shape)) << third;
  // After the step back, the tick in the name is the current wall-clock tick, not one carried over
  // from before.
  EXPECT_EQ(m[3].str(), std::to_string(feedback::TickCount()));
  ASSERT_TRUE(WaitUploaded(third));
  EXPECT_EQ(Posts("/upload/callback_log", 3).size(), 3u);
}

TEST_F(UploadTest, ClipboardTextAndExitCodeText) {
  // The text is exit code then d0 to d3, joined by hyphens. A negative code gives a double hyphen,
  // as in "d0--2".
  EXPECT_EQ(feedback::FormatExitCodeText(), "code-0-d0-0-d1-0-d2-0-d3-0");
  facts_.exit_code = 6;
  facts_.detail_code[0] = -2;
  facts_.detail_code[3] = 12029;
  EXPECT_EQ(feedback::FormatExitCodeText(), "code-6-d0--2-d1-0-d2-0-d3-12029");
  feedback::CopyDiagnosisInfoToClipboard("quorvas/diagnosis/p.7z", feedback::FormatExitCodeText());
  ASSERT_EQ(clipboard_.size(), 1u);
  // The clipboard gets three newline-separated lines: the remote path, the channel id, and the
  // code text.
  EXPECT_EQ(clipboard_[0], "Diagnosis Path: quorvas/diagnosis/p.7z\nChannel Id: " +
                               std::to_string(static_cast<uint32_t>(ProductEnv::GetChannelId())) +
                               "\ncode-6-d0--2-d1-0-d2-0-d3-12029");
}

TEST_F(UploadTest, SupportUrlQueryInItsOrder) {
  adapters_ = {L"Zeta", L"Alpha", L"Zeta"};
  // The nickname ends in the device id's last four characters. clientInfo joins the brand, the
  // sorted and deduplicated adapters (";"), and the memory in GiB.
  EXPECT_EQ(feedback::BuildSupportUrl(kDevice, "quorvas-install", "code-0-d0-0-d1-0-d2-0-d3-0", "", "2.0.0.1"),
            std::string("https://support.halcyte.example/product/10427?nickname=隐士cdef") +
                "&avatar=\"https://static.halcyte.example/static/desktop/img/products/def-product-logo.png\"" +
                "&openid=" + kDevice + "&clientInfo=Brand X|Alpha;Zeta|17&clientVersion=2.0.0.1" +
                "&osVersion=windows|10.0.22631" +
                "&customInfo=quorvas-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0");
  adapters_.clear();
  const std::string url = feedback::BuildSupportUrl(kDevice, "s", "", "", "");
  EXPECT_NE(url.find("&clientInfo=Brand X||17&"), std::string::npos) << url;
  EXPECT_NE(url.find("|Halcyte&osVersion="), std::string::npos) << url;
  // Empty arguments show up in customInfo as "null".
  EXPECT_NE(url.find("&customInfo=s|null|null|null|null|0"), std::string::npos) << url;
}

TEST_F(UploadTest, LinksOpenWebPagesOnlyAndCopyTheReference) {
  feedback::OpenLinkWithDiagnosis("https://group.mivo.example/j?k=1", false);
  ASSERT_TRUE(diag_test::WaitForFile(opened_));
  EXPECT_EQ(diag_test::ReadFile(opened_), "https://group.mivo.example/j?k=1");
  EXPECT_TRUE(clipboard_.empty());
  // The file is removed so that the next wait only succeeds on a new write.
  fs::remove(opened_);

  feedback::OpenSupportSite(false);
  ASSERT_TRUE(diag_test::WaitForFile(opened_));
  EXPECT_EQ(diag_test::ReadFile(opened_),
            feedback::BuildSupportUrl(kDevice, "quorvas-install", "code-0-d0-0-d1-0-d2-0-d3-0", "", "1.0.0.0"));
  fs::remove(opened_);

  // A link that is no web page is never started.
  diag_test::WriteFile(Host(ProductEnv::GetComponentVersionDir(1) + L"\\7za.dll"), "7z");
  // This path is not a web page, so it is never passed to the opener; opened.txt below holds only
  // the next link.
  feedback::OpenLinkWithDiagnosis("/bin/true", false);
  feedback::OpenLinkWithDiagnosis("https://x.example/", true);
  ASSERT_TRUE(diag_test::WaitForFile(opened_));
  EXPECT_EQ(diag_test::ReadFile(opened_), "https://x.example/");
  ASSERT_EQ(clipboard_.size(), 1u);
  const std::string prefix = "Diagnosis Path: ";
  ASSERT_EQ(clipboard_[0].rfind(prefix, 0), 0u);
  // The remote path is taken from the first clipboard line, between the prefix and the first
  // newline.
  const std::string remote = clipboard_[0].substr(prefix.size(), clipboard_[0].find('\n') - prefix.size());
  EXPECT_TRUE(WaitUploaded(remote)) << remote;  // the upload thread has done its work
  // Only the second link started an upload.
  EXPECT_EQ(Posts("/upload/callback_log", 1).size(), 1u);
}

TEST_F(UploadTest, DefaultClipboardWriterRunsTheClipboardProgram) {
  feedback::SetHooks({});
  const fs::path copied = dir_.path() / "clip.txt";
  // The fake clipboard program copies its fourth argument's file to clip.txt, and only when the
  // first three arguments are "-selection clipboard -in".
  diag_test::WriteScript(dir_.path() / "xclip", "[ \"$1 $2 $3\" = \"-selection clipboard -in\" ] && cat \"$4\" > '" +
                                                   copied.string() + "'");
  platform::SetSetting("/shell/clipboard_writer", platform::ToUtf8(platform::WinPath(dir_.path() / "xclip")));
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::setenv("DISPLAY", ":97", 1);
  // With DISPLAY set, this copy reaches the clipboard program.
  feedback::CopyDiagnosisInfoToClipboard("r", "c");
  ::unsetenv("DISPLAY");
  // With no DISPLAY, this copy must not reach the program, so clip.txt still holds the first text.
  feedback::CopyDiagnosisInfoToClipboard("no display", "c");
  // DISPLAY is put back only if it was set before; otherwise it stays unset.
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(diag_test::ReadFile(copied),
            "Diagnosis Path: r\nChannel Id: " + std::to_string(static_cast<uint32_t>(ProductEnv::GetChannelId())) + "\nc");
}

}  // namespace
