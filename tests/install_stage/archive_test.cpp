// Archives: extraction into a folder, the refusal of every entry that would reach outside it, and
// packing files.
#include <sys/stat.h>

#include <set>

#include "stage_fixture.h"

namespace stage_test {
namespace {

using platform::archive::Extract;
using platform::archive::Format;
using platform::archive::WriteArchive;

// Dir builds a directory entry with mode 0755. Symlink and Hardlink keep their target in
// link_target, and Hardlink leaves mode at whatever Entry sets by default.
Entry Dir(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.kind = Entry::Kind::kDirectory;
  e.mode = 0755;
  return e;
}
Entry Symlink(std::string name, std::string target) {
  Entry e;
  e.name = std::move(name);
  e.kind = Entry::Kind::kSymlink;
  e.link_target = std::move(target);
  e.mode = 0777;
  return e;
}
Entry Hardlink(std::string name, std::string target) {
  Entry e;
  e.name = std::move(name);
  e.kind = Entry::Kind::kHardlink;
  e.link_target = std::move(target);
  return e;
}

// Returns every path under dir relative to dir, so a lookup of "escaped.txt" matches only a direct
// child of dir. recursive_directory_iterator does not follow directory symlinks by default, so a
// link loop left in the folder cannot make it recurse forever.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

// Members initialise in declaration order, so base_ exists before archive_ and out_ are built from
// base_.path().
class ArchiveTest : public quorvas_test::RootTest {
 protected:
  // base/ holds the archive and the extraction folder, and nothing else may appear in it.
  quorvas_test::TempDir base_;
  fs::path archive_ = base_.path() / "a.bin";
  fs::path out_ = base_.path() / "out";
};

TEST_F(ArchiveTest, SevenZipRoundTripKeepsNamesContentsAndModes) {
  // The entries cover a non-ASCII name, binary content containing a NUL, an empty file, and a "./"
  // prefix that extraction is expected to drop, as the read of dot/x.txt shows.
  const std::vector<Entry> entries = {Dir("bin"), File("bin/tool", "#!/bin/sh\nexit 0\n", 0755),
                                      File("资源/图标.ico", std::string("\0\x01\xff", 3)),
                                      File("empty.txt", ""), File("./dot/x.txt", "x")};
  // The first pass uses default options and the second uses store compression, so both the
  // compressed and the uncompressed paths are checked.
  for (const char* options : {"", "7zip:compression=store"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(WriteArchive(archive_, entries, Format::k7z, options).code, 0u);
    auto r = Extract(archive_, out_);
    ASSERT_EQ(r.code, 0u) << r.message;
    EXPECT_EQ(ReadBytes(out_ / "bin/tool"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ReadBytes(out_ / "资源/图标.ico"), std::string("\0\x01\xff", 3));
    EXPECT_TRUE(fs::is_regular_file(out_ / "empty.txt"));
    EXPECT_EQ(ReadBytes(out_ / "dot/x.txt"), "x");
    struct stat st {};
    ASSERT_EQ(::stat((out_ / "bin/tool").c_str(), &st), 0);
    // Only the owner's execute bit is checked, as evidence that the 0755 mode of bin/tool survived
    // the round trip.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // out_ is removed so the second pass extracts into an empty folder.
    fs::remove_all(out_);
  }
}

TEST_F(ArchiveTest, WindowsPathFormsMapIntoTheMachine) {
  // HostPath maps the Windows form to a host path, so the archive is written where ExtractArchive,
  // which takes Windows paths, will look for it.
  const fs::path host_archive = platform::HostPath(L"C:\\dl\\c.7z");
  ASSERT_EQ(WriteArchive(host_archive, {File("a\\b.txt", "ab")}).code, 0u);
  auto r = platform::archive::ExtractArchive(L"C:\\dl\\c.7z", L"C:\\out\\c");
  ASSERT_EQ(r.code, 0u) << r.message;
  // A backslash separates like a slash.
  EXPECT_EQ(ReadBytes(platform::HostPath(L"C:\\out\\c\\a\\b.txt")), "ab");
}

TEST_F(ArchiveTest, PackFilesMakesA7zThatExtracts) {
  quorvas_test::TempDir src;
  std::ofstream(src.path() / "one.log") << "first";
  std::ofstream(src.path() / "two.log") << std::string(100000, 'z');
  // Each pair maps a source file to the name stored in the archive, so one.log comes back out
  // under logs/.
  ASSERT_EQ(platform::archive::PackFiles(archive_, {{src.path() / "one.log", "logs/one.log"},
                                                    {src.path() / "two.log", "two.log"}})
                .code,
            0u);
  ASSERT_EQ(Extract(archive_, out_).code, 0u);
  EXPECT_EQ(ReadBytes(out_ / "logs/one.log"), "first");
  EXPECT_EQ(ReadBytes(out_ / "two.log"), std::string(100000, 'z'));

  // A source that cannot be read fails the whole pack and leaves no archive behind.
  fs::path other = base_.path() / "b.7z";
  // The first source is readable and the second does not exist. The pack must still fail as a
  // whole.
  auto bad = platform::archive::PackFiles(other, {{src.path() / "one.log", "one"}, {src.path() / "nope", "x"}});
  EXPECT_EQ(bad.code, 2u);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(ArchiveTest, UnreadableArchivesFailWithWin32Codes) {
  // A missing archive gives 2, which is distinct from the 13 given for a file that exists but is
  // not an archive.
  EXPECT_EQ(Extract(base_.path() / "missing.7z", out_).code, 2u);
  std::ofstream(archive_) << "this is no archive at all, just text";
  EXPECT_EQ(Extract(archive_, out_).code, 13u);  // ERROR_INVALID_DATA
  std::ofstream(archive_, std::ios::trunc).close();
  EXPECT_EQ(Extract(archive_, out_).code, 13u);  // an empty file is no archive either
  // A 7z archive cut in half.
  ASSERT_EQ(WriteArchive(archive_, {File("big.bin", std::string(200000, 'q'))}).code, 0u);
  const std::string bytes = ReadBytes(archive_);
  // Keeps only the first half of the archive bytes. Any nonzero code passes.
  std::ofstream(archive_, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2);
  EXPECT_NE(Extract(archive_, out_).code, 0u);
}

// One refusal scenario: a label for SCOPED_TRACE, the format to write, and the entries in the
// order they are packed.
struct HostileCase {
  const char* label;
  Format format;
  std::vector<Entry> entries;
};

TEST_F(ArchiveTest, EntriesReachingOutsideAreRefusedAndNothingLandsOutside) {
  const fs::path outside = base_.path() / "escaped.txt";
  // The cases cover both formats: names with "..", backslashes, absolute and drive paths, and
  // symlink and hard-link targets that leave out_ either by their own text or only once earlier
  // links are resolved.
  const std::vector<HostileCase> cases = {
      {"dot-dot", Format::k7z, {File("ok.txt", "ok"), File("../escaped.txt", "bad")}},
      {"nested dot-dot", Format::k7z, {File("a/../../escaped.txt", "bad")}},
      {"backslash dot-dot", Format::k7z, {File("..\\escaped.txt", "bad")}},
      {"absolute", Format::k7z, {File(outside.string(), "bad")}},
      {"drive", Format::k7z, {File("C:/escaped.txt", "bad")}},
      {"tar dot-dot", Format::kTar, {File("../escaped.txt", "bad")}},
      {"tar absolute", Format::kTar, {File(outside.string(), "bad")}},
      {"symlink up", Format::kTar, {Symlink("link", "..")}},
      {"symlink absolute", Format::kTar, {Symlink("link", base_.path().string())}},
      {"write through symlink", Format::kTar,
       {Symlink("d/link", "../.."), File("d/link/escaped.txt", "bad")}},
      {"7z symlink up", Format::k7z, {Symlink("sub/link", "../../escaped.txt")}},
      // Each link text stays inside, but the chain leaves the folder.
      {"symlink chain", Format::kTar,
       {Symlink("d", "."), Symlink("s", "d/../escaped.txt")}},
      {"hard link out", Format::kTar, {Hardlink("h", "../escaped.txt")}},
      // Written through a link: "s" stays inside by its text, but leads to the parent.
      {"hard link through a link", Format::kTar,
       {Symlink("d", "."), Symlink("s", "d/.."), Hardlink("h", "s/a.bin")}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The archive and the output are cleared before each case, so leftovers from an earlier case
    // can neither hide nor cause a failure.
    fs::remove_all(out_);
    fs::remove(archive_);
    ASSERT_EQ(WriteArchive(archive_, c.entries, c.format).code, 0u);
    auto r = Extract(archive_, out_);
    EXPECT_EQ(r.code, 161u) << r.message;  // ERROR_BAD_PATHNAME
    EXPECT_EQ(Listing(base_.path()).count("escaped.txt"), 0u);
    std::set<std::string> top;
    for (auto& e : fs::directory_iterator(base_.path())) top.insert(e.path().filename().string());
    // The top level must hold exactly a.bin and out. Any stray file written beside them fails the
    // case, not only one named escaped.txt.
    EXPECT_EQ(top, (std::set<std::string>{"a.bin", "out"}));
    // No link that survived the refusal points out of the folder.
    for (auto& e : fs::recursive_directory_iterator(out_)) {
      if (e.is_symlink()) {
        // weakly_canonical resolves the link chain as far as it exists. The rfind(…, 0) == 0 test
        // then checks that the result starts with the canonical out_ path. For example, a link
        // resolving to base/escaped.txt does not start with base/out and fails.
        const fs::path real = fs::weakly_canonical(e.path());
        EXPECT_EQ(real.string().rfind(fs::canonical(out_).string(), 0), 0u) << e.path();
      }
    }
  }
}

TEST_F(ArchiveTest, LinksInsideTheFolderAreKept) {
  // Every link here resolves inside out_. alias.so is relative to lib/, top goes up and back into
  // lib, and hard.so names lib/real.so from the archive root.
  ASSERT_EQ(WriteArchive(archive_,
                         {File("lib/real.so", "so"), Symlink("lib/alias.so", "real.so"),
                          Symlink("top", "lib/../lib/real.so"), Hardlink("lib/hard.so", "lib/real.so")},
                         Format::kTar)
                .code,
            0u);
  auto r = Extract(archive_, out_);
  ASSERT_EQ(r.code, 0u) << r.message;
  // Reading through each link checks both that the link was created and that it reaches the real
  // content.
  EXPECT_EQ(ReadBytes(out_ / "lib/alias.so"), "so");
  EXPECT_EQ(ReadBytes(out_ / "top"), "so");
  EXPECT_EQ(ReadBytes(out_ / "lib/hard.so"), "so");
}

TEST_F(ArchiveTest, TheLibraryLoadsOnlyWhenItsFileIsThere) {
  // The call gives 126 while nothing exists at the path and again when the path is a folder. A
  // regular file holding just "lib" is enough to succeed, so only the presence of a file is
  // tested.
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 126u);
  fs::create_directories(platform::HostPath(L"C:\\tmp\\7za.dll"));
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 126u);  // a folder
  // The folder is removed so that ofstream can create a file at the same path.
  fs::remove(platform::HostPath(L"C:\\tmp\\7za.dll"));
  std::ofstream(platform::HostPath(L"C:\\tmp\\7za.dll")) << "lib";
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 0u);
}

}  // namespace
}  // namespace stage_test
