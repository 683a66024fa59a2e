// The machine id: 16 bytes, the MD5 digest of hardware facts (adapter address, disk texts and, for
// profiles of the earlier format, the processor brand), remembered in the user's profile
// "GlobalMgr.db" while the hardware fingerprint matches, and handed between running instances of
// the same executable through a shared 32-byte id slot so that one process computes it for all.
//
// The slot is a 32-byte platform::SharedSlot, one per user and executable file; it starts at zero
// again once the last instance has ended.
//
//   std::string id = ZJMacID::DeviceIdText();   // 32 lower-case hexadecimal characters
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/probe/adapter_probe.h"
#include "platform/ipc/shared_slot.h"

namespace ZJMacID {

using MachineId = std::array<uint8_t, 16>;

// Offsets of the shared slot.
inline constexpr size_t kSlotStateOffset = 0;
inline constexpr size_t kSlotIdOffset = 16;
inline constexpr size_t kSlotSize = 32;
inline constexpr uint32_t kSlotEmpty = 0;
inline constexpr uint32_t kSlotComputing = 255;
inline constexpr uint32_t kSlotReady = 1;

// The shared id slot of one executable file.
class SharedIdSlot {
 public:
  // The slot of the running executable for the current user; null when it cannot be mapped.
  static SharedIdSlot* ForExecutable();
  // The slot file for an executable's host path under the current platform root.
  static std::filesystem::path SlotPath(const std::filesystem::path& executable);
  // Opens (creating) and maps the slot file; registers this object as one instance. ok() tells.
  explicit SharedIdSlot(const std::filesystem::path& file);
  SharedIdSlot(const SharedIdSlot&) = delete;
  SharedIdSlot& operator=(const SharedIdSlot&) = delete;

  bool ok() const { return slot_.ok(); }
  // Why the slot is not ok(), for the log.
  const std::string& cause() const { return slot_.cause(); }
  uint8_t* data() { return slot_.data(); }
  uint8_t* id_field() { return slot_.data() + kSlotIdOffset; }
  uint32_t state() const;

  // The machine id through the slot: the first instance to claim the state computes it
  // (`compute` fills the id field); the others wait for it and copy it. `computed` tells which
  // happened. An instance that finds the state left at "computing" by an instance that has ended
  // takes the work over.
  MachineId Obtain(const std::function<void(uint8_t* id_field)>& compute,
                   bool* computed = nullptr);

 private:
  bool TryLockCompute();
  void UnlockCompute();
  uint32_t CompareExchangeState(uint32_t expected, uint32_t desired);
  void ExchangeState(uint32_t value);
  void Yield(int round);

  platform::SharedSlot slot_;
};

// The adapter address as 12 lower-case hexadecimal characters.
std::string MacToHex(const uint8_t address[6]);
// MD5 (RFC 1321) of the bytes of `text`.
struct Md5Result {
  MachineId digest{};
  std::string hex;  // 32 lower-case hexadecimal characters
};
Md5Result Md5Text(std::string_view text);
// 32 lower-case hexadecimal characters of 16 bytes.
std::string IdToText(const MachineId& id);

// The 48-byte processor brand of CPUID 0x80000002..4 up to its first zero byte (blanks kept);
// empty when the processor gives none.
std::string CpuBrand();

// The hardware facts one computation works with.
struct HardwareFacts {
  uint8_t mac[6] = {};
  bool has_disk = false;
  DiskTexts disk;
  std::string cpu_brand;
};
// Gathers them from the machine (adapter, disks of SysRoot(), CPUID).
HardwareFacts GatherFacts();

// The profile file, opened for reading and writing.
inline constexpr uint32_t kProfileCreated = 0;
inline constexpr uint32_t kProfileExisted = 80;
inline constexpr uint32_t kProfileNoFolder = 3;
inline constexpr uint32_t kProfileNoFile = 1631;
struct ProfileFile {
  int fd = -1;         // -1: no handle
  std::wstring path;   // Windows path text, at most 260 characters
  uint32_t status = kProfileNoFolder;
};
// "<AppData>\Halcyte\vantor\GlobalMgr.db" of the user, folders created.
ProfileFile OpenProfileFile();

struct ProfileCheck {
  bool accepted = false;
  bool cpu_mark = false;
};
// Checks the stored fingerprint; when accepted, `id_field` holds the stored id.
ProfileCheck ReadProfile(const std::wstring& path, const std::string& mac_hash,
                         const std::string& disk_hash, const std::string& cpu_hash,
                         bool mac_present, bool disk_present, bool cpu_present,
                         uint8_t* id_field);
// Replaces the file's content by the "[Profile]" section with config1 (from `id_field`) to
// config5=1, lines ended by CR LF.
void WriteProfile(int fd, const std::wstring& path, const std::string& mac_hash,
                  const std::string& disk_hash, const std::string& cpu_hash,
                  const uint8_t* id_field);

// One id request's generator: no data of its own.
class CSeqIDGenerator {
 public:
  virtual ~CSeqIDGenerator() = default;
};

// Computes the machine id from `facts` (profile first) into `id_field`; true once it holds it.
bool ComputeMachineId(const HardwareFacts& facts, uint8_t* id_field);
// The same with the machine's facts.
bool ComputeMachineId(uint8_t* id_field);

// The machine id through the executable's shared slot (computed locally when no slot can be
// mapped). `computed` tells whether this process did the computation.
MachineId ObtainMachineId(bool* computed = nullptr);

// The device id text of the process: the machine id as 32 lower-case hexadecimal characters,
// obtained once per process and kept.
const std::string& DeviceIdText();

}  // namespace ZJMacID
