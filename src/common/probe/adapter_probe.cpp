/*
 * Turns a /sys tree into the inputs of the machine id. The net class folder becomes a ranked
 * adapter list, from which ChooseAdapter keeps one address. The block, nvme and ATA folders become
 * 256 IDENTIFY words or descriptor strings, which give the serial, model and firmware texts. All
 * disk methods walk the same sorted, capped list from PhysicalDrives. Each method cuts its texts
 * with either TextsFromIdentify or DecodeDescriptorText. The character-class helpers below ignore
 * the locale, so any byte of a file gives the same answer.
 */
#include "common/probe/adapter_probe.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/files/root.h"
#include "platform/files/sys_root.h"

namespace fs = std::filesystem;

namespace ZJMacID {
namespace {

// GetNetbiosMac copies this address when no adapter has a non-zero one.
constexpr uint8_t kFallbackMac[6] = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
// Together with the record size this bounds ListAdapters: 11264 / 704 = 16 adapters at most.
constexpr size_t kAdapterListBytes = 11264;
constexpr size_t kAdapterRecordBytes = 704;  // one IP_ADAPTER_INFO
// Caps both the drives PhysicalDrives returns and the nvme controllers GetDiskSerialScsi tries
// (nvme0 to nvme15).
constexpr int kDeviceCount = 16;

// ARP hardware types as the sysfs "type" attribute reports them; any other value leaves an adapter
// at MIB_IF_TYPE_OTHER.
constexpr int kArphrdEther = 1;
constexpr int kArphrdPpp = 512;
constexpr int kArphrdLoopback = 772;

// Character classes of the "C" locale, safe for any byte.
bool IsPrint(unsigned char c) { return c >= 0x20 && c <= 0x7E; }
// Blank plus the control characters 0x09 to 0x0D (tab, line feed, vertical tab, form feed,
// carriage return).
bool IsSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Only lower-case hex letters count, so callers lower a letter before asking.
int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool AllZero(const uint8_t address[6]) {
  return std::all_of(address, address + 6, [](uint8_t b) { return b == 0; });
}

// A sysfs attribute: its bytes, the final line feed removed; none when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error after opening gives none; an empty file is still a text.
  if (in.bad()) return std::nullopt;
  // Only one final line feed goes, so "x\n\n" keeps one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::optional<long> ReadNumber(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    // Base 0 reads a "0x" prefix as hexadecimal and a leading 0 as octal. Characters after the
    // number are ignored, so "1 x" reads 1. A text with no digits throws and gives none.
    const long value = std::stol(*text, &used, 0);
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

bool ParseMac(const std::string& text, uint8_t address[6]) {
  // Each group is read as an unsigned hex number and cut to its low byte. On failure `address`
  // keeps its old bytes, because the values go to a local array first.
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) !=
      6) {
    return false;
  }
  for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(v[i]);
  return true;
}

bool IsUnder(const fs::path& path, const fs::path& base) {
  // The four-iterator mismatch stops at the shorter path, so `base` is an ancestor only when its
  // components run out first. Components compare whole, so /sys/dev is not a base of
  // /sys/devices/x.
  auto mismatch = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
  return mismatch.first == base.end();
}

// Whether the device sits on a PCI function: the first ancestor that is a bus device decides
// (a virtio function counts as the PCI device that carries it; a USB adapter does not).
bool OnPciBus(const fs::path& sys_root, const fs::path& device_link) {
  std::error_code ec;
  fs::path device = fs::canonical(device_link, ec);
  if (ec) return false;
  const fs::path devices = fs::weakly_canonical(sys_root / "sys" / "devices", ec);
  // The climb stops at the devices root, on leaving that tree, or after 64 levels, whichever comes
  // first.
  for (int depth = 0; depth < 64 && IsUnder(device, devices) && device != devices; ++depth) {
    // An ancestor without a readable subsystem link, or on another bus, is passed over and the
    // climb goes on.
    const fs::path subsystem = fs::read_symlink(device / "subsystem", ec);
    if (!ec) {
      const std::string bus = subsystem.filename().string();
      if (bus == "pci") return true;
      if (bus == "usb") return false;
    }
    device = device.parent_path();
  }
  return false;
}

// Physical drives in the order PhysicalDrive0, 1, ...: the block devices that are disks.
std::vector<std::string> PhysicalDrives(const fs::path& sys_root) {
  static const char* const kVirtual[] = {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"};
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list.
  for (const auto& entry : fs::directory_iterator(sys_root / "sys" / "block", ec)) {
    const std::string name = entry.path().filename().string();
    bool skip = false;
    // The match is by prefix, so "sr" drops sr0 and "dm-" drops dm-0.
    for (const char* prefix : kVirtual) skip = skip || name.rfind(prefix, 0) == 0;
    if (!skip) names.push_back(name);
  }
  // Sorting by name fixes the drive numbers: nvme0n1, sda and sdb become drives 0, 1 and 2. Only
  // the first 16 names are kept.
  std::sort(names.begin(), names.end());
  if (names.size() > static_cast<size_t>(kDeviceCount)) names.resize(kDeviceCount);
  return names;
}

// 256 IDENTIFY words from the hexadecimal word dump of an ATA device ("id" attribute).
bool ParseIdentifyDump(const std::string& dump, uint16_t words[256]) {
  std::istringstream in(dump);
  std::string token;
  int count = 0;
  // Tokens after the 256th are ignored; fewer than 256 makes the dump fail.
  while (count < 256 && in >> token) {
    // Each token is one word of at most four hex digits in either case, so a token like "12345" or
    // "0g" fails the whole dump.
    if (token.size() > 4) return false;
    unsigned value = 0;
    for (char c : token) {
      const int v = HexValue(static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))));
      if (v < 0) return false;
      value = value * 16 + static_cast<unsigned>(v);
    }
    words[count++] = static_cast<uint16_t>(value);
  }
  return count == 256;
}

// The IDENTIFY dump of the ATA device behind a block device, found under its ATA port.
std::optional<std::string> AtaIdentifyDump(const fs::path& sys_root, const std::string& block) {
  std::error_code ec;
  fs::path device = fs::canonical(sys_root / "sys" / "block" / block / "device", ec);
  if (ec) return std::nullopt;
  const fs::path devices = fs::weakly_canonical(sys_root / "sys" / "devices", ec);
  for (int depth = 0; depth < 64 && IsUnder(device, devices) && device != devices; ++depth) {
    const std::string name = device.filename().string();
    // The first ancestor named "ata" followed only by digits is taken as the port. Reaching the
    // devices root without one gives none.
    if (name.size() > 3 && name.rfind("ata", 0) == 0 &&
        std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::vector<fs::path> dumps;
      for (auto it = fs::recursive_directory_iterator(device, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Entries more than four levels below the port are not entered, which bounds the search in
        // large subtrees.
        if (it.depth() > 4) {
          it.disable_recursion_pending();
          continue;
        }
        const fs::path& p = it->path();
        // A dump is a file named "id" whose grandparent folder is named ata_device.
        if (p.filename() == "id" && p.parent_path().parent_path().filename() == "ata_device") {
          dumps.push_back(p);
        }
      }
      if (dumps.empty()) return std::nullopt;
      // Sorting picks the same dump on every run when the port holds several devices.
      std::sort(dumps.begin(), dumps.end());
      return ReadAttribute(dumps.front());
    }
    device = device.parent_path();
  }
  return std::nullopt;
}

// IDENTIFY words made from three texts as a drive would hold them (blank-padded, two characters
// per word, the first in the high byte).
void WordsFromTexts(const std::string& serial, const std::string& model,
                    const std::string& firmware, uint16_t words[256]) {
  // Zeroing first leaves every word outside the three texts at 0.
  std::fill(words, words + 256, 0);
  auto put = [&](const std::string& text, int first, int count) {
    // Each text is cut to two bytes per word and blank-padded. For example serial "AB" gives word
    // 10 = 0x4142 and words 11 to 19 = 0x2020.
    std::string padded = text.substr(0, static_cast<size_t>(count) * 2);
    padded.resize(static_cast<size_t>(count) * 2, ' ');
    for (int i = 0; i < count; ++i) {
      words[first + i] = static_cast<uint16_t>(
          (static_cast<unsigned char>(padded[2 * i]) << 8) |
          static_cast<unsigned char>(padded[2 * i + 1]));
    }
  };
  // These word ranges match TextsFromIdentify, so it reads the same texts back.
  put(serial, 10, 10);
  put(firmware, 23, 4);
  put(model, 27, 20);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && IsSpace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

int AdapterRank(std::optional<uint32_t> media_sub_type, bool pnp_on_pci) {
  // `pnp_on_pci` only matters for media type 1.
  if (!media_sub_type) return 3;
  if (*media_sub_type == 1) return pnp_on_pci ? 0 : 2;
  if (*media_sub_type == 2) return 1;
  return 3;
}

namespace {

// More interfaces than any machine has: a folder listing past this is not read further.
constexpr size_t kMaxInterfaces = 4096;

// Every adapter but loopback, in interface-index order; none when the list cannot be read.
std::optional<std::vector<AdapterRecord>> ReadAdapters(const fs::path& sys_root) {
  const fs::path net = sys_root / "sys" / "class" / "net";
  std::error_code ec;
  std::vector<std::pair<long, AdapterRecord>> found;
  for (const auto& entry : fs::directory_iterator(net, ec)) {
    // Interfaces past the cap are left out without notice.
    if (found.size() >= kMaxInterfaces) break;
    const fs::path dir = entry.path();
    // An unreadable type reads as -1. The adapter then keeps type OTHER and, being neither
    // wireless nor Ethernet, gets no media value.
    const long arp_type = ReadNumber(dir / "type").value_or(-1);
    if (arp_type == kArphrdLoopback) continue;
    AdapterRecord record;
    record.name = dir.filename().string();
    // An unreadable or malformed address leaves the record's six zero bytes.
    if (const auto address = ReadAttribute(dir / "address")) ParseMac(*address, record.address);
    const bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    if (arp_type == kArphrdEther) {
      record.type = wireless ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
    } else if (arp_type == kArphrdPpp) {
      record.type = MIB_IF_TYPE_PPP;
    }
    // The connection entry exists only for adapters that sit on a device.
    const fs::path device = dir / "device";
    // Without a device link the rank stays 3.
    if (fs::exists(device, ec)) {
      std::optional<uint32_t> media;
      // Wireless gives media 2 (rank 1). Wired Ethernet gives media 1, which is rank 0 on PCI and
      // rank 2 otherwise. Anything else gives no media (rank 3).
      if (wireless) {
        media = 2;
      } else if (arp_type == kArphrdEther) {
        media = 1;
      }
      record.rank = AdapterRank(media, OnPciBus(sys_root, device));
    }
    // A missing ifindex sorts as 0, ahead of every indexed adapter.
    found.emplace_back(ReadNumber(dir / "ifindex").value_or(0), std::move(record));
  }
  // An error left in `ec` after the walk gives none instead of a partial list.
  if (ec) return std::nullopt;
  // A stable sort keeps directory order among adapters with equal indexes.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AdapterRecord> adapters;
  for (auto& [index, record] : found) adapters.push_back(std::move(record));
  return adapters;
}

}  // namespace

std::optional<std::vector<AdapterRecord>> ListAdapters(const fs::path& sys_root) {
  std::optional<std::vector<AdapterRecord>> adapters = ReadAdapters(sys_root);
  // For example, 17 adapters need 17 × 704 = 11968 bytes, more than 11264, so the result is none.
  if (adapters && adapters->size() * kAdapterRecordBytes > kAdapterListBytes) return std::nullopt;
  return adapters;
}

void ChooseAdapter(const std::vector<AdapterRecord>& adapters, uint8_t address[6]) {
  int best_rank = 3;
  for (const AdapterRecord& adapter : adapters) {
    // While the address is still all zero each adapter is taken whatever its type. So an adapter
    // whose own address is zero lets the next one in.
    if (AllZero(address)) {
      std::memcpy(address, adapter.address, 6);
      best_rank = adapter.rank;
    } else if ((adapter.type == MIB_IF_TYPE_ETHERNET || adapter.type == MIB_IF_TYPE_PPP) &&
               adapter.rank < best_rank) {
      std::memcpy(address, adapter.address, 6);
      best_rank = adapter.rank;
    }
  }
}

bool GetAdapterMacs(uint8_t address[6]) {
  // When no list can be had, `address` stays as the caller gave it.
  if (const auto adapters = ListAdapters(platform::SysRoot())) ChooseAdapter(*adapters, address);
  return !AllZero(address);
}

bool GetNetbiosMac(uint8_t address[6]) {
  // A false result here means `address` is still all zero.
  if (GetAdapterMacs(address)) return true;
  // The adapter-status answer of NetBIOS: the address of the first adapter, in index order, that
  // has one. It matters where the adapter list did not fit (more than 16 adapters), so that such
  // machines do not all share the fallback address.
  if (const auto adapters = ReadAdapters(platform::SysRoot())) {
    for (const AdapterRecord& adapter : *adapters) {
      if (!AllZero(adapter.address)) {
        std::memcpy(address, adapter.address, 6);
        return true;
      }
    }
  }
  std::memcpy(address, kFallbackMac, 6);
  return true;
}

// Zero bytes are kept and only trailing blanks removed. For example word 0x4142 adds byte 0x41,
// then 0x42.
std::string IdentifyText(const uint16_t* words, int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) {
    text.push_back(static_cast<char>(words[i] >> 8));
    text.push_back(static_cast<char>(words[i] & 0xFF));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

DiskTexts TextsFromIdentify(const uint16_t* words) {
  DiskTexts texts;
  texts.serial = IdentifyText(words, 10, 19);
  texts.model = IdentifyText(words, 27, 46);
  texts.firmware = IdentifyText(words, 23, 26);
  return texts;
}

char* DecodeDescriptorText(const char* descriptor, int offset, bool swap, char* out) {
  constexpr size_t kMax = 254;  // a longer text is cut (room for the swap and the zero)
  out[0] = '\0';
  // An offset of 0 (a string that was never placed) or less gives the empty text.
  if (offset <= 0) return out;
  const auto* source = reinterpret_cast<const unsigned char*>(descriptor + offset);

  size_t length = 0;
  bool decoded = true;
  int high = -1;
  // The first pass reads the text as hex byte pairs, with whitespace counting as digit 0 and
  // capitals lowered. For example "4142" gives bytes 0x41 0x42; an odd last digit is dropped.
  for (size_t i = 0; source[i] != 0; ++i) {
    const unsigned char c = source[i];
    int value = IsSpace(c) ? 0 : HexValue(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (value < 0) {
      decoded = false;
      break;
    }
    if (high < 0) {
      high = value;
      continue;
    }
    const auto byte = static_cast<unsigned char>(high * 16 + value);
    high = -1;
    // A non-hex character, or a decoded byte that is neither zero nor printable, abandons the hex
    // reading.
    if (byte != 0 && !IsPrint(byte)) {
      decoded = false;
      break;
    }
    if (length < kMax) out[length++] = static_cast<char>(byte);
  }
  out[length] = '\0';
  length = std::strlen(out);  // a decoded zero byte ends the text

  // The fallback takes the text literally when every character is printable, else the result is
  // empty. So "4142" is read as hex, but "1234" stays literal because 0x12 is not printable.
  if (!decoded) {
    length = 0;
    size_t i = 0;
    for (; source[i] != 0 && IsPrint(source[i]); ++i) {
      if (length < kMax) out[length++] = static_cast<char>(source[i]);
    }
    if (source[i] != 0) length = 0;  // a character that is not printable
    out[length] = '\0';
  }

  // The swap exchanges each byte pair, so "2143" becomes "1234". With an odd length the last byte
  // trades places with the terminator, which is why out[length + 1] is zeroed first; "abc" ends as
  // "ba".
  if (swap && length > 0) {
    out[length + 1] = '\0';
    for (size_t pair = 0; pair < (length + 1) / 2; ++pair) {
      std::swap(out[2 * pair], out[2 * pair + 1]);
    }
    length = std::strlen(out);
  }

  // Leading and trailing whitespace is trimmed last, after any swap.
  size_t begin = 0;
  while (begin < length && IsSpace(static_cast<unsigned char>(out[begin]))) ++begin;
  while (length > begin && IsSpace(static_cast<unsigned char>(out[length - 1]))) --length;
  std::memmove(out, out + begin, length - begin);
  out[length - begin] = '\0';
  return out;
}

bool GetDiskSerialSmart(const fs::path& sys_root, DiskTexts& texts) {
  for (const std::string& drive : PhysicalDrives(sys_root)) {
    const auto dump = AtaIdentifyDump(sys_root, drive);
    // Drives with no ATA port, or whose dump is not 256 valid words, are passed over.
    if (!dump) continue;  // no ATA device behind it: the device map is empty
    uint16_t words[256];
    if (!ParseIdentifyDump(*dump, words)) continue;
    texts = TextsFromIdentify(words);
    return true;
  }
  return false;
}

bool GetDiskSerialScsi(const fs::path& sys_root, DiskTexts& texts) {
  const fs::path controllers = sys_root / "sys" / "class" / "nvme";
  // Controllers are probed by name (nvme0 to nvme15), not by listing, so a missing number just
  // moves on to the next.
  for (int n = 0; n < kDeviceCount; ++n) {
    const fs::path controller = controllers / ("nvme" + std::to_string(n));
    const auto model = ReadAttribute(controller / "model");
    if (!model) continue;
    uint16_t words[256];
    // Only the model is required; a missing serial or firmware becomes a field of blanks.
    WordsFromTexts(Trimmed(ReadAttribute(controller / "serial").value_or("")), Trimmed(*model),
                   Trimmed(ReadAttribute(controller / "firmware_rev").value_or("")), words);
    // The low byte of word 27 is the model's second byte. After blank padding it is zero only when
    // that byte itself is a zero byte.
    if ((words[27] & 0xFF) == 0) continue;  // byte 54 of the IDENTIFY data
    texts = TextsFromIdentify(words);
    return true;
  }
  return false;
}

// The serial as the storage query of Windows hands it over for an ATA drive: the identify bytes,
// pairwise swapped (blank-padded to an even length), as lower-case hexadecimal text. Decoding and
// un-swapping it as the descriptor reader does gives back exactly the drive's serial.
static std::string StorageQuerySerialForm(std::string serial) {
  // An odd length gets a blank so every byte has a partner. For example "ABC" becomes "ABC " and
  // then "42412043".
  if (serial.size() % 2 != 0) serial.push_back(' ');
  static constexpr char kHex[] = "0123456789abcdef";
  std::string form;
  form.reserve(serial.size() * 2);
  for (size_t i = 0; i + 1 < serial.size(); i += 2) {
    for (const unsigned char byte : {static_cast<unsigned char>(serial[i + 1]),
                                     static_cast<unsigned char>(serial[i])}) {
      form.push_back(kHex[byte >> 4]);
      form.push_back(kHex[byte & 0x0F]);
    }
  }
  return form;
}

bool GetDiskSerialStorage(const fs::path& sys_root, DiskTexts& texts) {
  for (const std::string& drive : PhysicalDrives(sys_root)) {
    const fs::path block = sys_root / "sys" / "block" / drive;
    const fs::path device = block / "device";
    auto first_of = [](std::initializer_list<fs::path> paths) -> std::string {
      for (const fs::path& p : paths) {
        if (auto text = ReadAttribute(p)) return *text;
      }
      return {};
    };
    const std::string model = first_of({device / "model"});
    // In each list the first readable path wins, even when its text is empty.
    const std::string revision = first_of({device / "rev", device / "firmware_rev"});
    std::string serial = first_of({device / "serial", block / "serial"});
    if (serial.empty()) {
      // The unit serial number page: four header bytes, then the number.
      const std::string page = first_of({device / "vpd_pg80"});
      // Byte 3 holds the length; substr clips it to the bytes present.
      if (page.size() > 4) serial = page.substr(4, static_cast<unsigned char>(page[3]));
    }
    // The storage device descriptor: a header, then the zero-terminated strings.
    std::vector<char> descriptor(2048, '\0');
    // Strings start after a 64-byte header. The vector is pre-zeroed, so each placed text is
    // already zero-terminated.
    size_t next = 64;
    auto place = [&](const std::string& text) -> int {
      // A text that is empty or would run past the 2048 bytes gets offset 0, which the decoder
      // turns into an empty text.
      if (text.empty() || next + text.size() + 1 > descriptor.size()) return 0;
      const int offset = static_cast<int>(next);
      std::memcpy(descriptor.data() + next, text.data(), text.size());
      next += text.size() + 1;
      return offset;
    };
    // Model and revision go in raw. The serial goes in swapped hex form and is decoded with swap,
    // so "42412043" comes back as "ABC".
    const int product_offset = place(model);
    const int revision_offset = place(revision);
    const int serial_offset = place(StorageQuerySerialForm(serial));
    char model_out[256], revision_out[256], serial_out[256] = {};
    DecodeDescriptorText(descriptor.data(), product_offset, false, model_out);
    DecodeDescriptorText(descriptor.data(), revision_offset, false, revision_out);
    DecodeDescriptorText(descriptor.data(), serial_offset, true, serial_out);
    // A drive counts only when the serial starts with a letter or digit, or is longer than 19
    // characters with one at index 19. An empty serial never passes.
    const bool has_19 = std::strlen(serial_out) > 19;
    if (!IsAlnum(static_cast<unsigned char>(serial_out[0])) &&
        !(has_19 && IsAlnum(static_cast<unsigned char>(serial_out[19])))) {
      continue;
    }
    texts.serial = serial_out;
    texts.model = model_out;
    texts.firmware = revision_out;
    return true;
  }
  return false;
}

bool GetDiskSerialSmartRaw(const fs::path& sys_root, DiskTexts& texts) {
  for (const std::string& drive : PhysicalDrives(sys_root)) {
    const fs::path node = sys_root / "dev" / drive;
    // O_NONBLOCK lets the open return at once for a drive without media; a node that cannot be
    // opened is skipped.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    uint16_t words[256] = {};
    // HDIO_GET_IDENTITY fills the 256 words. The descriptor is closed before the result is
    // checked, so it is released on both outcomes.
    const int rc = ::ioctl(fd, HDIO_GET_IDENTITY, words);
    ::close(fd);
    if (rc != 0) continue;
    texts = TextsFromIdentify(words);
    return true;
  }
  return false;
}

bool GetDiskSerial(const fs::path& sys_root, DiskTexts& texts) {
  // Short-circuit order: a later method runs only when every earlier one returned false.
  return GetDiskSerialSmart(sys_root, texts) || GetDiskSerialScsi(sys_root, texts) ||
         GetDiskSerialStorage(sys_root, texts) || GetDiskSerialSmartRaw(sys_root, texts);
}

}  // namespace ZJMacID
