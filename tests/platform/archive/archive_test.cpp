// Archives: extraction of 7z archives through the 7-Zip codec library into a folder, the refusal
// of every entry that would reach outside it, write failures and the size checks, every method
// and filter that 7-Zip writes, and packing files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/archive/archive.h"
#include "platform/files/root.h"
#include "platform/base/text.h"
#include "support/child_run.h"
#include "support/files.h"
#include "support/sevenzip_tool.h"
#include "support/test_root.h"

namespace {

namespace fs = std::filesystem;
using platform::archive::Entry;
using platform::archive::Extract;
using platform::archive::Format;
using platform::archive::WriteArchive;

// Builds a regular-file entry. The default mode 0644 has no execute bits, so a test that needs a
// runnable file passes 0755 itself.
Entry File(std::string name, std::string data, uint32_t mode = 0644) {
  Entry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}
// Builds a directory entry with mode 0755 and no data.
Entry Dir(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.kind = Entry::Kind::kDirectory;
  e.mode = 0755;
  return e;
}
// Builds a symlink entry whose link_target is kept exactly as given. This lets the cases hand it
// "..", absolute paths or chains for the extractor to judge.
Entry Symlink(std::string name, std::string target) {
  Entry e;
  e.name = std::move(name);
  e.kind = Entry::Kind::kSymlink;
  e.link_target = std::move(target);
  e.mode = 0777;
  return e;
}
// Builds a FIFO entry with no mode set. The hostile cases use it to check that a special file is
// refused, not created.
Entry Fifo(std::string name) {
  Entry e;
  e.name = std::move(name);
  e.kind = Entry::Kind::kFifo;
  return e;
}

std::string ReadBytes(const fs::path& path) { return quorvas_test::ReadFile(path); }
// Creates missing parent folders first, so a nested name like "sub/text.txt" is written in one
// call. trunc replaces earlier content, which is how a.bin is rewritten cut or damaged.
void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// lstat reports a link itself, not its target. The 07777 mask drops the file-type bits, so the
// result compares directly with values like 0755.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using quorvas_test::Have7zz;
using quorvas_test::Run7zz;

// Each test gets its own TempDir, so archive_ and out_ are fresh paths under a folder that only
// this test writes.
class ArchiveTest : public quorvas_test::RootTest {
 protected:
  // base/ holds the archive and the extraction folder, and nothing else may appear in it.
  quorvas_test::TempDir base_;
  // Only the content identifies the archive. a.bin carries no ".7z" ending, yet 7z archives
  // written here extract.
  fs::path archive_ = base_.path() / "a.bin";
  fs::path out_ = base_.path() / "out";

  // A fresh archive of `entries` extracted into a fresh out_.
  auto WriteAndExtract(const std::vector<Entry>& entries) {
    // Clearing both stops an earlier case's archive or output from showing up in this one. The
    // callers then check that out_ is empty.
    fs::remove_all(out_);
    fs::remove(archive_);
    // EXPECT is used rather than ASSERT because ASSERT can only appear in a function that returns
    // void; a failed write still goes on to Extract, and that result shows the failure.
    EXPECT_EQ(WriteArchive(archive_, entries).code, 0u);
    return Extract(archive_, out_);
  }
};

TEST_F(ArchiveTest, SevenZipRoundTripKeepsNamesContentsAndModes) {
  // "./" is what bsdtar writes for the folder itself.
  const std::vector<Entry> entries = {Dir("./"), Dir("bin"), File("bin/tool", "#!/bin/sh\nexit 0\n", 0755),
                                      File("资源/图标.ico", std::string("\0\x01\xff", 3)),
                                      File("empty.txt", ""), File("./dot/x.txt", "x")};
  // The empty option string uses WriteArchive's default. The other two force store and deflate, so
  // the same entries pass through different coders.
  for (const char* options : {"", "7zip:compression=store", "7zip:compression=deflate"}) {
    SCOPED_TRACE(options);
    ASSERT_EQ(WriteArchive(archive_, entries, Format::k7z, options).code, 0u);
    auto r = Extract(archive_, out_);
    ASSERT_EQ(r.code, 0u) << r.message;
    EXPECT_EQ(ReadBytes(out_ / "bin/tool"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(ReadBytes(out_ / "资源/图标.ico"), std::string("\0\x01\xff", 3));
    EXPECT_TRUE(fs::is_regular_file(out_ / "empty.txt"));
    // The leading "./" of "./dot/x.txt" is dropped, so the file lands directly under out_.
    EXPECT_EQ(ReadBytes(out_ / "dot/x.txt"), "x");
    // Only the execute bits are compared. The round trip must leave bin/tool runnable by owner,
    // group and others.
    EXPECT_EQ(ModeOf(out_ / "bin/tool") & 0111, 0111u);
    // out_ is emptied before the next option string, so each pass proves its own files.
    fs::remove_all(out_);
  }
}

TEST_F(ArchiveTest, WindowsPathFormsMapIntoTheMachine) {
  // The archive is placed through its host path and then read back by its Windows name.
  const fs::path host_archive = platform::HostPath(L"C:\\dl\\c.7z");
  ASSERT_EQ(WriteArchive(host_archive, {File("a\\b.txt", "ab")}).code, 0u);
  // ExtractArchive takes both paths in Windows form, where Extract takes host paths.
  auto r = platform::archive::ExtractArchive(L"C:\\dl\\c.7z", L"C:\\out\\c");
  ASSERT_EQ(r.code, 0u) << r.message;
  // A backslash separates like a slash.
  EXPECT_EQ(ReadBytes(platform::HostPath(L"C:\\out\\c\\a\\b.txt")), "ab");
}

// Windows runs any ".exe"; here a program extracted from a Windows archive must start too.
TEST_F(ArchiveTest, EntriesWithoutUnixModeGetProgramAndFileModes) {
  if (!Have7zz()) GTEST_SKIP() << "7zz is not installed";
  quorvas_test::TempDir src;
  WriteBytes(src.path() / "Setup.exe", "MZ program");
  WriteBytes(src.path() / "TOOL.EXE", "MZ tool");
  WriteBytes(src.path() / "readme.txt", "text");
  ::chmod((src.path() / "Setup.exe").c_str(), 0644);
  // -mhc=off leaves the 7z header uncompressed, and -bd turns off the progress indicator.
  ASSERT_EQ(Run7zz(src.path(), {L"a", L"-mhc=off", L"-bd", archive_.wstring() + L".7z", L"Setup.exe",
                                L"TOOL.EXE", L"readme.txt"}),
            0u);
  // 7zz writes to a name ending in ".7z", and the result is then moved to archive_ for the rest of
  // the test.
  fs::rename(archive_.string() + ".7z", archive_);
  // The stored Unix modes are stripped, so the extractor must choose modes itself. Setup.exe was
  // set to 0644 beforehand, so its 0755 below can only come from its name.
  ASSERT_TRUE(quorvas_test::KeepOnlyWindowsAttributes(archive_));
  auto r = Extract(archive_, out_);
  ASSERT_EQ(r.code, 0u) << r.message;
  EXPECT_EQ(ReadBytes(out_ / "Setup.exe"), "MZ program");
  // A name ending in ".exe", in any letter case (TOOL.EXE too), gets 0755. Any other name gets
  // 0644.
  EXPECT_EQ(ModeOf(out_ / "Setup.exe") & 0777, 0755u);
  EXPECT_EQ(ModeOf(out_ / "TOOL.EXE") & 0777, 0755u);
  EXPECT_EQ(ModeOf(out_ / "readme.txt") & 0777, 0644u);
}

// Every method and filter that 7-Zip writes into a 7z archive extracts.
TEST_F(ArchiveTest, EveryMethodAndFilterOf7ZipExtracts) {
  if (!Have7zz()) GTEST_SKIP() << "7zz is not installed";
  quorvas_test::TempDir src;
  // substr caps the sample at 256 KiB, however large the running binary is.
  std::string program = ReadBytes("/proc/self/exe").substr(0, 256 * 1024);  // machine code for the filters
  std::string text;
  // Numbers from i*7919 are joined by spaces, with a newline after each index that is a multiple
  // of 13. For example, i=0 gives "0\n" and i=1 gives "7919 ". The result compresses but is not
  // one repeated byte.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919) + (i % 13 ? " " : "\n");
  WriteBytes(src.path() / "prog.exe", program);
  WriteBytes(src.path() / "sub/text.txt", text);
  WriteBytes(src.path() / "sub/empty.dat", "");
  // Each row is one 7zz run. -m0 and -m1 set the first and second coder of the chain, and -mf=off
  // turns off the automatic executable filter so the plain method is tested alone. -mx sets the
  // level and -ms=on makes the archive solid.
  const std::vector<std::vector<std::wstring>> methods = {
      {L"-m0=LZMA", L"-mf=off"},      {L"-m0=LZMA2", L"-mf=off"},   {L"-m0=PPMd", L"-mf=off"},
      {L"-m0=BZip2", L"-mf=off"},     {L"-m0=Deflate", L"-mf=off"}, {L"-m0=Deflate64", L"-mf=off"},
      {L"-m0=Copy", L"-mf=off"},      {L"-m0=BCJ", L"-m1=LZMA2"},   {L"-mf=BCJ2"},
      {L"-m0=ARM64", L"-m1=LZMA2"},   {L"-m0=RISCV", L"-m1=LZMA2"}, {L"-m0=ARM", L"-m1=LZMA2"},
      {L"-m0=ARMT", L"-m1=LZMA2"},    {L"-m0=PPC", L"-m1=LZMA2"},   {L"-m0=SPARC", L"-m1=LZMA2"},
      {L"-m0=IA64", L"-m1=LZMA2"},    {L"-m0=Delta:4", L"-m1=LZMA2"}, {L"-m0=BCJ", L"-m1=PPMd"},
      {L"-mx=1"},                     {L"-mx=9", L"-ms=on"},
  };
  for (const auto& method : methods) {
    std::wstring label;
    // The switches are joined into a label so that a failing row names its method in the trace.
    for (const auto& m : method) label += m + L" ";
    SCOPED_TRACE(platform::ToUtf8(label));
    fs::remove(archive_);
    fs::remove_all(out_);
    // -t7z forces the 7z format, since the archive's name a.bin does not imply it.
    std::vector<std::wstring> args = {L"a", L"-bd", L"-t7z"};
    args.insert(args.end(), method.begin(), method.end());
    // Passing the whole sub folder brings in both the text file and the empty file.
    args.insert(args.end(), {archive_.wstring(), L"prog.exe", L"sub"});
    ASSERT_EQ(Run7zz(src.path(), args), 0u);
    auto r = Extract(archive_, out_);
    ASSERT_EQ(r.code, 0u) << r.message;
    // Whole contents are compared, not sizes, so a filter that decodes to wrong bytes is caught.
    EXPECT_EQ(ReadBytes(out_ / "prog.exe"), program);
    EXPECT_EQ(ReadBytes(out_ / "sub/text.txt"), text);
    EXPECT_TRUE(fs::is_regular_file(out_ / "sub/empty.dat"));
  }
}

// 7-Zip stores names as UTF-16: a character outside the Basic Multilingual Plane is a surrogate
// pair, which must become that one character, so names that differ only there stay apart.
TEST_F(ArchiveTest, NamesOutsideTheBasicPlaneKeepEveryCharacter) {
  if (!Have7zz()) GTEST_SKIP() << "7zz is not installed";
  // The two folder names differ only in their last supplementary character, and so do the first
  // two emoji names. The family name joins several code points with zero-width joiners, and the
  // last name uses a code point in the final plane.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"扩展𠀀𠀁/罕见字𠮷.txt", "rare"},
      {"扩展𠀀𠀂/罕见字𠮷.txt", "rare, next folder"},
      {"emoji/😀.txt", "grin"},
      {"emoji/😁.txt", "beam"},
      {"emoji/👩‍👩‍👧.txt", "family"},
      {"last-plane-\U0010FFFD.txt", "last"},
  };
  quorvas_test::TempDir src;
  std::vector<std::wstring> args = {L"a", L"-bd", L"-t7z", archive_.wstring()};
  for (const auto& [name, data] : files) {
    WriteBytes(src.path() / name, data);
    args.push_back(platform::FromUtf8(name));
  }
  ASSERT_EQ(Run7zz(src.path(), args), 0u);
  auto r = Extract(archive_, out_);
  ASSERT_EQ(r.code, 0u) << r.message;
  std::set<std::string> made;
  // Every regular file under out_ is collected by its relative name.
  for (auto& e : fs::recursive_directory_iterator(out_)) {
    if (e.is_regular_file()) made.insert(fs::relative(e.path(), out_).string());
  }
  std::set<std::string> expected;
  for (const auto& [name, data] : files) {
    expected.insert(name);
    EXPECT_EQ(ReadBytes(out_ / name), data) << name;
  }
  // Comparing whole sets catches a merged or extra name as well as a missing one. Reading only the
  // expected files would miss the first two.
  EXPECT_EQ(made, expected);
}

// A surrogate that is not half of a pair names no character: such an entry is refused before
// anything is written.
TEST_F(ArchiveTest, NamesWithALoneSurrogateAreRefused) {
  if (!Have7zz()) GTEST_SKIP() << "7zz is not installed";
  struct Case {
    const char* label;
    std::u16string units;  // in place of "ꙮꙮ" in the name "a/ꙮꙮ.txt"
  };
  // Each case is two units long, the same length as the placeholder it replaces.
  const std::vector<Case> cases = {
      {"high surrogate alone", {0xD842, u'x'}},
      {"low surrogate alone", {u'x', 0xDFB7}},
      {"low before high", {0xDFB7, 0xD842}},
      {"two highs", {0xD842, 0xD842}},
  };
  quorvas_test::TempDir src;
  WriteBytes(src.path() / "ok.txt", "ok");
  // 7zz is given an ordinary name here; the surrogate units are patched into the archive's stored
  // name afterwards.
  WriteBytes(src.path() / "a/ꙮꙮ.txt", "bad");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(archive_);
    fs::remove_all(out_);
    // ok.txt is packed alongside, so the empty out_ below shows the archive was refused before
    // even its harmless entry was written.
    ASSERT_EQ(Run7zz(src.path(), {L"a", L"-bd", L"-t7z", L"-mhc=off", archive_.wstring(), L"ok.txt", L"a"}), 0u);
    ASSERT_TRUE(quorvas_test::ReplaceInNames(archive_, u"ꙮꙮ", c.units));
    auto r = Extract(archive_, out_);
    EXPECT_EQ(r.code, 161u) << r.message;  // ERROR_BAD_PATHNAME
    EXPECT_NE(r.message.find("unsafe entry name"), std::string::npos) << r.message;
    EXPECT_TRUE(fs::is_empty(out_)) << "written before the check";
  }
}

TEST_F(ArchiveTest, PackFilesMakesA7zThatExtracts) {
  quorvas_test::TempDir src;
  std::ofstream(src.path() / "one.log") << "first";
  std::ofstream(src.path() / "two.log") << std::string(100000, 'z');
  // Each pair maps a source file to its name inside the archive, so "logs/one.log" makes a folder
  // when extracted.
  ASSERT_EQ(platform::archive::PackFiles(archive_, {{src.path() / "one.log", "logs/one.log"},
                                                    {src.path() / "two.log", "two.log"}})
                .code,
            0u);
  ASSERT_EQ(Extract(archive_, out_).code, 0u);
  EXPECT_EQ(ReadBytes(out_ / "logs/one.log"), "first");
  EXPECT_EQ(ReadBytes(out_ / "two.log"), std::string(100000, 'z'));

  // A source that cannot be read fails the whole pack and leaves no archive behind.
  fs::path other = base_.path() / "b.7z";
  // The readable first source does not save the pack; the missing second one fails it.
  auto bad = platform::archive::PackFiles(other, {{src.path() / "one.log", "one"}, {src.path() / "nope", "x"}});
  EXPECT_EQ(bad.code, 2u);
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(ArchiveTest, UnreadableArchivesFailWithWin32Codes) {
  // A missing archive and an existing file that is not an archive fail with different codes.
  EXPECT_EQ(Extract(base_.path() / "missing.7z", out_).code, 2u);
  std::ofstream(archive_) << "this is no archive at all, just text";
  EXPECT_EQ(Extract(archive_, out_).code, 13u);  // ERROR_INVALID_DATA
  // trunc leaves a zero-byte file.
  std::ofstream(archive_, std::ios::trunc).close();
  EXPECT_EQ(Extract(archive_, out_).code, 13u);  // an empty file is no archive either
  // Only 7z is read: a tar archive is no component archive.
  ASSERT_EQ(WriteArchive(archive_, {File("a.txt", "a")}, Format::kTar).code, 0u);
  EXPECT_EQ(Extract(archive_, out_).code, 13u);
  // A 7z archive cut in half, and one with a damaged byte in its packed data.
  std::string noise;
  // A multiply-and-shift varies the bytes, so compression cannot reduce big.bin to a few bytes and
  // a cut or flipped byte falls in packed data.
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>((i * 2654435761u) >> 13));
  ASSERT_EQ(WriteArchive(archive_, {File("big.bin", noise)}).code, 0u);
  const std::string bytes = ReadBytes(archive_);
  // Only the first half of the archive is kept. Here any nonzero code is accepted, not one
  // specific code.
  WriteBytes(archive_, bytes.substr(0, bytes.size() / 2));
  EXPECT_NE(Extract(archive_, out_).code, 0u);
  std::string damaged = bytes;
  // Byte 100 lies past the 32-byte start header of a 7z file. XOR with 0x55 flips four bits, so
  // the byte always changes.
  damaged[100] = static_cast<char>(damaged[100] ^ 0x55);
  WriteBytes(archive_, damaged);
  // out_ may still hold what the attempt on the cut archive wrote.
  fs::remove_all(out_);
  const auto r = Extract(archive_, out_);
  EXPECT_EQ(r.code, 13u) << r.message;
}

// A label for SCOPED_TRACE plus the entries written together into one archive.
struct HostileCase {
  const char* label;
  std::vector<Entry> entries;
};

TEST_F(ArchiveTest, EntriesReachingOutsideAreRefusedBeforeAnythingIsWritten) {
  const fs::path outside = base_.path() / "escaped.txt";
  // Every case puts a harmless ok.txt first, so an empty out_ proves the whole archive was checked
  // before anything was written.
  const std::vector<HostileCase> cases = {
      {"dot-dot", {File("ok.txt", "ok"), File("../escaped.txt", "bad")}},
      {"nested dot-dot", {File("ok.txt", "ok"), File("a/../../escaped.txt", "bad")}},
      {"backslash dot-dot", {File("ok.txt", "ok"), File("..\\escaped.txt", "bad")}},
      {"absolute", {File("ok.txt", "ok"), File(outside.string(), "bad")}},
      {"drive", {File("ok.txt", "ok"), File("C:/escaped.txt", "bad")}},
      {"only dots as a file", {File("ok.txt", "ok"), File("./", "bad")}},
      {"fifo", {File("ok.txt", "ok"), Fifo("pipe")}},
      {"write through a link", {File("ok.txt", "ok"), Symlink("d/link", "../.."), File("d/link/escaped.txt", "bad")}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = WriteAndExtract(c.entries);
    EXPECT_EQ(r.code, 161u) << r.message;  // ERROR_BAD_PATHNAME
    EXPECT_TRUE(fs::is_empty(out_)) << "written before the check";
    std::set<std::string> top;
    // Only the archive and out may sit in base_. escaped.txt, or any other stray name, fails the
    // case.
    for (auto& e : fs::directory_iterator(base_.path())) top.insert(e.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"a.bin", "out"}));
  }
}

TEST_F(ArchiveTest, LinksLeavingTheFolderAreNeverMade) {
  // These archives hold only links. Any symlink left anywhere under out_ fails, even when the code
  // returned is right.
  const std::vector<HostileCase> cases = {
      {"symlink up", {Symlink("link", "..")}},
      {"symlink absolute", {Symlink("link", base_.path().string())}},
      {"symlink up from a folder", {Symlink("sub/link", "../../escaped.txt")}},
      // Each link text stays inside, but the chain leaves the folder.
      {"symlink chain", {Symlink("d", "."), Symlink("s", "d/../escaped.txt")}},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = WriteAndExtract(c.entries);
    EXPECT_EQ(r.code, 161u) << r.message;
    for (auto& e : fs::recursive_directory_iterator(out_)) EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

TEST_F(ArchiveTest, LinksInsideTheFolderAreKept) {
  // "real.so" is resolved from the link's own folder lib. "lib/../lib/real.so" goes out and back
  // in without leaving out_, so both links must be kept.
  ASSERT_EQ(WriteArchive(archive_, {File("lib/real.so", "so"), Symlink("lib/alias.so", "real.so"),
                                    Symlink("top", "lib/../lib/real.so")})
                .code,
            0u);
  auto r = Extract(archive_, out_);
  ASSERT_EQ(r.code, 0u) << r.message;
  EXPECT_TRUE(fs::is_symlink(out_ / "lib/alias.so"));
  // Reading through the link proves that its target resolves to the real file.
  EXPECT_EQ(ReadBytes(out_ / "lib/alias.so"), "so");
  EXPECT_EQ(ReadBytes(out_ / "top"), "so");
}

// A write that the file system refuses is a failure, never a short file reported as success.
TEST_F(ArchiveTest, RefusedWritesFailTheExtraction) {
  std::string noise;
  for (int i = 0; i < 300000; ++i) noise.push_back(static_cast<char>((i * 2654435761u) >> 11));
  // small.txt fits under the child's limit. The 300000 bytes of big.bin do not.
  ASSERT_EQ(WriteArchive(archive_, {File("small.txt", "fits"), File("big.bin", noise)}).code, 0u);
  quorvas_test::ChildLimits limits;
  // The child may write no file larger than 64 KiB.
  limits.file_size = 64 * 1024;
  // RunInChild returns the lambda's string from the child, so the result is checked as text.
  const auto text = quorvas_test::RunInChild(limits, [&] {
    const auto r = Extract(archive_, out_);
    return std::to_string(r.code) + " " + r.message;
  });
  ASSERT_TRUE(text.has_value());
  // rfind with position 0 returns 0 only when the text starts with "0 ", that is, on success,
  // which must not happen here.
  EXPECT_NE(text->rfind("0 ", 0), 0u) << *text;
  EXPECT_NE(text->find("big.bin"), std::string::npos) << *text;
  // The message must name the entry and carry the system's text for the failed write.
  EXPECT_NE(text->find("File too large"), std::string::npos) << *text;
}

// On a full disk: many small files pass the size check (each takes a whole page of the tmpfs)
// and the disk fills while they are written.
TEST_F(ArchiveTest, FullDiskIsDiskFullWithItsCause) {
  std::vector<Entry> entries;
  // The files hold only 20000 bytes of data, which passes the size check. At 4 KiB a page, though,
  // the 200 files need 800 KiB against a 256 KiB tmpfs.
  for (int i = 0; i < 200; ++i) entries.push_back(File("f" + std::to_string(i), std::string(100, 'x')));
  ASSERT_EQ(WriteArchive(archive_, entries).code, 0u);
  fs::create_directories(out_);
  quorvas_test::ChildLimits limits;
  // The child gets a tmpfs of this size at out_. When none can be made, RunInChild returns nothing
  // and the test skips.
  limits.tmpfs_at = out_;
  limits.tmpfs_bytes = 256 * 1024;
  const auto text = quorvas_test::RunInChild(limits, [&] {
    const auto r = Extract(archive_, out_);
    return std::to_string(r.code) + " " + r.message;
  });
  if (!text) GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(text->rfind("112 ", 0), 0u) << *text;  // ERROR_DISK_FULL
  EXPECT_NE(text->find("No space left"), std::string::npos) << *text;
}

// The declared unpacked size is compared with the free space before anything is written.
TEST_F(ArchiveTest, ArchiveLargerThanTheFreeSpaceIsRefusedFirst) {
  // Four MiB of zeros packs into a small archive but declares 4194304 unpacked bytes, four times
  // the 1048576-byte tmpfs.
  ASSERT_EQ(WriteArchive(archive_, {File("zeros.bin", std::string(4 << 20, '\0'))}).code, 0u);
  fs::create_directories(out_);
  quorvas_test::ChildLimits limits;
  limits.tmpfs_at = out_;
  limits.tmpfs_bytes = 1 << 20;
  const auto text = quorvas_test::RunInChild(limits, [&] {
    const auto r = Extract(archive_, out_);
    // Emptiness is checked inside the child, where the limited tmpfs at out_ is in place.
    return std::to_string(r.code) + " " + r.message + (fs::is_empty(out_) ? " [empty]" : " [written]");
  });
  if (!text) GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(text->rfind("112 ", 0), 0u) << *text;
  // Lowercase, unlike the system text checked in the full-disk test.
  EXPECT_NE(text->find("no space left"), std::string::npos) << *text;
  EXPECT_NE(text->find("[empty]"), std::string::npos) << *text;
}

TEST_F(ArchiveTest, TheLibraryLoadsOnlyWhenItsFileIsThere) {
  // Nothing exists at this path yet.
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 126u);
  fs::create_directories(platform::HostPath(L"C:\\tmp\\7za.dll"));
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 126u);  // a folder
  fs::remove(platform::HostPath(L"C:\\tmp\\7za.dll"));
  // Any regular file is enough, whatever it holds; the contents "lib" do not matter.
  std::ofstream(platform::HostPath(L"C:\\tmp\\7za.dll")) << "lib";
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 0u);
}

// The codec library is loaded only from a place no other user can change.
TEST_F(ArchiveTest, CodecLibraryFromAnUntrustedPlaceIsNotLoaded) {
  // The Windows-side file exists, so each refusal below comes from the codec library setting.
  WriteBytes(platform::HostPath(L"C:\\tmp\\7za.dll"), "lib");
  quorvas_test::TempDir dir;
  const fs::path copy = dir.path() / "7z.so";
  // The real codec library is copied, so only the permissions of the copy and its folder differ.
  fs::copy_file(platform::archive::kDefaultCodecLibrary, copy);
  ::chmod(dir.path().c_str(), 0777);
  // With the folder writable by everyone, both loading and Extract are refused.
  platform::SetSetting("/archive/codec_library", copy.string());
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 126u);
  ASSERT_EQ(WriteArchive(archive_, {File("a.txt", "a")}).code, 0u);
  EXPECT_EQ(Extract(archive_, out_).code, 126u);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(copy.c_str(), 0666);
  // The folder is now 0755, but the file itself is writable by group and others, so loading is
  // still refused.
  EXPECT_EQ(platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll").code, 126u);
  ::chmod(copy.c_str(), 0644);
  // A 0644 file in a 0755 folder loads.
  const auto loaded = platform::archive::LoadLibraryFile(L"C:\\tmp\\7za.dll");
  EXPECT_EQ(loaded.code, 0u) << loaded.message;
}

}  // namespace
