// Hardware facts behind the machine id: one network adapter address, chosen by a preference
// among the installed adapters, and the serial number, model and firmware revision of the first
// disk that answers one of four query methods. Nothing is kept between calls; failures show only
// in the results.
//
// The facts are read from the machine's /sys tree (and, for the fourth disk method, the disk's
// device node). platform::SysRoot() (platform/files/sys_root.h) is the prefix of that tree: "/"
// normally, a fixture tree in tests (setting "/sys_root" of the platform root).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ZJMacID {

// Interface types of the adapter list.
inline constexpr uint32_t MIB_IF_TYPE_OTHER = 1;
inline constexpr uint32_t MIB_IF_TYPE_ETHERNET = 6;
inline constexpr uint32_t MIB_IF_TYPE_PPP = 23;
inline constexpr uint32_t IF_TYPE_IEEE80211 = 71;

// One entry of the adapter list with its preference rank (0 preferred .. 3).
struct AdapterRecord {
  std::string name;
  uint8_t address[6] = {};
  uint32_t type = MIB_IF_TYPE_OTHER;
  int rank = 3;
};

// Rank from the adapter's connection entry: MediaSubType 1 and a PnpInstanceID beginning with
// "PCI" give 0, MediaSubType 2 gives 1, MediaSubType 1 otherwise 2; anything else (or no entry,
// `media_sub_type` none) 3.
int AdapterRank(std::optional<uint32_t> media_sub_type, bool pnp_on_pci);

// The adapters in list order (interface index), loopback left out; none when the list cannot be
// read or more adapters exist than the 11264-byte list holds (16).
std::optional<std::vector<AdapterRecord>> ListAdapters(const std::filesystem::path& sys_root);

// The choice among the listed adapters: the first is taken whatever its type; a later one
// replaces it only with type 6 or 23 and a strictly lower rank. `address` is all zero on entry.
void ChooseAdapter(const std::vector<AdapterRecord>& adapters, uint8_t address[6]);

// The adapter address chosen from the list; true when it is not all zero.
bool GetAdapterMacs(uint8_t address[6]);
// Always true: the adapter address, else a NetBIOS answer (here: the address of the first adapter
// in index order that has one, read without the list's 16-adapter limit), else the fallback
// address 1A 2B 3C 4D 5E 6F.
bool GetNetbiosMac(uint8_t address[6]);

// Serial number, model and firmware revision of one disk, raw bytes (zero bytes may occur).
struct DiskTexts {
  std::string serial;
  std::string model;
  std::string firmware;
};

// Text of IDENTIFY words first..last (both included): high byte then low byte of each word,
// every byte kept, trailing blanks removed.
std::string IdentifyText(const uint16_t* words, int first, int last);
// Serial (words 10-19), model (27-46) and firmware revision (23-26) of 256 IDENTIFY words.
DiskTexts TextsFromIdentify(const uint16_t* words);

// A text of a storage descriptor at `offset` (see the class rules in the .cpp), decoded into the
// 256-byte `out` as a zero-terminated text; returns `out`.
char* DecodeDescriptorText(const char* descriptor, int offset, bool swap, char* out);

// The four disk query methods, tried in this order; each walks devices 0..15 and stops at the
// first that answers. On true the texts are replaced; on false they are untouched.
bool GetDiskSerialSmart(const std::filesystem::path& sys_root, DiskTexts& texts);      // 1
bool GetDiskSerialScsi(const std::filesystem::path& sys_root, DiskTexts& texts);       // 2
bool GetDiskSerialStorage(const std::filesystem::path& sys_root, DiskTexts& texts);    // 3
bool GetDiskSerialSmartRaw(const std::filesystem::path& sys_root, DiskTexts& texts);   // 4
// The four methods in order; the first that succeeds gives the texts.
bool GetDiskSerial(const std::filesystem::path& sys_root, DiskTexts& texts);

}  // namespace ZJMacID
