// quorvas-backend --demo: a small but complete product to install.
//
// The application component is laid out as the installer expects it: "QuorvasLauncher.exe",
// "Uninstall.exe" and "resources/icon/apk.ico" at the top of the archive (the installer checks
// them after extraction), and a "Setup.exe" whose script creates the installed program files in
// the install folder's "Application", the store and the main program in the versioned folder
// "<version>". The image component's "Setup.exe" creates its files in the install folder's
// "Image". Like a real setup (which gets no folder argument), each finds the install folder in
// the registry value "InstallPath" of the product key in HKLM, which the installer writes before
// it runs the setups; the default product folder only when the value is absent. The box lives
// beside the maker's folder, in "C:\Program Files\QuorvasBox", wherever the product goes.
#include "demo.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/util/crypto_util.h"
#include "platform/archive/archive.h"
#include "tool_support/whole_file.h"

namespace quorvas_backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace archive = platform::archive;

constexpr const char* kMainVersion = "5.0.0.1";
constexpr const char* kExperimentId = "demo";
constexpr const char* kProductKey = "SOFTWARE\\Halcyte\\Quorvas";
constexpr const char* kDefaultInstallPath = "C:\\Program Files\\Halcyte\\Quorvas";
constexpr const char* kBoxPath = "C:\\Program Files\\QuorvasBox";
// The install folder in a setup script's file list: the named folder "install" of the script.
constexpr const char* kInstallFolder = "{install}";

struct DemoComponent {
  std::string name;
  int type;
  std::string version;
  std::vector<std::string> installed_files;  // what its Setup.exe creates (Windows paths, or
                                             // below "{install}", the install folder)
  bool application;                          // brings the files the install stage checks
  std::string version_key;                   // where its Setup.exe records its version (HKLM)
};

std::vector<DemoComponent> Components() {
  const std::string app = std::string(kInstallFolder) + "\\Application";
  const std::string versioned = app + "\\" + kMainVersion;
  const std::string image = std::string(kInstallFolder) + "\\Image";
  return {
      {"Application", 1, kMainVersion,
       {app + "\\QuorvasLauncher.exe", app + "\\Uninstall.exe", app + "\\resources\\icon\\apk.ico",
        versioned + "\\QuorvasStore.exe", versioned + "\\Quorvas.exe"},
       true, "SOFTWARE\\Halcyte\\Quorvas\\Quorvas"},
      {"QuorvasBox", 2, "2.1.0.7", {std::string(kBoxPath) + "\\QuorvasBox.exe"}, false,
       "SOFTWARE\\QuorvasBox"},
      {"Image", 3, "1.3.0.2", {image + "\\system.vhd", image + "\\data.vhd"}, false,
       "SOFTWARE\\Halcyte\\Quorvas\\Image"},
  };
}


// A 1x1 icon file: the icon directory, one entry and a 32-bit bitmap with its mask.
std::string TinyIcon() {
  std::string ico;
  auto u8 = [&](unsigned v) { ico.push_back(static_cast<char>(v & 0xFF)); };
  auto u16 = [&](unsigned v) { u8(v); u8(v >> 8); };
  auto u32 = [&](unsigned v) { u16(v & 0xFFFF); u16(v >> 16); };
  const unsigned image_size = 40 + 4 + 4;
  u16(0); u16(1); u16(1);                        // reserved, type icon, one image
  u8(1); u8(1); u8(0); u8(0); u16(1); u16(32);   // 1x1, no palette, 1 plane, 32 bpp
  u32(image_size); u32(6 + 16);                  // bytes, offset
  u32(40); u32(1); u32(2); u16(1); u16(32);      // BITMAPINFOHEADER (height doubled for the mask)
  u32(0); u32(0); u32(0); u32(0); u32(0); u32(0);
  u32(0xFF3A7BD5);                               // the pixel (BGRA)
  u32(0);                                        // the AND mask row
  return ico;
}

std::string SetupScript(const DemoComponent& component) {
  // As a real setup does, it records the version it installed; the installer then sees the
  // product installed on its next run.
  json script = {{"stdout", "Setup of " + component.name + " " + component.version + ": done\n"},
                 {"folders", {{"install", {{"hive", "HKLM"},
                                           {"key", kProductKey},
                                           {"name", "InstallPath"},
                                           {"default", kDefaultInstallPath}}}}},
                 {"touch", component.installed_files},
                 {"registry", json::array({{{"hive", "HKLM"},
                                            {"key", component.version_key},
                                            {"name", "Version"},
                                            {"value", component.version}}})},
                 {"exit_code", 0}};
  return script.dump(2) + "\n";
}

std::string LowerHex(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool WriteReplacing(const fs::path& path, const std::string& data, std::string& error) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) {
      error = "cannot write " + tmp.string();
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) error = "cannot write " + path.string() + ": " + ec.message();
  return !ec;
}

}  // namespace

bool MakeDemoComponents(const fs::path& files_dir, const fs::path& fake_program, std::string& error) {
  std::string fake;
  if (!tool_files::ReadWholeFile(fake_program, fake) || fake.empty()) {
    error = "cannot read the fake program " + fake_program.string();
    return false;
  }
  std::error_code ec;
  fs::create_directories(files_dir, ec);

  json components = json::array();
  for (const DemoComponent& component : Components()) {
    std::vector<archive::Entry> entries;
    auto add = [&](std::string name, std::string data, uint32_t mode) {
      archive::Entry entry;
      entry.name = std::move(name);
      entry.data = std::move(data);
      entry.mode = mode;
      entries.push_back(std::move(entry));
    };
    add("Setup.exe", fake, 0755);
    add("Setup.exe.fake.json", SetupScript(component), 0644);
    if (component.application) {
      add("QuorvasLauncher.exe", fake, 0755);
      add("Uninstall.exe", fake, 0755);
      add("resources/icon/apk.ico", TinyIcon(), 0644);
    }

    const fs::path target = files_dir / (component.name + ".7z");
    fs::path tmp = target;
    tmp += ".tmp";
    // Deflate at its fastest level keeps start-up quick (every test's backend makes these from
    // the fake program); the installer reads every 7z method libarchive knows.
    archive::Result written = archive::WriteArchive(tmp, entries, archive::Format::k7z, archive::kQuick7zOptions);
    if (!written) {
      error = "cannot write " + target.string() + ": " + written.message;
      fs::remove(tmp, ec);
      return false;
    }
    fs::rename(tmp, target, ec);
    std::string bytes;
    if (ec || !tool_files::ReadWholeFile(target, bytes)) {
      error = "cannot write " + target.string();
      return false;
    }
    components.push_back({{"name", component.name},
                          {"type", component.type},
                          {"size", static_cast<uint64_t>(bytes.size())},
                          {"md5", LowerHex(crypto_util::Md5Hex(bytes.data(),
                                                               static_cast<uint32_t>(bytes.size())))},
                          {"url", "{base}/" + component.name + ".7z"},
                          {"version", component.version}});
  }
  json list = {{"version", kMainVersion}, {"exp_id", kExperimentId}, {"components", components}};
  return WriteReplacing(files_dir / "client_update.json", list.dump(2) + "\n", error);
}

}  // namespace quorvas_backend
