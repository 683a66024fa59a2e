/*
 * Computes the 16-byte machine id and shares it between running instances of one executable.
 * ObtainMachineId goes through the executable's SharedIdSlot when it can be mapped: the first
 * instance to claim the slot state runs ComputeMachineId into the slot's id field and publishes
 * it, and the others wait and copy it. ComputeMachineId hashes the adapter address, the disk texts
 * and the processor brand, takes the id stored in the user's GlobalMgr.db profile while the stored
 * hashes still match, and otherwise digests the facts and rewrites the profile. DeviceIdText keeps
 * the result as text for the life of the process.
 */
#include "common/probe/machine_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/probe/cpu_probe.h"
#include "common/util/crypto_util.h"
#include "common/util/logger.h"
#include "platform/base/fd_io.h"
#include "platform/process/process.h"
#include "platform/files/root.h"
#include "platform/ipc/shared_slot.h"
#include "platform/files/special_folders.h"
#include "platform/files/sys_root.h"
#include "platform/base/text.h"

namespace fs = std::filesystem;

namespace ZJMacID {
namespace {

// Value of one hexadecimal digit of either case, used to turn stored or digest hex text back into
// bytes.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // not a digit: counts as 0
}

// Folds only ASCII A to Z, so texts of different length never match and other bytes must be equal
// as they are.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Leading spaces and tabs go; trailing ones go together with CR, so lines ended by CR LF lose
// their CR here.
std::string TrimBlanks(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// The values of one section of an INI text, as the private-profile reader sees them: section and
// key names ignore case, the first occurrence of a key counts, values lose surrounding blanks and
// one pair of surrounding quotes.
class IniSection {
 public:
  IniSection(const std::string& text, std::string_view section) {
    bool inside = false;
    size_t start = 0;
    // The `<=` bound parses a last line without a newline; an empty text gives one empty line,
    // which is skipped.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = TrimBlanks(std::string_view(text).substr(start, end - start));
      start = end + 1;
      if (!line.empty() && line.front() == '[') {
        const size_t close = line.find(']');
        // A header line without a closing bracket leaves every following line outside any section
        // until the next header.
        inside = close != std::string::npos &&
                 EqualsIgnoreCase(TrimBlanks(std::string_view(line).substr(1, close - 1)), section);
        continue;
      }
      if (!inside) continue;
      const size_t equals = line.find('=');
      // Lines without '=' (such as comments or blank lines) carry no key and are skipped.
      if (equals == std::string::npos) continue;
      std::string key = TrimBlanks(std::string_view(line).substr(0, equals));
      std::string value = TrimBlanks(std::string_view(line).substr(equals + 1));
      // Only a matching pair is removed: 'abc' becomes abc, while a value opened by one quote and
      // closed by the other keeps both.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      bool known = false;
      // A later line with the same key in any case is dropped, so the first occurrence is the one
      // String and Int see.
      for (const auto& entry : entries_) known = known || EqualsIgnoreCase(entry.first, key);
      if (!known) entries_.emplace_back(std::move(key), std::move(value));
    }
  }

  // The value cut to `room` characters; empty when absent.
  std::string String(std::string_view key, size_t room) const {
    for (const auto& [name, value] : entries_) {
      if (EqualsIgnoreCase(name, key)) return value.substr(0, room);
    }
    return {};
  }
  // The leading decimal number of the value (0x for hexadecimal); `fallback` when absent.
  long Int(std::string_view key, long fallback) const {
    for (const auto& [name, value] : entries_) {
      if (!EqualsIgnoreCase(name, key)) continue;
      // Base 0 of strtol reads "0x10" as 16 and "010" as 8; a present but non-numeric value gives
      // 0, not `fallback`.
      return std::strtol(value.c_str(), nullptr, 0);
    }
    return fallback;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty text, which the INI reader treats as a section
  // with no keys.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates one folder of the profile path (private to the user, by the one folder maker); one that
// cannot be made or used stops the caller.
bool MakeFolder(const std::wstring& folder) { return platform::MakeFolders(folder); }

}  // namespace

// ---- shared slot ----

SharedIdSlot* SharedIdSlot::ForExecutable() {
  // The static initializer runs once per process and is thread-safe; a failed mapping is
  // remembered as null, so it is logged once and later calls compute locally.
  static SharedIdSlot* slot = [] {
    const fs::path path = SlotPath(platform::ExecutablePath());
    auto* made = new SharedIdSlot(path);  // kept until exit
    if (made->ok()) return made;
    QLOG("machine id slot {} not available ({}): the id is computed without it", path.string(), made->cause());
    delete made;
    return static_cast<SharedIdSlot*>(nullptr);
  }();
  return slot;
}

fs::path SharedIdSlot::SlotPath(const fs::path& executable) {
  const std::string name = executable.string();
  std::string digest = crypto_util::Md5Hex(name.data(), static_cast<uint32_t>(name.size()));
  // Lower-casing the digest gives one slot name per executable path text, whatever case the digest
  // helper returns.
  for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return platform::SharedSlot::PathFor(digest);
}

SharedIdSlot::SharedIdSlot(const fs::path& file) : slot_(file, kSlotSize) {}

uint32_t SharedIdSlot::state() const {
  // The acquire load pairs with the acq_rel exchange that publishes "ready", so a reader that sees
  // "ready" also sees the id bytes written before it.
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot_.data() + kSlotStateOffset))
      .load(std::memory_order_acquire);
}

uint32_t SharedIdSlot::CompareExchangeState(uint32_t expected, uint32_t desired) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot_.data() + kSlotStateOffset))
      .compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
  // On success `expected` is left unchanged, so the caller can compare the returned value with the
  // one it asked for either way.
  return expected;  // the value found
}

void SharedIdSlot::ExchangeState(uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(slot_.data() + kSlotStateOffset))
      .exchange(value, std::memory_order_acq_rel);
}

bool SharedIdSlot::TryLockCompute() { return slot_.TryLockWork(); }
void SharedIdSlot::UnlockCompute() { slot_.UnlockWork(); }

void SharedIdSlot::Yield(int round) {
  // The first 1000 rounds only yield; after that each round sleeps 1 ms so a long computation
  // elsewhere does not keep this thread spinning.
  if (round < 1000) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

MachineId SharedIdSlot::Obtain(const std::function<void(uint8_t*)>& compute, bool* computed) {
  MachineId id{};
  if (computed) *computed = false;
  for (int round = 0; state() != kSlotReady; ++round) {
    // The computing instance holds the compute lock from before its claim until the id is
    // published: a free lock with the state at "computing" means that instance has ended.
    if (TryLockCompute()) {
      // Claiming from "empty" starts the work; finding "computing" while holding the free compute
      // lock means the claimer ended, so this instance redoes it.
      const uint32_t found = CompareExchangeState(kSlotEmpty, kSlotComputing);
      if (found == kSlotEmpty || found == kSlotComputing) {
        compute(id_field());
        std::memcpy(id.data(), id_field(), id.size());
        ExchangeState(kSlotReady);
        UnlockCompute();
        if (computed) *computed = true;
        return id;
      }
      UnlockCompute();
      // Holding the lock but finding neither state means the id was published meanwhile; the loop
      // ends and the id field is copied below.
      break;
    }
    Yield(round);
  }
  // Reached when the state was already "ready" or became ready while waiting; this process did not
  // compute, so `computed` stays false.
  std::memcpy(id.data(), id_field(), id.size());
  return id;
}

// ---- texts and digests ----

std::string MacToHex(const uint8_t address[6]) {
  // Bytes 00 1A 2B 3C 4D 5E become "001a2b3c4d5e".
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", address[0], address[1], address[2],
                     address[3], address[4], address[5]);
}

Md5Result Md5Text(std::string_view text) {
  Md5Result result;
  const std::string upper = crypto_util::Md5Hex(text.data(), static_cast<uint32_t>(text.size()));
  // The hex digest is turned back into 16 bytes two characters at a time; a shorter text leaves
  // the remaining bytes zero, and IdToText then gives the lower-case form.
  for (size_t i = 0; i < result.digest.size() && 2 * i + 1 < upper.size(); ++i) {
    result.digest[i] = static_cast<uint8_t>(HexDigit(upper[2 * i]) * 16 + HexDigit(upper[2 * i + 1]));
  }
  result.hex = IdToText(result.digest);
  return result;
}

std::string IdToText(const MachineId& id) {
  std::string text;
  for (uint8_t byte : id) text += fmt::format("{:02x}", byte);
  return text;
}

std::string CpuBrand() {
  int vendor = 0;
  std::string brand;
  sys_info::GetCpuBrand(&vendor, &brand);
  return brand;
}

HardwareFacts GatherFacts() {
  HardwareFacts facts;
  GetNetbiosMac(facts.mac);
  // The MAC is always filled, while disk texts count only when GetDiskSerial reports success for
  // the system root.
  facts.has_disk = GetDiskSerial(platform::SysRoot(), facts.disk);
  facts.cpu_brand = CpuBrand();
  return facts;
}

// ---- profile ----

ProfileFile OpenProfileFile() {
  ProfileFile file;
  std::wstring path = platform::SpecialFolderPath(platform::Csidl::kAppData, true);
  if (path.empty()) return file;
  path += L"\\Halcyte";
  // Each folder is made in turn; a failure returns with no handle and the default "no folder"
  // status.
  if (!MakeFolder(path)) return file;
  path += L"\\vantor";
  if (!MakeFolder(path)) return file;
  path += L"\\GlobalMgr.db";
  const fs::path host = platform::HostPath(path);
  // An existing file is opened as is; only a missing one (ENOENT) is created with owner-only
  // permissions, and any other open error gives the "no file" status.
  file.fd = ::open(host.c_str(), O_RDWR | O_CLOEXEC);
  if (file.fd >= 0) {
    file.status = kProfileExisted;
  } else if (errno == ENOENT) {
    file.fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    file.status = file.fd >= 0 ? kProfileCreated : kProfileNoFile;
  } else {
    file.status = kProfileNoFile;
  }
  // The path is kept only with a handle, cut to 260 characters, and is what ReadProfile and
  // WriteProfile reopen by.
  if (file.fd >= 0) file.path = path.substr(0, 260);
  return file;
}

ProfileCheck ReadProfile(const std::wstring& path, const std::string& mac_hash,
                         const std::string& disk_hash, const std::string& cpu_hash,
                         bool mac_present, bool disk_present, bool cpu_present,
                         uint8_t* id_field) {
  const IniSection profile(ReadWholeFile(platform::HostPath(path)), "Profile");
  const std::string config1 = profile.String("config1", 32);
  const std::string config2 = profile.String("config2", 32);
  const std::string config3 = profile.String("config3", 32);
  const std::string config4 = profile.String("config4", 32);
  // An absent config5 reads as 0, as does any value that is not a number.
  const long config5 = profile.Int("config5", 0);

  // Accepting needs the processor hash and at least one of the adapter or disk hashes; comparison
  // ignores case.
  const bool match = EqualsIgnoreCase(config4, cpu_hash) &&
                     (EqualsIgnoreCase(config2, mac_hash) || EqualsIgnoreCase(config3, disk_hash));
  // A stored id that is not exactly 32 characters rejects the profile outright, before the
  // processor-brand case below.
  if (config1.size() != 32) return {};
  const int present = int{mac_present} + int{disk_present} + int{cpu_present};
  const int stored = int{!config2.empty()} + int{!config3.empty()} + int{!config4.empty()};

  // Profiles without config5=1 that store fewer than both adapter and disk hashes, when not all
  // three facts are present now and no more are present than stored, get `cpu_mark`: rejected, but
  // the brand joins the new digest. Example: no disk now (present 2), config2 and config4 stored
  // (stored 2), config5 absent.
  if (config5 == 0 && cpu_present && (config2.empty() || config3.empty()) && present != 3 &&
      present >= stored) {
    return {false, true};
  }
  // A fingerprint mismatch, or more facts present now than the profile stored, rejects it so the
  // id is recomputed and the profile rewritten.
  if (!match || present > stored) return {};
  // Each pair of characters of config1 becomes one id byte; a non-hex character counts as 0.
  for (size_t i = 0; i < 16; ++i) {
    id_field[i] = static_cast<uint8_t>(HexDigit(config1[2 * i]) * 16 + HexDigit(config1[2 * i + 1]));
  }
  return {true, false};
}

void WriteProfile(int fd, const std::wstring& path, const std::string& mac_hash,
                  const std::string& disk_hash, const std::string& cpu_hash,
                  const uint8_t* id_field) {
  MachineId id;
  std::memcpy(id.data(), id_field, id.size());
  // config5=1 marks the profile as written here, so the `cpu_mark` case of ReadProfile never
  // applies to it again.
  const std::string content = fmt::format(
      "[Profile]\r\nconfig1={}\r\nconfig2={}\r\nconfig3={}\r\nconfig4={}\r\nconfig5=1\r\n",
      IdToText(id), mac_hash, disk_hash, cpu_hash);
  // The file is emptied through the open handle; if it still has content afterwards (seek or
  // truncate failed), it is reopened by path with truncation and written through that handle
  // instead.
  if (::lseek(fd, 0, SEEK_SET) == 0) (void)::ftruncate(fd, 0);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size != 0) {
    const int again = ::open(platform::HostPath(path).c_str(),
                             O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (again < 0) return;
    (void)platform::WriteAll(again, content.data(), content.size());
    ::close(again);
    return;
  }
  (void)platform::WriteAll(fd, content.data(), content.size());
}

// ---- computation ----

bool ComputeMachineId(const HardwareFacts& facts, uint8_t* id_field) {
  CSeqIDGenerator generator;
  const std::string mac_text = MacToHex(facts.mac);
  // Serial, model and firmware are joined without separators; with no disk the text and its hash
  // are empty.
  const std::string disk_text =
      facts.has_disk ? facts.disk.serial + facts.disk.model + facts.disk.firmware : std::string();
  const std::string mac_hash = Md5Text(mac_text).hex;
  const std::string disk_hash = facts.has_disk ? Md5Text(disk_text).hex : std::string();
  const bool cpu_present = !facts.cpu_brand.empty();
  const std::string cpu_hash = cpu_present ? Md5Text(facts.cpu_brand).hex : std::string();

  ProfileFile file = OpenProfileFile();
  ProfileCheck check;
  // A newly created file has nothing to check, so `check` keeps its defaults and the brand is not
  // part of the digest.
  if (file.fd >= 0 && file.status == kProfileExisted) {
    check = ReadProfile(file.path, mac_hash, disk_hash, cpu_hash, true, facts.has_disk,
                        cpu_present, id_field);
    // An accepted profile already wrote the stored id into `id_field`; the handle is closed and
    // the profile is left unchanged.
    if (check.accepted) {
      ::close(file.fd);
      return true;
    }
  }
  // The id is MD5 of adapter hex plus disk texts, with the processor brand appended only in the
  // `cpu_mark` case.
  std::string joined = mac_text + disk_text;
  if (check.cpu_mark) joined += facts.cpu_brand;
  const Md5Result digest = Md5Text(joined);
  std::memcpy(id_field, digest.digest.data(), digest.digest.size());
  // With a handle the profile is rewritten whether the file was new or rejected; without one the
  // computed id is returned unsaved.
  if (file.fd >= 0) {
    WriteProfile(file.fd, file.path, mac_hash, disk_hash, cpu_hash, id_field);
    ::close(file.fd);
  }
  return true;
}

bool ComputeMachineId(uint8_t* id_field) { return ComputeMachineId(GatherFacts(), id_field); }

MachineId ObtainMachineId(bool* computed) {
  // Without a slot each process computes on its own and always reports `computed` as true.
  if (SharedIdSlot* slot = SharedIdSlot::ForExecutable()) {
    return slot->Obtain([](uint8_t* id_field) { ComputeMachineId(id_field); }, computed);
  }
  MachineId id{};
  ComputeMachineId(id.data());
  if (computed) *computed = true;
  return id;
}

const std::string& DeviceIdText() {
  // The static is built once under the language's thread-safe initialization, so concurrent first
  // callers share one ObtainMachineId call.
  static const std::string text = IdToText(ObtainMachineId());
  return text;
}

}  // namespace ZJMacID
