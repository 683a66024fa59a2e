// Extraction of a 7z archive made with `7zz a -mx=1` (about 500 MB unpacked by default): the
// installer's extraction against `7zz x`. Both contenders run as whole processes (ours is this
// program again with --extract), interleaved, one warm-up round and then the timed rounds; the
// output folder is removed before every run. Prints one tab-separated row for scripts/bench:
//   BENCH-ROW  figure  ours  peer  ratio median  ratio range  aim  met
// The ratio is speed (7zz's time / our time). Aim: >= 0.9x.
//
//   bench_extract [size_mib [rounds]]   (default 500 5; the work folder is made in
//                                        $QUORVAS_BENCH_DIR, else $TMPDIR, else /tmp)
//   bench_extract --extract ARCHIVE FOLDER
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/archive/archive.h"
#include "program.h"
#include "rounds.h"
#include "time_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Deterministic contents that compress like a program folder: text, repeated records and noise.
bool MakeSource(const fs::path& dir, uint64_t total) {
  fs::create_directories(dir);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const uint64_t file_size = 10ull << 20;
  std::string block(file_size, '\0');
  for (int i = 0; uint64_t(i) * file_size < total; ++i) {
    for (size_t at = 0; at < block.size(); at += 8) {
      uint64_t v = next();
      if (i % 3 != 0) v = 0x2020202020202020ull | (v & 0x0F0F0F0F0F0F0F0Full);  // text-like
      if (i % 3 == 2 && (at / 4096) % 2 == 0) v = at / 64;                   // records
      std::memcpy(block.data() + at, &v, std::min<size_t>(8, block.size() - at));
    }
    std::ofstream out(dir / fmt::format("part{:03}.bin", i), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out.flush()) return false;
  }
  return true;
}


}  // namespace

constexpr const char* kUsage =
    "usage: bench_extract [size_mib [rounds]]   (default 500 5; the work folder is made in\n"
    "  $QUORVAS_BENCH_DIR, else $TMPDIR, else /tmp)\n"
    "       bench_extract --extract ARCHIVE FOLDER\n"
    "  The installer's extraction of a 7z archive against `7zz x`; the second form extracts once.\n"
    "  --help  this text\n";

int main(int argc, char** argv) {
  bench::HelpOrGoOn(argc, argv, kUsage);
  if (argc == 4 && std::string(argv[1]) == "--extract") {
    const auto r = platform::archive::Extract(argv[2], argv[3]);
    if (r.code != 0) std::fprintf(stderr, "extract failed: %u %s\n", r.code, r.message.c_str());
    return r.code == 0 ? 0 : 1;
  }
  const uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path work = bench::Supervise();
  const fs::path src = work / "src";
  const fs::path archive = work / "a.7z";
  const fs::path ours_out = work / "ours";
  const fs::path peer_out = work / "peer";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::error_code ec;

  int result = 1;
  do {
    if (!MakeSource(src, size_mib << 20)) {
      std::fprintf(stderr, "cannot write the source files under %s\n", work.c_str());
      break;
    }
    if (bench::TimeProgram({"7zz", "a", "-mx=1", "-bd", archive.string(), (src / "*").string()}) < 0) {
      std::fprintf(stderr, "7zz a failed (is 7zz installed?)\n");
      break;
    }
    fs::remove_all(src, ec);
    auto ours = [&] {
      fs::remove_all(ours_out, ec);
      return bench::TimeProgram({self, "--extract", archive.string(), ours_out.string()});
    };
    auto peer = [&] {
      fs::remove_all(peer_out, ec);
      return bench::TimeProgram({"7zz", "x", "-y", "-bd", "-o" + peer_out.string(), archive.string()});
    };
    const bench::Rounds r = bench::RunInterleaved(rounds, "ours", ours, "7zz", peer);
    if (!r.ok) break;
    std::vector<double> ratios;
    for (size_t i = 0; i < r.ours.size(); ++i) ratios.push_back(r.peer[i] / r.ours[i]);
    const double mib = static_cast<double>(size_mib);
    const double ratio = bench::Median(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("BENCH-ROW\textraction of a %llu MB 7z (7zz a -mx=1), against 7zz x\t%.0f MiB/s\t%.0f MiB/s\t"
                "%.2fx\t%.2f-%.2fx\t>= 0.9x\t%s\n",
                static_cast<unsigned long long>(size_mib), mib / bench::Median(r.ours),
                mib / bench::Median(r.peer), ratio,
                *lo, *hi, ratio >= 0.9 ? "yes" : "no");
    result = 0;
  } while (false);
  return result;
}
