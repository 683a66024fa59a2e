// The display controllers of the PCI bus as the kernel shows them under /sys (through the
// "/sys_root" setting): which devices are display adapters, their names in pci.ids, the kernel
// driver bound to each and the memory the kernel reports for it. The GPU list of the system
// information and the display report both read adapters through here.
//
// Any thread may call these; nothing is cached. Every file read is bounded, and a missing or
// malformed file gives an empty or absent fact, never an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pci {

// A number written in hexadecimal ("0x8086" or "8086") as the only word of a small file.
std::optional<uint32_t> ReadHex(const std::filesystem::path& file);

// The PCI devices of display class (0x03xxxx), as host paths under the "/sys_root" tree, in
// the order of their slot names.
std::vector<std::filesystem::path> DisplayDevices();

// Names in pci.ids (/usr/share/misc/pci.ids, else /usr/share/hwdata/pci.ids), empty when unknown.
std::wstring VendorName(uint32_t vendor);
std::wstring DeviceName(uint32_t vendor, uint32_t device);

// The driver bound to a PCI device: its kernel module, the module's version where it declares one
// (else the kernel release: an in-tree driver), the kernel build's date when the kernel states
// it, and the module's loaded size. Everything empty (0) when no driver is bound.
struct DriverFacts {
  std::wstring module;
  std::wstring version;
  int year = 0, month = 0, day = 0;  // 0 when unknown
  uint64_t size_bytes = 0;
};
DriverFacts KernelDriverFacts(const std::filesystem::path& device);

// The adapter's own memory in bytes where the kernel shows it: the VRAM total the driver
// publishes (amdgpu's mem_info_vram_total), else the largest prefetchable memory window of the
// device's resources. 0 when neither is known.
uint64_t AdapterMemoryBytes(const std::filesystem::path& device);

}  // namespace pci
