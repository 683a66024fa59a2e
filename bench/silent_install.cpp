// Silent install of two components of about 300 MB each: the real QuorvasInstaller (--mode=2,
// engine components, no store start) in a fresh platform root, against the same steps by hand in
// another fresh root: `curl` each archive, check it with `md5sum` (as the installer checks the MD5
// of the list), unpack it with `bsdtar -xf` and run its Setup.exe with the installer's options.
//
// The two components (Application, type 1, and QuorvasBox, type 2) are 7z archives made with
// `7zz a -mx=1` from mostly random files (little to compress), each with a Setup.exe (a copy of
// quorvas-fake) whose sidecar script creates the installed files and records the version, like
// the demo product of quorvas-backend. The local backend (quorvas-backend) answers the component
// list; the archives come from the nginx of scripts/bench when it passes its served folder in
// QUORVAS_BENCH_WWW, else from the backend's own files folder. Both contenders fetch the same
// URLs with the same CA.
//
// Both contenders run as whole processes (the installer; one bash process for the steps by hand),
// timed from start to exit, interleaved with alternating order, one warm-up round each and then
// the measured rounds; each run's root (downloads, unpacked files, registry) is removed after it.
// Prints one row for scripts/bench:
//   BENCH-ROW  figure  ours  peer  ratio median  ratio range  aim  met
// The ratio is our time / the time by hand. Aim: <= 1.05x.
//
// Environment (scripts/bench sets them): QUORVAS_BENCH_DIR (work folder, else /tmp),
// QUORVAS_BENCH_ROUNDS (default 5), QUORVAS_BENCH_WWW + QUORVAS_BENCH_HTTPS + QUORVAS_BENCH_CA
// (nginx's served folder, a URL on it and its CA). Needs curl, md5sum, bsdtar, 7zz.
//
//   bench_silent_install [size_mib [bsdtar|7zz]]
//     size_mib: the payload of each component, unpacked (default 300; its archive comes to about
//     the same size); the unpacking tool by hand: `bsdtar -xf` (default, one thread) or `7zz x`.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include "program.h"
#include "rounds.h"
#include "time_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kVersion = "5.0.0.1";
const char* const kSetupArgs[] = {"--install", "1", "--no-create-desktop-link", "1",
                                  "--no-create-start-menu-link", "1"};

struct Component {
  std::string name;
  int type;
  std::string version;
  std::vector<std::string> installed;  // what its Setup.exe creates (Windows paths)
  std::string version_key;             // HKLM key its Setup.exe writes "Version" into
  bool application;                    // carries the files the installer checks after unpacking
  std::string url;
  std::string md5;
  uint64_t size = 0;
};

std::vector<Component> Components() {
  const std::string app = "C:\\Program Files\\Halcyte\\Quorvas\\Application";
  return {
      {"Application", 1, kVersion,
       {app + "\\QuorvasLauncher.exe", app + "\\Uninstall.exe", app + "\\resources\\icon\\apk.ico",
        app + "\\" + kVersion + "\\QuorvasStore.exe", app + "\\" + kVersion + "\\Quorvas.exe"},
       "SOFTWARE\\Halcyte\\Quorvas\\Quorvas", true, "", "", 0},
      {"QuorvasBox", 2, "2.1.0.7", {"C:\\Program Files\\QuorvasBox\\QuorvasBox.exe"}, "SOFTWARE\\QuorvasBox", false, "", "", 0},
  };
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Mostly random bytes (incompressible), every fourth file text-like (about half compresses away).
bool WritePayload(const fs::path& dir, uint64_t total, uint64_t seed) {
  constexpr uint64_t kFileSize = 8ull << 20;
  uint64_t state = seed;
  std::string block(kFileSize, '\0');
  for (uint64_t i = 0; i * kFileSize < total; ++i) {
    for (size_t at = 0; at < block.size(); at += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      uint64_t v = state;
      if (i % 4 == 3) v = 0x2020202020202020ull | (v & 0x0F0F0F0F0F0F0F0Full);
      std::memcpy(block.data() + at, &v, 8);
    }
    std::ofstream out(dir / fmt::format("data{:02}.pak", i), std::ios::binary);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out.flush()) return false;
  }
  return true;
}

std::string Md5OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Makes <served>/<name>.7z for every component; fills in size and MD5.
bool MakeArchives(std::vector<Component>& components, const fs::path& work, const fs::path& served,
                  uint64_t size_mib, const fs::path& fake) {
  std::error_code ec;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (Component& c : components) {
    const fs::path src = work / "src" / c.name;
    fs::remove_all(src, ec);
    fs::create_directories(src, ec);
    // With the programs added and the text-like files shrinking, the archive comes near this size.
    if (!WritePayload(src, size_mib << 20, seed += 0x1234567)) return false;
    json script = {{"stdout", "Setup of " + c.name + " " + c.version + ": done\n"},
                   {"touch", c.installed},
                   {"registry", json::array({{{"hive", "HKLM"}, {"key", c.version_key}, {"name", "Version"},
                                              {"value", c.version}}})},
                   {"exit_code", 0}};
    if (!fs::copy_file(fake, src / "Setup.exe", fs::copy_options::overwrite_existing, ec) ||
        !WriteText(src / "Setup.exe.fake.json", script.dump(2) + "\n")) {
      return false;
    }
    if (c.application) {
      fs::create_directories(src / "resources" / "icon", ec);
      fs::copy_file(fake, src / "QuorvasLauncher.exe", fs::copy_options::overwrite_existing, ec);
      fs::copy_file(fake, src / "Uninstall.exe", fs::copy_options::overwrite_existing, ec);
      if (!WriteText(src / "resources" / "icon" / "apk.ico", std::string(64, '\x01'))) return false;
    }
    const fs::path archive = served / (c.name + ".7z");
    fs::remove(archive, ec);
    if (bench::TimeProgram({"7zz", "a", "-mx=1", "-bd", archive.string(), (src / "*").string()}, {},
                    work / "7zz.log") < 0) {
      std::fprintf(stderr, "7zz a failed (is 7zz installed?), see %s\n", (work / "7zz.log").c_str());
      return false;
    }
    fs::remove_all(src, ec);
    // nginx workers may run as another user.
    fs::permissions(archive, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read, ec);
    c.size = fs::file_size(archive, ec);
    c.md5 = Md5OfFile(archive);
    if (ec || c.md5.empty()) return false;
    std::fprintf(stderr, "%s.7z: %.0f MB\n", c.name.c_str(), static_cast<double>(c.size) / 1e6);
  }
  return true;
}

// quorvas-backend on 127.0.0.1 (HTTPS, its own CA) answering the list; its port, or 0.
int StartBackend(const fs::path& bin, const fs::path& state, pid_t* pid) {
  std::vector<std::string> args{(bin / "quorvas-backend").string(), "--port", "0", "--state-dir", state.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 0;
  for (int i = 0; i < 300; ++i) {
    const std::string port = ReadText(state / "port");
    if (!port.empty()) return std::atoi(port.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// A fresh platform root: trusts the CA bundle, sends the backend requests to ours and the
// analytics to a closed loopback port (nothing leaves the machine).
bool FreshRoot(const fs::path& root, const std::string& backend, const fs::path& ca_bundle) {
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "config", ec);
  json config = {{"backend", {{"production", backend}, {"test", backend}}},
                 {"ca_bundle", ca_bundle.string()},
                 {"analytics", {{"collector", {{"host", "127.0.0.1"}, {"port", 9}}}}}};
  return !ec && WriteText(root / "config" / "platform.json", config.dump(2) + "\n");
}

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The steps by hand as one bash script: the downloads and their checks first, then per component
// unpacking and its setup (the installer's order). QUORVAS_ROOT comes from the environment.
std::string HandScript(const std::vector<Component>& components, const fs::path& ca, bool use_7zz) {
  std::string s = "set -euo pipefail\n";
  s += "dir=\"$QUORVAS_ROOT/drives/C/QuorvasData/Component\"\nmkdir -p \"$dir\"\ncd \"$dir\"\n";
  for (const Component& c : components) {
    s += fmt::format("curl -sSf --cacert {} -o {}.7z {}\n", Quote(ca.string()), c.name, Quote(c.url));
    s += fmt::format("echo '{}  {}.7z' | md5sum -c --quiet -\n", c.md5, c.name);
  }
  for (const Component& c : components) {
    s += use_7zz ? fmt::format("7zz x -y -bd -o{0} {0}.7z >/dev/null\n", c.name)
                 : fmt::format("mkdir {0}\nbsdtar -xf {0}.7z -C {0}\n", c.name);
    std::string args;
    for (const char* a : kSetupArgs) args += std::string(" ") + a;
    s += fmt::format("(cd {0} && ./Setup.exe{1})\n", c.name, args);
  }
  return s;
}

// What both contenders must have left: every installed file of every component.
bool Installed(const fs::path& root, const std::vector<Component>& components) {
  for (const Component& c : components) {
    for (std::string file : c.installed) {
      // "C:\a\b" -> <root>/drives/C/a/b
      std::replace(file.begin(), file.end(), '\\', '/');
      if (!fs::exists(root / "drives" / file.substr(0, 1) / file.substr(3))) {
        std::fprintf(stderr, "missing after the run: %s\n", file.c_str());
        return false;
      }
    }
  }
  return true;
}

std::string Tail(const std::string& text, size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}


}  // namespace

constexpr const char* kUsage =
    "usage: bench_silent_install [size_mib [bsdtar|7zz]]\n"
    "  A silent install of two components of size_mib MB each (default 300) against the same steps\n"
    "  by hand (curl, md5sum, bsdtar -xf or 7zz x, setup). Work folder: made in $QUORVAS_BENCH_DIR,\n"
    "  else $TMPDIR, else /tmp.\n"
    "  --help  this text\n";

int main(int argc, char** argv) {
  bench::HelpOrGoOn(argc, argv, kUsage);
  const uint64_t size_mib = argc > 1 ? std::max<uint64_t>(1, std::strtoull(argv[1], nullptr, 10)) : 300;
  const bool use_7zz = argc > 2 && std::string(argv[2]) == "7zz";
  const std::string rounds_env = Env("QUORVAS_BENCH_ROUNDS");
  const int rounds = rounds_env.empty() ? 5 : std::max(1, std::atoi(rounds_env.c_str()));
  const fs::path bin = QUORVAS_BIN_DIR;
  const fs::path www = Env("QUORVAS_BENCH_WWW");
  const std::string nginx_url = Env("QUORVAS_BENCH_HTTPS");
  const bool use_nginx = !www.empty() && nginx_url.rfind("https://", 0) == 0 && !Env("QUORVAS_BENCH_CA").empty();
  std::error_code ec;
  const fs::path work = bench::Supervise();
  signal(SIGPIPE, SIG_IGN);

  pid_t backend_pid = -1;
  fs::path served;
  int result = 1;
  do {
    const fs::path state = work / "backend";
    fs::create_directories(state / "files", ec);
    const int port = StartBackend(bin, state, &backend_pid);
    if (port <= 0) {
      std::fprintf(stderr, "quorvas-backend did not start\n");
      break;
    }
    const std::string backend = fmt::format("https://127.0.0.1:{}", port);
    std::string base = backend;
    served = state / "files";
    std::string ca_text = ReadText(state / "ca.pem");
    if (use_nginx) {
      served = www / fmt::format("silent-{}", getpid());
      bench::RemoveOnStop(served);
      fs::create_directories(served, ec);
      fs::permissions(served, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec, ec);
      base = nginx_url.substr(0, nginx_url.find('/', 8)) + "/" + served.filename().string();
      ca_text += ReadText(Env("QUORVAS_BENCH_CA"));
    }
    const fs::path ca_bundle = work / "ca-bundle.pem";
    if (!WriteText(ca_bundle, ca_text)) break;

    std::vector<Component> components = Components();
    for (Component& c : components) c.url = base + "/" + c.name + ".7z";
    if (!MakeArchives(components, work, served, size_mib, bin / "quorvas-fake")) {
      std::fprintf(stderr, "cannot make the component archives under %s\n", work.c_str());
      break;
    }
    json list = {{"version", kVersion}, {"exp_id", "bench"}, {"components", json::array()}};
    for (const Component& c : components) {
      list["components"].push_back({{"name", c.name}, {"type", c.type}, {"size", c.size}, {"md5", c.md5},
                                    {"url", c.url}, {"version", c.version}});
    }
    if (!WriteText(state / "files" / "client_update.json", list.dump(2) + "\n")) break;
    const fs::path script = work / "by-hand.sh";
    if (!WriteText(script, HandScript(components, ca_bundle, use_7zz))) break;

    const fs::path ours_root = work / "root-ours";
    const fs::path hand_root = work / "root-hand";
    auto run = [&](const fs::path& root, const std::vector<std::string>& args, const char* what) {
      if (!FreshRoot(root, backend, ca_bundle)) return -1.0;
      const fs::path log = work / (std::string(what) + ".log");
      double s = bench::TimeProgram(args, {"QUORVAS_ROOT=" + root.string()}, log);
      if (s > 0 && !Installed(root, components)) s = -1;
      if (s < 0) {
        std::fprintf(stderr, "%s failed; its output:\n%s\n", what, Tail(ReadText(log)).c_str());
        std::error_code walk;
        for (fs::recursive_directory_iterator it(root, walk), end; !walk && it != end; it.increment(walk)) {
          if (it->path().filename() == "quorvas_install.log") {
            std::fprintf(stderr, "quorvas_install.log:\n%s\n", Tail(ReadText(it->path())).c_str());
          }
        }
      }
      fs::remove_all(root, ec);
      return s;
    };
    auto ours = [&] {
      return run(ours_root,
                 {(bin / "QuorvasInstaller").string(), "--mode=2", "--engine-type=1", "--pullup-type=0"},
                 "installer");
    };
    auto hand = [&] { return run(hand_root, {"bash", script.string()}, "by-hand"); };

    const bench::Rounds r = bench::RunInterleaved(rounds, "installer", ours, "by hand", hand);
    if (!r.ok) break;
    std::vector<double> ratios;
    for (size_t i = 0; i < r.ours.size(); ++i) ratios.push_back(r.ours[i] / r.peer[i]);
    const double ratio = bench::Median(ratios);
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("BENCH-ROW\tsilent install of 2 x %llu MB, against the same steps by hand (curl, %s, setup)\t"
                "%.2f s\t%.2f s\t%.2fx\t%.2f-%.2fx\t<= 1.05x\t%s\n",
                static_cast<unsigned long long>(size_mib), use_7zz ? "7zz x" : "bsdtar", bench::Median(r.ours),
                bench::Median(r.peer), ratio, *lo, *hi, ratio <= 1.05 ? "yes" : "no");
    std::fflush(stdout);
    result = 0;
  } while (false);

  if (backend_pid > 0) {
    ::kill(backend_pid, SIGTERM);
    ::waitpid(backend_pid, nullptr, 0);
  }
  if (use_nginx && !served.empty()) fs::remove_all(served, ec);
  return result;
}
