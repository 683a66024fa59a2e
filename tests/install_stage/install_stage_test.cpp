// The install stage: registry values before and after the components, the 7-Zip library written
// out of the resources, and per component the extraction, the integrity check and "Setup.exe".
// Exit codes of the fake "Setup.exe" are 8-bit on Linux, so a failing setup uses 123.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "common/probe/product_registry.h"
#include "common/util/crypto_util.h"
#include "impl/archive_check.h"
#include "platform/files/sync_point.h"
#include "platform/net/teemo/teemo.h"
#include "stage_fixture.h"
#include "support/files.h"
#include "support/child_run.h"
#include "support/other_user.h"
#include "support/process_log.h"
#include "support/sevenzip_tool.h"

namespace stage_test {
namespace {

[[maybe_unused]] const bool kLogFirst = quorvas_test::StartLogBeforeTests();

using Args = std::vector<std::string>;

class InstallStageTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    engine_ = std::make_unique<StageEngine>();
    // The library is in place for the stage's extraction attempts.
    ASSERT_TRUE(engine_->ReleaseUnzipTool());
  }
  std::unique_ptr<StageEngine> engine_;
};

TEST_F(InstallStageTest, SetupReceivesExactlyTheOptions) {
  struct Case {
    int32_t auto_start;
    Args expected;
  };
  const std::vector<Case> cases = {
      {1, {"--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"}},
      {0,
       {"--install", "1", "--no-create-desktop-link", "1", "--no-create-service", "",
        "--no-create-start-menu-link", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auto_start);
    fs::remove(record_);
    config().install_config.auto_start_market = c.auto_start;
    MakeArchive("Data", SetupEntries());
    engine_->SetComponents({Listed("Data", 0)});
    ASSERT_TRUE(engine_->InstallComps());
    EXPECT_EQ(Runs(), std::vector<Args>{c.expected});
    EXPECT_EQ(config().exit_code, 0);
    EXPECT_EQ(config().current_component, "");
    EXPECT_TRUE(fs::exists(ArchiveOf("Data")));  // archives stay outside the SDK window's runs
  }
}

TEST_F(InstallStageTest, ComponentsRunInListOrderAndSdkRunsDeleteTheirArchives) {
  config().install_ui = 1;
  MakeArchive("Data", SetupEntries({{"touch", {"C:\\order\\data"}}}));
  MakeArchive("QuorvasBox", SetupEntries());
  engine_->SetComponents({Listed("Data", 0), Listed("QuorvasBox", 2)});
  ASSERT_TRUE(engine_->InstallComps());
  EXPECT_EQ(Runs().size(), 2u);
  EXPECT_TRUE(fs::exists(Host(L"C:\\order\\data")));
  EXPECT_TRUE(fs::is_regular_file(FolderOf("QuorvasBox") / "Setup.exe"));
  EXPECT_FALSE(fs::exists(ArchiveOf("Data")));
  EXPECT_FALSE(fs::exists(ArchiveOf("QuorvasBox")));
}

TEST_F(InstallStageTest, FailingSetupEndsWithExitCode3AndItsCode) {
  MakeArchive("Data", SetupEntries());
  MakeArchive("Image", SetupEntries({{"exit_code", 123}}));
  MakeArchive("Last", SetupEntries());
  engine_->SetComponents({Listed("Data", 0), Listed("Image", 3), Listed("Last", 0)});
  EXPECT_FALSE(engine_->InstallComps());
  EXPECT_EQ(config().exit_code, 3);
  EXPECT_EQ(config().detail_code_0, 123);
  EXPECT_EQ(config().current_component, "Image");
  EXPECT_EQ(Runs().size(), 2u);  // the third component never starts
}

TEST_F(InstallStageTest, MissingSetupIsAStartFailure) {
  MakeArchive("Data", {File("readme.txt", "no setup here")});
  engine_->SetComponents({Listed("Data", 0)});
  EXPECT_FALSE(engine_->InstallComps());
  EXPECT_EQ(config().exit_code, 3);
  EXPECT_EQ(config().detail_code_0, 2);  // ERROR_FILE_NOT_FOUND
}

// The archive is opened once, for its check and every extraction attempt (inotify counts the
// opens); the attempts fail alike: the failure is written once, then counted.
TEST_F(InstallStageTest, CorruptArchiveIsTriedThreeTimesThenExitCode5) {
  quorvas_test::LogWatch log;
  const fs::path archive = ArchiveOf("Data");
  fs::create_directories(archive.parent_path());
  std::ofstream(archive) << "7z? no, just garbage bytes that no archive reader accepts";
  engine_->SetComponents({Listed("Data", 0)});
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes are watched too: inotify merges identical events that follow each other.
  ASSERT_GE(::inotify_add_watch(watch, archive.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);

  EXPECT_FALSE(engine_->InstallComps());

  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t off = 0; off < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
      if (event->mask & IN_OPEN) ++opens;
      off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(config().exit_code, 5);
  EXPECT_EQ(config().detail_code_0, 13);  // ERROR_INVALID_DATA
  EXPECT_EQ(clock_->TotalSlept().count(), 0);  // one attempt right after the other
  EXPECT_TRUE(Runs().empty());
  const std::vector<std::string> failures = [&] {
    std::vector<std::string> lines;
    for (const std::string& m : log.Messages()) {
      if (m.starts_with("extract file fail, ")) lines.push_back(m);
    }
    return lines;
  }();
  ASSERT_EQ(failures.size(), 2u) << log.Text();
  EXPECT_TRUE(failures[0].starts_with("extract file fail, error code: 13, error message: ")) << failures[0];
  EXPECT_EQ(failures[1], failures[0] + " (3 times in all)");
}

// Every extraction first checks its archive against the list, whatever step left the archive
// there: one that differs is removed (a link itself, not what it leads to), nothing is extracted
// or set up, the component's folder stays as it was, and the run ends 7 with the URL and the
// local MD5 ("null" when the file was not read).
TEST_F(InstallStageTest, AnArchiveThatDiffersFromTheListIsRemovedAndNothingOfItIsInstalled) {
  quorvas_test::TempDir elsewhere;
  struct Case {
    const char* label;
    // Makes the archive and answers the component the list names.
    std::function<data::Component()> prepare;
    bool md5_read;  // error_message_1 is the file's MD5 (else "null")
  };
  const std::vector<Case> cases = {
      {"one more entry, the list's MD5",
       [&] {
         MakeArchive("Data", SetupEntries());
         const data::Component listed = Listed("Data", 0);
         std::vector<Entry> tampered = SetupEntries();
         tampered.push_back(File("extra.exe", "not in the list"));
         MakeArchive("Data", tampered);
         return listed;
       },
       true},
      {"the list's MD5 in other case, one byte changed",
       [&] {
         MakeArchive("Data", SetupEntries());
         data::Component listed = Listed("Data", 0);
         for (char& ch : listed.md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         std::fstream file(ArchiveOf("Data"), std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(-1, std::ios::end);
         file.put('\x5A');
         return listed;
       },
       true},
      {"larger than the list allows",
       [&] {
         MakeArchive("Data", SetupEntries());
         data::Component listed = Listed("Data", 0);
         listed.size -= static_cast<uint64_t>(teemo::kDeclaredSizeSlack) + 1;
         return listed;
       },
       false},
      {"a link to the right archive",
       [&] {
         MakeArchive("Data", SetupEntries());
         const data::Component listed = Listed("Data", 0);
         fs::rename(ArchiveOf("Data"), elsewhere.path() / "Data.7z");
         fs::create_symlink(elsewhere.path() / "Data.7z", ArchiveOf("Data"));
         return listed;
       },
       false},
      {"no MD5 in the list",
       [&] {
         MakeArchive("Data", SetupEntries());
         data::Component listed = Listed("Data", 0);
         listed.md5.clear();
         return listed;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config().exit_code = 0;
    config().error_message.clear();
    config().error_message_1.clear();
    fs::remove(record_);
    fs::remove_all(FolderOf("Data"));
    fs::create_directories(FolderOf("Data"));
    std::ofstream(FolderOf("Data") / "installed.txt") << "an earlier install";
    const data::Component listed = c.prepare();
    const std::string local_md5 = c.md5_read ? crypto_util::FileMd5Hex(config().download_dir + L"\\Data.7z") : "null";
    engine_->SetComponents({listed});
    EXPECT_FALSE(engine_->InstallComps());
    EXPECT_EQ(config().exit_code, 7);
    EXPECT_EQ(config().detail_code_0, 0);  // removed
    EXPECT_EQ(config().error_message, listed.url);
    EXPECT_EQ(config().error_message_1, local_md5);
    EXPECT_EQ(config().current_component, "Data");
    EXPECT_FALSE(fs::exists(fs::symlink_status(ArchiveOf("Data"))));
    EXPECT_EQ(ReadBytes(FolderOf("Data") / "installed.txt"), "an earlier install");
    EXPECT_FALSE(fs::exists(FolderOf("Data") / "Setup.exe"));
    EXPECT_TRUE(Runs().empty());
  }
  EXPECT_TRUE(fs::is_regular_file(elsewhere.path() / "Data.7z"));  // a link's target is not touched
}

// A retried extraction that succeeds leaves the run as it was: the failed attempts stay in the
// log, counted, and the exit code and its detail go back to success. The component folder lives
// on a small tmpfs of a child process that the first attempt finds full and the last one with
// room.
TEST_F(InstallStageTest, AnExtractionThatFailsTwiceThenSucceedsEndsAsASuccess) {
  quorvas_test::LogWatch log;
  MakeArchive("Data", SetupEntries());
  const fs::path components = FolderOf("Data").parent_path();
  fs::create_directories(components);
  quorvas_test::ChildLimits limits;
  limits.tmpfs_at = components;
  limits.tmpfs_bytes = FakeProgramBytes().size() + 256 * 1024;
  engine_->SetComponents({Listed("Data", 0)});
  const fs::path filler = components / "filler";
  engine_->before_attempt = [&](int attempt) {
    if (attempt == 0) {
      // Fills the disk.
      std::ofstream out(filler, std::ios::binary);
      const std::string block(64 * 1024, 'f');
      for (int i = 0; i < 1024 && out.write(block.data(), static_cast<std::streamsize>(block.size())); ++i) {
      }
    } else if (attempt == 2) {
      fs::remove(filler);
    }
  };
  const auto text = quorvas_test::RunInChild(limits, [&] {
    const bool ok = engine_->InstallComps();
    return fmt::format("{} {} {}", ok, config().exit_code, config().detail_code_0);
  });
  engine_->before_attempt = nullptr;
  if (!text) GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(*text, "true 0 0");
  EXPECT_EQ(Runs().size(), 1u);
  std::vector<std::string> failures;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("extract file fail, ")) failures.push_back(m);
  }
  ASSERT_EQ(failures.size(), 2u) << log.Text();
  EXPECT_TRUE(failures[0].starts_with("extract file fail, error code: 112, ")) << failures[0];
  EXPECT_EQ(failures[1], failures[0] + " (2 times in all)");
}

// The archive a run's download step checked is the descriptor the extraction reads: its bytes are
// hashed once per run. An install-only road (nothing kept) checks the archive itself.
TEST_F(InstallStageTest, AnArchiveTheDownloadStepCheckedIsNotHashedAgain) {
  MakeArchive("Data", SetupEntries());
  const data::Component listed = Listed("Data", 0);
  engine_->SetComponents({listed});

  // Install-only: one pass.
  uint64_t before = archive_check::HashPasses();
  ASSERT_TRUE(engine_->InstallComps());
  EXPECT_EQ(archive_check::HashPasses() - before, 1u);

  // Full run: the download step's pass is the only one.
  before = archive_check::HashPasses();
  const platform::SafePlace dir = archive_check::OpenDownloadFolder(config().download_dir, false);
  ASSERT_TRUE(dir.ok()) << dir.cause;
  platform::archive::ArchiveFile file;
  ASSERT_TRUE(archive_check::OpenAndCheckAt(dir.fd.get(), "Data.7z", ArchiveOf("Data").parent_path(), listed, file).matches);
  engine_->KeepChecked(listed, std::move(file));
  // What the name stands for afterwards is not what is extracted: the checked descriptor is.
  fs::remove(ArchiveOf("Data"));
  ASSERT_TRUE(engine_->InstallComps());
  EXPECT_EQ(archive_check::HashPasses() - before, 1u);
  EXPECT_EQ(Runs().size(), 2u);

  // Kept against another MD5 (the list changed between the stages): checked again, by name.
  MakeArchive("Data", SetupEntries());
  const data::Component relisted = Listed("Data", 0);
  data::Component old_listing = relisted;
  old_listing.md5 = "0123456789abcdef0123456789abcdef";
  platform::archive::ArchiveFile stale;
  ASSERT_FALSE(platform::archive::ArchiveFile::Open(ArchiveOf("Data"), stale).failed());
  engine_->KeepChecked(old_listing, std::move(stale));
  engine_->SetComponents({relisted});
  before = archive_check::HashPasses();
  ASSERT_TRUE(engine_->InstallComps());
  EXPECT_EQ(archive_check::HashPasses() - before, 1u);
}

// An extraction attempt that fails is not followed by another read of the same file blindly: the
// file is checked again, and one whose bytes changed since the check is rejected (exit 7) instead
// of extracted. Here the bytes change in place (same file) before the first attempt, and a
// different, valid archive with a setup of its own is put there before the second.
TEST_F(InstallStageTest, AnArchiveThatChangesAfterItsCheckIsCheckedAgainNotExtracted) {
  MakeArchive("Data", SetupEntries());
  const data::Component listed = Listed("Data", 0);
  const fs::path archive = ArchiveOf("Data");
  quorvas_test::TempDir other;
  ASSERT_EQ(platform::archive::WriteArchive(other.path() / "other.7z", SetupEntries({{"exit_code", 0}}),
                                            platform::archive::Format::k7z, "7zip:compression=store")
                .code,
            0u);
  const std::string other_bytes = ReadBytes(other.path() / "other.7z");
  const auto rewrite = [&archive](const std::string& bytes) {
    std::ofstream out(archive, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  engine_->before_attempt = [&](int attempt) {
    if (attempt == 0) rewrite(std::string(ReadBytes(archive).size(), 'x'));
    if (attempt == 1) rewrite(other_bytes);
  };
  engine_->SetComponents({listed});
  EXPECT_FALSE(engine_->InstallComps());
  engine_->before_attempt = nullptr;
  EXPECT_EQ(config().exit_code, 7);
  EXPECT_TRUE(Runs().empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
}

// Archives are read only from a download folder no other user can write, and only when they are
// plain files of this user with one name that nobody else may write. A folder of another user or
// open to others' writes (a shared sticky one too) is not used (exit 5, ERROR_ACCESS_DENIED, a
// line naming why); a file that fails is never read, it is removed (exit 7) and nothing is set up.
TEST_F(InstallStageTest, ADownloadFolderOrArchiveAnotherUserCanWriteIsNeverRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* label;
    std::function<void(const fs::path& folder, const fs::path& archive)> spoil;
    int exit_code;
    std::string line;  // part of the log line that says why
  };
  const std::vector<Case> cases = {
      {"folder owned by another user", [](const fs::path& f, const fs::path&) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       5, "owned by uid 65534"},
      {"folder writable by all", [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms(0777)); }, 5,
       "writable by others"},
      {"shared sticky folder", [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms(01777)); }, 5,
       "writable by others (a shared sticky folder)"},
      {"archive of another user", [](const fs::path&, const fs::path& a) { ASSERT_EQ(::chown(a.c_str(), 65534, 65534), 0); },
       7, "owned by uid 65534"},
      {"archive writable by all", [](const fs::path&, const fs::path& a) { fs::permissions(a, fs::perms(0666)); }, 7,
       "writable by others"},
      {"archive with a second name",
       [](const fs::path& f, const fs::path& a) { fs::create_hard_link(a, f / "second-name"); }, 7, "has 2 names"},
      {"a FIFO at the archive's name",
       [](const fs::path&, const fs::path& a) {
         fs::remove(a);
         ASSERT_EQ(::mkfifo(a.c_str(), 0600), 0);
       },
       7, "not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    quorvas_test::LogWatch log;
    config().exit_code = 0;
    config().detail_code_0 = 0;
    fs::remove(record_);
    MakeArchive("Data", SetupEntries());
    fs::remove(ArchiveOf("Data").parent_path() / "second-name");
    const data::Component listed = Listed("Data", 0);
    const fs::path archive = ArchiveOf("Data");
    fs::permissions(archive.parent_path(), fs::perms(0755));
    ASSERT_EQ(::chown(archive.parent_path().c_str(), 0, 0), 0);
    c.spoil(archive.parent_path(), archive);
    // What another user can do there, they may do after the check as well.
    engine_->SetComponents({listed});
    EXPECT_FALSE(engine_->InstallComps());
    EXPECT_EQ(config().exit_code, c.exit_code);
    if (c.exit_code == 5) {
      EXPECT_EQ(config().detail_code_0, 5);  // ERROR_ACCESS_DENIED
      EXPECT_TRUE(fs::is_regular_file(archive));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));  // removed, never read
      EXPECT_EQ(config().error_message_1, "null");
    }
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_TRUE(Runs().empty());
    fs::permissions(archive.parent_path(), fs::perms(0755));
    ASSERT_EQ(::chown(archive.parent_path().c_str(), 0, 0), 0);
  }
}

TEST_F(InstallStageTest, UnsafeEntryFailsExtractionAndNothingLandsOutside) {
  for (const char* bad : {"../../escaped.exe", "/tmp/quorvas-stage-escaped.exe"}) {
    SCOPED_TRACE(bad);
    config().exit_code = 0;
    std::vector<Entry> entries = SetupEntries();
    entries.push_back(File(bad, "bad"));
    MakeArchive("Data", entries);
    engine_->SetComponents({Listed("Data", 0)});
    EXPECT_FALSE(engine_->InstallComps());
    EXPECT_EQ(config().exit_code, 5);
    EXPECT_EQ(config().detail_code_0, 161);
    EXPECT_FALSE(fs::exists(Host(L"C:\\QuorvasData\\escaped.exe")));
    EXPECT_FALSE(fs::exists(Host(L"C:\\escaped.exe")));
    EXPECT_FALSE(fs::exists("/tmp/quorvas-stage-escaped.exe"));
    EXPECT_TRUE(Runs().empty());
  }
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The component folder, the folder above it and what the archive holds get the same modes under
// every umask: folders 0755, programs 0755, other files 0644; an archive that marks a folder or a
// file writable by all leaves none the group or others may write.
TEST_F(InstallStageTest, TheExtractedFoldersAndFilesGetTheirModesWhateverTheUmask) {
  Entry open_folder;
  open_folder.name = "bin";
  open_folder.kind = Entry::Kind::kDirectory;
  open_folder.mode = 0777;
  std::vector<Entry> entries = SetupEntries();
  entries.push_back(open_folder);
  entries.push_back(File("bin/tool", "#!/bin/sh\n", 0777));
  entries.push_back(File("data/deep/readme.txt", "text", 0666));
  MakeArchive("Data", entries);
  const fs::path components = FolderOf("Data").parent_path();
  for (const mode_t mask : {mode_t{000}, mode_t{002}, mode_t{077}}) {
    SCOPED_TRACE(fmt::format("umask {:03o}", mask));
    config().exit_code.ResetForTesting();
    fs::remove(record_);
    fs::remove_all(components);
    engine_->SetComponents({Listed("Data", 0)});
    {
      quorvas_test::ScopedUmask scoped(mask);
      ASSERT_TRUE(engine_->InstallComps());
    }
    EXPECT_EQ(Runs().size(), 1u);
    const fs::path folder = FolderOf("Data");
    for (const fs::path& made : {components, folder, folder / "bin", folder / "data", folder / "data/deep"}) {
      EXPECT_EQ(ModeOf(made), 0755u) << made;
    }
    EXPECT_EQ(ModeOf(folder / "Setup.exe"), 0755u);
    EXPECT_EQ(ModeOf(folder / "bin/tool"), 0755u);
    EXPECT_EQ(ModeOf(folder / "data/deep/readme.txt"), 0644u);
    EXPECT_EQ(ModeOf(folder / "Setup.exe.fake.json"), 0644u);
  }
}

// A setup is started only from a folder, and as a file, that the installing user alone can
// write, on a way that holds no link and no folder another user may write: whatever stands
// there after the extraction, another user never gets a program of theirs run by the installer.
// The setup fails with ERROR_ACCESS_DENIED (exit code 3) and one line names the place and why.
TEST_F(InstallStageTest, ASetupAnotherUserCouldReplaceIsNeverStarted) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* label;
    bool needs_root;
    std::function<void(const fs::path& folder)> spoil;
    std::string where;  // the place the line names, below the component folder ("" the folder, ".." above)
    std::string why;
  };
  const std::vector<Case> cases = {
      {"folder writable by all", false, [](const fs::path& f) { fs::permissions(f, fs::perms(0777)); }, "",
       "writable by others"},
      {"folder writable by its group", false, [](const fs::path& f) { fs::permissions(f, fs::perms(0775)); }, "",
       "writable by others"},
      {"shared sticky folder", false, [](const fs::path& f) { fs::permissions(f, fs::perms(01777)); }, "",
       "writable by others (a shared sticky folder)"},
      {"folder above writable by all", false,
       [](const fs::path& f) { fs::permissions(f.parent_path(), fs::perms(0777)); }, "..", "writable by others"},
      {"folder of another user", true, [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }, "",
       "owned by uid 65534"},
      {"a link at the folder's name", false,
       [](const fs::path& f) {
         fs::remove_all(f.string() + ".real");
         fs::rename(f, f.string() + ".real");
         fs::create_directory_symlink(f.string() + ".real", f);
       },
       "", "a link"},
      {"setup writable by its group", false,
       [](const fs::path& f) { fs::permissions(f / "Setup.exe", fs::perms(0775)); }, "Setup.exe", "writable by others"},
      {"setup of another user", true,
       [](const fs::path& f) { ASSERT_EQ(::chown((f / "Setup.exe").c_str(), 65534, 65534), 0); }, "Setup.exe",
       "owned by uid 65534"},
      {"setup with a second name", false,
       [](const fs::path& f) { fs::create_hard_link(f / "Setup.exe", f / "second-name"); }, "Setup.exe",
       "has 2 names (a hard link)"},
      {"a link at the setup's name", false,
       [](const fs::path& f) {
         fs::rename(f / "Setup.exe", f / "Real.exe");
         fs::create_symlink(f / "Real.exe", f / "Setup.exe");
       },
       "Setup.exe", "a link"},
  };
  MakeArchive("Data", SetupEntries());
  const data::Component listed = Listed("Data", 0);
  const fs::path folder = FolderOf("Data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !root) continue;
    config().exit_code.ResetForTesting();
    config().detail_code_0 = 0;
    fs::remove(record_);
    engine_->before_setup_check = [&c](const std::wstring& at) { c.spoil(platform::HostPath(at)); };
    engine_->SetComponents({listed});
    quorvas_test::LogWatch log;
    EXPECT_FALSE(engine_->InstallComps());
    EXPECT_EQ(config().exit_code, 3);
    EXPECT_EQ(config().detail_code_0, 5);  // ERROR_ACCESS_DENIED
    EXPECT_TRUE(Runs().empty()) << "a setup ran";
    const fs::path where = c.where == ".." ? folder.parent_path() : c.where.empty() ? folder : folder / c.where;
    EXPECT_EQ(log.Count(fmt::format("the setup is not started: {}: {} (it must be writable by the installing user "
                                    "alone)",
                                    where.string(), c.why)),
              1)
        << log.Text();
    EXPECT_EQ(log.Count("execute setup fail, code: 5"), 1) << log.Text();
    fs::permissions(folder.parent_path(), fs::perms(0755));
  }
  // The same folder as the extraction leaves it: the setup starts.
  engine_->before_setup_check = nullptr;
  config().exit_code.ResetForTesting();
  engine_->SetComponents({listed});
  EXPECT_TRUE(engine_->InstallComps());
  EXPECT_EQ(Runs().size(), 1u);
}

// An archive packed on Windows carries no Unix modes; its "Setup.exe" still starts.
TEST_F(InstallStageTest, SetupFromAWindowsArchiveStarts) {
  if (!quorvas_test::Have7zz()) GTEST_SKIP() << "7zz is not installed";
  quorvas_test::TempDir src;
  for (const Entry& e : SetupEntries()) {
    std::ofstream(src.path() / e.name, std::ios::binary) << e.data;
    ::chmod((src.path() / e.name).c_str(), 0644);
  }
  const fs::path archive = ArchiveOf("Data");
  fs::create_directories(archive.parent_path());
  ASSERT_EQ(quorvas_test::Run7zz(src.path(), {L"a", L"-mhc=off", L"-bd", archive.wstring(), L"Setup.exe",
                                              L"Setup.exe.fake.json"}),
            0u);
  ASSERT_TRUE(quorvas_test::KeepOnlyWindowsAttributes(archive));
  engine_->SetComponents({Listed("Data", 0)});
  EXPECT_TRUE(engine_->InstallComps());
  EXPECT_EQ(config().exit_code, 0);
  EXPECT_EQ(Runs().size(), 1u);
}

// A disk that fills during extraction ends the stage with 5 and ERROR_DISK_FULL, never with a
// truncated component whose "Setup.exe" runs. The component folder lives on a small tmpfs of a
// child process; small files pass the free-space check and fill it while they are written.
TEST_F(InstallStageTest, FullDiskEndsWithExitCode5AndDiskFull) {
  std::vector<Entry> entries = SetupEntries();
  for (int i = 0; i < 300; ++i) entries.push_back(File("data/f" + std::to_string(i), std::string(100, 'x')));
  MakeArchive("Data", entries);
  const fs::path components = FolderOf("Data").parent_path();
  fs::create_directories(components);
  quorvas_test::ChildLimits limits;
  limits.tmpfs_at = components;
  limits.tmpfs_bytes = FakeProgramBytes().size() + 256 * 1024;
  engine_->SetComponents({Listed("Data", 0)});
  const auto text = quorvas_test::RunInChild(limits, [&] {
    const bool ok = engine_->InstallComps();
    return fmt::format("{} {} {}", ok, config().exit_code.load(), config().detail_code_0);
  });
  if (!text) GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(*text, "false 5 112");
  EXPECT_TRUE(Runs().empty());
}

TEST_F(InstallStageTest, EachAttemptStartsFromAnEmptyFolder) {
  fs::create_directories(FolderOf("Data"));
  std::ofstream(FolderOf("Data") / "stale.txt") << "old";
  MakeArchive("Data", SetupEntries());
  engine_->SetComponents({Listed("Data", 0)});
  ASSERT_TRUE(engine_->InstallComps());
  EXPECT_FALSE(fs::exists(FolderOf("Data") / "stale.txt"));
}

TEST_F(InstallStageTest, MissingLibraryFailsEveryAttempt) {
  fs::remove(Host(engine_->unzip_tool_path()));
  MakeArchive("Data", SetupEntries());
  engine_->SetComponents({Listed("Data", 0)});
  EXPECT_FALSE(engine_->InstallComps());
  EXPECT_EQ(config().exit_code, 5);
  EXPECT_EQ(config().detail_code_0, 126);
}

TEST_F(InstallStageTest, ApplicationNeedsItsThreeFiles) {
  const std::vector<Entry> complete = {File("QuorvasLauncher.exe", "l"), File("Uninstall.exe", "u"),
                                       File("resources/icon/apk.ico", "i")};
  {
    SCOPED_TRACE("complete");
    std::vector<Entry> entries = SetupEntries();
    entries.insert(entries.end(), complete.begin(), complete.end());
    MakeArchive("Application", entries);
    engine_->SetComponents({Listed("Application", 1)});
    EXPECT_TRUE(engine_->InstallComps());
    EXPECT_EQ(clock_->TotalSlept().count(), 0);  // files already there: no wait
  }
  {
    SCOPED_TRACE("no Uninstall.exe");
    fs::remove(record_);
    std::vector<Entry> entries = SetupEntries();
    entries.push_back(complete[0]);
    entries.push_back(complete[2]);
    MakeArchive("Application", entries);
    engine_->SetComponents({Listed("Application", 1)});
    const auto slept_before = clock_->TotalSlept();
    EXPECT_FALSE(engine_->InstallComps());
    EXPECT_EQ(config().exit_code, 9);
    EXPECT_EQ(config().error_message, "Uninstall.exe");
    EXPECT_EQ(config().current_component, "Application");
    EXPECT_EQ((clock_->TotalSlept() - slept_before).count(), 5000);
    EXPECT_TRUE(Runs().empty());  // Setup.exe never runs
  }
}

TEST_F(InstallStageTest, OtherTypesSkipTheIntegrityCheck) {
  EXPECT_TRUE(engine_->CheckIntegrity(Component("QuorvasBox", 2), L"C:\\nothing\\here"));
  EXPECT_TRUE(engine_->WaitForFileLanded({}));
  EXPECT_EQ(clock_->TotalSlept().count(), 0);
}

TEST_F(InstallStageTest, WaitForFileLandedNamesTheFirstMissingFile) {
  std::ofstream(Host(L"C:\\present.txt")) << "x";
  EXPECT_FALSE(engine_->WaitForFileLanded({L"C:\\present.txt", L"C:\\dir/missing-a.txt", L"C:\\missing-b.txt"}));
  EXPECT_EQ(config().exit_code, 9);
  EXPECT_EQ(config().error_message, "missing-a.txt");
  EXPECT_EQ(clock_->Sleeps(), std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(1000)));
}

TEST_F(InstallStageTest, UnzipToolIsWrittenOutOrFailsWithCode8) {
  const fs::path tool = Host(engine_->unzip_tool_path());
  EXPECT_EQ(tool.filename(), "7za.dll");
  EXPECT_GT(fs::file_size(tool), 0u);

  // A folder where the file should go: the write fails.
  fs::remove(tool);
  fs::create_directories(tool);
  EXPECT_FALSE(engine_->ReleaseUnzipTool());
  EXPECT_EQ(config().exit_code, 8);
  EXPECT_EQ(config().detail_code_0, 5);  // ERROR_ACCESS_DENIED
  EXPECT_EQ(config().error_message, platform::ToUtf8(engine_->unzip_tool_path()));
}

TEST_F(InstallStageTest, BadComponentNameIsAnInvalidList) {
  engine_->SetComponents({Component("../Data", 0)});
  EXPECT_FALSE(engine_->InstallComps());
  EXPECT_EQ(config().exit_code, 6);
}

// ---- registry values ----

TEST_F(InstallStageTest, PreRegistryWritesFoldersAndBrandCode) {
  ASSERT_TRUE(engine_->SetPreRegistry());
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"InstallPath"), config().install_dir);
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"QuorvasData"), config().data_dir);
  EXPECT_EQ(Qword(HKEY_CURRENT_USER, key + L"\\Quorvas", L"BrandCode"), 0u);

  platform::reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, key);
  EXPECT_FALSE(engine_->SetPreRegistry());
  platform::reg::ClearDeniedKeysForTesting();
  EXPECT_EQ(config().exit_code, 4);
}

TEST_F(InstallStageTest, PreRegistryStopsAtTheFirstFailedWrite) {
  HiveWrites writes;
  writes.FailValue("installpath");
  EXPECT_FALSE(engine_->SetPreRegistry());
  EXPECT_EQ(config().exit_code, 4);
  EXPECT_EQ(writes.Count("quorvasdata"), 0);
  EXPECT_FALSE(Qword(HKEY_CURRENT_USER, L"SOFTWARE\\Halcyte\\Quorvas\\Quorvas", L"BrandCode"));
}

TEST_F(InstallStageTest, PostRegistryClientTypeRules) {
  struct Case {
    const char* label;
    int32_t configured;
    std::optional<int32_t> stored;
    std::vector<int32_t> types;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"-1 with box and image", -1, std::nullopt, {1, 2, 3}, 0},
      {"-1 without image", -1, std::nullopt, {1, 2}, 1},
      {"-1 overrides a stored value", -1, 4, {2, 3}, 0},
      {"configured, nothing stored", 4, std::nullopt, {1}, 4},
      {"configured, a value stored", 4, 2, {1}, 2},
  };
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    win_util::RegDeleteTree(HKEY_LOCAL_MACHINE, key);
    win_util::RegDeleteTree(HKEY_CURRENT_USER, key);
    if (c.stored) MultiInst::SetClientType(*c.stored);
    config().install_config.client_type = c.configured;
    std::vector<data::Component> list;
    for (int32_t t : c.types) list.push_back(Component("c" + std::to_string(t), t));
    engine_->SetComponents(list);
    ASSERT_TRUE(engine_->SetPostRegistry());
    EXPECT_EQ(MultiInst::GetClientType(), c.expected);
    EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, key, L"ClientType"), static_cast<uint64_t>(c.expected));
    EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"ExperimentId"), L"exp-7");
    // The product's Version is the done mark: not one of these records.
    EXPECT_FALSE(String(HKEY_LOCAL_MACHINE, key, L"Version"));
    EXPECT_FALSE(String(HKEY_CURRENT_USER, key, L"Version"));
  }
}

TEST_F(InstallStageTest, TheDoneMarkFailingIsExitCode4AfterThreeTries) {
  platform::reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halcyte\\Quorvas");
  const auto before = clock_->TotalSlept();
  const bool ok = engine_->RecordInstalled();
  platform::reg::ClearDeniedKeysForTesting();
  EXPECT_FALSE(ok);
  EXPECT_EQ(config().exit_code, 4);
  // Three tries, each followed by 500 ms, the last one included.
  EXPECT_GE((clock_->TotalSlept() - before).count(), 1500);
}

// The user's Version is a record the mark stands for: refused, it ends the run with 4 before the
// sync point, and the machine's Version is not written.
TEST_F(InstallStageTest, TheUsersVersionRefusedIsExitCode4BeforeTheSyncPointAndNoMark) {
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  const uint64_t syncs = platform::SyncPointsPassed();
  platform::reg::SetDeniedKeyForTesting(HKEY_CURRENT_USER, key);
  const bool ok = engine_->RecordInstalled();
  platform::reg::ClearDeniedKeysForTesting();
  EXPECT_FALSE(ok);
  EXPECT_EQ(config().exit_code, 4);
  EXPECT_EQ(platform::SyncPointsPassed(), syncs);
  EXPECT_FALSE(String(HKEY_LOCAL_MACHINE, key, L"Version"));
}

// The done mark: the user's Version, then the sync point (the files and hives on disk), and the
// machine's Version last; a machine write that fails leaves no mark, whatever the user's says.
TEST_F(InstallStageTest, TheDoneMarkIsTheMachineVersionWrittenLastAfterTheSyncPoint) {
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas";
  const uint64_t syncs = platform::SyncPointsPassed();
  ASSERT_TRUE(engine_->RecordInstalled());
  EXPECT_EQ(platform::SyncPointsPassed(), syncs + 1);
  EXPECT_EQ(String(HKEY_CURRENT_USER, key, L"Version"), L"5.1.2.3");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"Version"), L"5.1.2.3");

  // An install removes the mark before anything else it writes.
  ASSERT_TRUE(engine_->SetPreRegistry());
  EXPECT_FALSE(String(HKEY_LOCAL_MACHINE, key, L"Version"));
  EXPECT_FALSE(String(HKEY_CURRENT_USER, key, L"Version"));

  {
    HiveWrites writes;
    writes.FailValue("version");
    EXPECT_FALSE(engine_->RecordInstalled());
  }
  EXPECT_EQ(config().exit_code, 4);
  EXPECT_EQ(String(HKEY_CURRENT_USER, key, L"Version"), L"5.1.2.3");
  EXPECT_FALSE(String(HKEY_LOCAL_MACHINE, key, L"Version"));
}

// Every record an install writes after its components reports its failure: the run ends with 4
// (and, its done mark not written, the next run writes the records again).
TEST_F(InstallStageTest, ARecordThatCannotBeWrittenIsExitCode4) {
  struct Case {
    const char* refused;  // the value (lower case) the machine's hive refuses, or a user key denied
    bool user_key;
    std::function<bool(StageEngine&)> write;
  };
  const std::vector<Case> cases = {
      {"clienttype", false, [](StageEngine& e) { return e.SetPostRegistry(); }},
      {"experimentid", false, [](StageEngine& e) { return e.SetPostRegistry(); }},
      {"displayicon", false, [](StageEngine& e) { return e.WriteUninstallEntryForVersion(); }},
      {"uninstallstring", false, [](StageEngine& e) { return e.WriteUninstallEntryForVersion(); }},
      {"Software\\Classes\\Quorvas", true, [](StageEngine& e) { return e.WriteUninstallEntryForVersion(); }},
      {"quorvasautostartswitch", false, [](StageEngine& e) { return e.SetAutoStartSwitch(); }},
      {"appstoreautostartswitch", false, [](StageEngine& e) { return e.SetAutoStartSwitch(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    config().exit_code = 0;
    config().install_config.client_type = -1;
    engine_->SetComponents({Component("Application", 1)});
    bool ok = true;
    if (c.user_key) {
      platform::reg::SetDeniedKeyForTesting(HKEY_CURRENT_USER, platform::FromUtf8(c.refused));
      ok = c.write(*engine_);
      platform::reg::ClearDeniedKeysForTesting();
    } else {
      HiveWrites writes;
      writes.FailValue(c.refused);
      ok = c.write(*engine_);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(config().exit_code, 4);
    // Written again when nothing refuses it.
    config().exit_code = 0;
    EXPECT_TRUE(c.write(*engine_));
    EXPECT_EQ(config().exit_code, 0);
  }
}

TEST_F(InstallStageTest, AutoStartSwitchWritesBothValues) {
  const std::wstring key = L"SOFTWARE\\Halcyte\\Quorvas\\Settings\\QuorvasStore";
  for (int32_t configured : {1, 0, 7}) {
    SCOPED_TRACE(configured);
    config().install_config.auto_start_market = configured;
    engine_->SetAutoStartSwitch();
    const uint64_t flag = configured != 0 ? 1 : 0;
    EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, key, L"QuorvasAutoStartSwitch"), flag);
    EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, key, L"AppStoreAutoStartSwitch"), flag);
  }
  SetAppStoreAutoStartSwitch(-1);
  EXPECT_EQ(Qword(HKEY_LOCAL_MACHINE, key, L"AppStoreAutoStartSwitch"), 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(InstallStageTest, UninstallEntryAndUrlSchemeForTheVersion) {
  engine_->WriteUninstallEntryForVersion();
  const std::wstring app = L"C:\\Program Files\\Halcyte\\Quorvas\\Application";
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas";
  std::vector<platform::reg::Value> values;
  ASSERT_EQ(platform::reg::EnumValues(HKEY_LOCAL_MACHINE, key, &values), 0u);
  std::vector<std::wstring> names;
  for (const auto& v : values) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"DisplayIcon", L"DisplayName", L"DisplayVersion", L"Publisher",
                                              L"UninstallString"}));
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"DisplayIcon"), app + L"\\Uninstall.exe");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"DisplayName"), L"vu栈果仓");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"DisplayVersion"), L"5.1.2.3");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"Publisher"), L"vaza(vo)duru");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"UninstallString"),
            L"\"" + app + L"\\Uninstall.exe\" --oem-uninstall=0");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"Quorvas", L""), L"Quorvas class");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"Quorvas\\shell\\open\\command", L""),
            L"\"" + app + L"\\QuorvasLauncher.exe\" \"%1\"");
}

TEST_F(InstallStageTest, EveryUninstallValueIsAttempted) {
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quorvas";
  {
    HiveWrites writes;
    writes.FailValue("displayname");
    EXPECT_FALSE(WriteUninstallEntry(L"Quorvas", L"cmd", L"icon", L"name", L"1.0", L"pub"));
  }
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"DisplayIcon"), L"icon");
  EXPECT_FALSE(String(HKEY_LOCAL_MACHINE, key, L"DisplayName"));
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"DisplayVersion"), L"1.0");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"Publisher"), L"pub");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"UninstallString"), L"cmd");

  // A key that cannot be created: all five are still tried, and the result is false.
  platform::reg::SetDeniedKeyForTesting(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Other");
  EXPECT_FALSE(WriteUninstallEntry(L"Other", L"cmd", L"icon", L"name", L"1.0", L"pub"));
  platform::reg::ClearDeniedKeysForTesting();
  EXPECT_TRUE(WriteUninstallEntry(L"Other", L"cmd", L"icon", L"name", L"1.0", L"pub"));
}

}  // namespace
}  // namespace stage_test

namespace stage_test {
namespace {

// A setup lock another user can open stands for nothing: one left open to others (0644, as older
// runs made them) that nobody holds a shared lock on, and one that user owns, are replaced (not
// waited for), the install goes on at once, and the lock file of the ended setup is removed.
TEST_F(InstallStageTest, ASetupLockAnotherUserCanHoldIsReplacedAndNeverWaitedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  MakeArchive("Data", SetupEntries());
  engine_->SetComponents({Listed("Data", 0)});
  const fs::path lock = FolderOf("Data").string() + ".setup-lock";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // the other user reaches the data folder
  struct Case {
    const char* label;
    mode_t mode;
    uid_t owner;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"open to others, held by nobody", 0644, 0, "mode 0644 lets others open it"},
      {"nobody's own", 0600, quorvas_test::kNobody, "owned by uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config().exit_code.ResetForTesting();
    fs::create_directories(lock.parent_path());
    fs::remove(lock);
    std::ofstream(lock) << "1\n";  // the pid of a setup that ended long ago
    ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(lock.c_str(), c.owner, c.owner), 0);
    quorvas_test::HostileOptions options;
    quorvas_test::Hostile hostile(lock.parent_path(), options);
    ASSERT_TRUE(hostile.ready());
    ASSERT_GE(hostile.locked(), 1);
    quorvas_test::LogWatch log;
    const auto slept = clock_->TotalSlept();

    EXPECT_TRUE(engine_->InstallComps()) << log.Text();
    EXPECT_EQ(config().exit_code, 0);
    EXPECT_EQ((clock_->TotalSlept() - slept).count(), 0) << "waited for a lock nobody trusted holds";
    EXPECT_EQ(log.CountPrefix("a setup of an earlier run"), 0) << log.Text();
    EXPECT_EQ(log.Count(fmt::format("setup lock {}.setup-lock was not ours ({}): made anew",
                                    platform::ToUtf8(config().data_dir + L"\\Component\\Data"), c.why)),
              1)
        << log.Text();
    // The setup ended: its lock file is not left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  }
}

// The lock files the run makes are its user's alone, and a lock another installer of the same
// user holds (taken, its setup not yet started) is waited for with a line that names it.
TEST_F(InstallStageTest, ASetupLockIsPrivateAndAnotherInstallersHoldIsNamed) {
  MakeArchive("Data", SetupEntries());
  engine_->SetComponents({Listed("Data", 0)});
  const fs::path folder = FolderOf("Data");
  std::string cause;
  std::unique_ptr<platform::InheritedLock> other =
      platform::InheritedLock::Open(folder.parent_path(), "Data.setup-lock", &cause);
  ASSERT_TRUE(other) << cause;
  ASSERT_TRUE(other->Take(std::chrono::milliseconds(0)));
  ASSERT_EQ(other->SetHolder(4242, platform::LockHolder::kTaker), 0);
  struct stat st {};
  ASSERT_EQ(::stat((folder.string() + ".setup-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  quorvas_test::LogWatch log;
  EXPECT_FALSE(engine_->InstallComps());
  EXPECT_EQ(config().exit_code, kExitEarlierSetupRunning);
  const std::string shown = platform::ToUtf8(config().data_dir + L"\\Component\\Data");
  EXPECT_EQ(log.Count("another installer (pid 4242) still runs from " + shown + ", waiting at most 600 s for its end"),
            1)
      << log.Text();
  EXPECT_EQ(log.CountPrefix("a setup of an earlier run"), 0);
  EXPECT_TRUE(Runs().empty());
}

// The 7-Zip library goes into a folder of the run's own below the temporary folder, never through
// a link another user placed where the library used to be written.
TEST_F(InstallStageTest, TheLibraryIsWrittenIntoAFolderOfTheRunsOwnNeverThroughALink) {
  const fs::path tool = Host(engine_->unzip_tool_path());
  EXPECT_EQ(tool.filename(), "7za.dll");
  EXPECT_TRUE(tool.parent_path().filename().string().starts_with("run-")) << tool;
  EXPECT_EQ(tool.parent_path().parent_path(), Host(MultiInst::FindTempDir(2)));
  struct stat st {};
  ASSERT_EQ(::lstat(tool.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link at the old shared name, to a file the run must never write: it stays as it was.
  const fs::path victim = fake_dir_.path() / "victim";
  std::ofstream(victim) << "keep";
  const fs::path shared = Host(MultiInst::FindTempDir(2)) / "7za.dll";
  fs::remove(shared);
  fs::create_symlink(victim, shared);
  EXPECT_TRUE(engine_->ReleaseUnzipTool());
  EXPECT_EQ(ReadBytes(victim), "keep");
  EXPECT_GT(fs::file_size(Host(engine_->unzip_tool_path())), 0u);

  // The temporary folder mapped to a sticky folder open to all (as /tmp is), where another user
  // made the product's folders first, with a link where the library would go: nothing below that
  // user's folders is used, the library goes to the user's own temporary folder.
  if (::geteuid() != 0) return;
  const fs::path shared_temp = fake_dir_.path() / "shared-tmp";
  fs::create_directories(shared_temp);
  ASSERT_EQ(::chmod(shared_temp.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(fake_dir_.path().c_str(), 0755), 0);
  const fs::path root_only = fake_dir_.path() / "root-only";
  std::ofstream(root_only) << "root's";
  ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
  ASSERT_TRUE(quorvas_test::AsNobody([&] {
    std::error_code ec;
    const fs::path resources = shared_temp / "Halcyte" / "Quorvas" / "install-resources";
    fs::create_directories(resources, ec);
    fs::create_symlink(root_only, resources / "7za.dll", ec);
    return !ec;
  }));
  platform::SetSetting("/special_folders/temp", shared_temp.string());
  const bool released = engine_->ReleaseUnzipTool();
  const fs::path written = Host(engine_->unzip_tool_path());
  platform::SetSetting("/special_folders/temp", nullptr);
  EXPECT_TRUE(released);
  EXPECT_EQ(ReadBytes(root_only), "root's");
  EXPECT_EQ(written.string().find(shared_temp.string()), std::string::npos) << written;
}

}  // namespace
}  // namespace stage_test
