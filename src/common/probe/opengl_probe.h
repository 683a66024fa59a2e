// Two probes beside the graphics detector: the OpenGL demo ("opengl_checker.exe", run once and its
// exit code kept as HKLM Env "OpenglDemoResult") and the GPU driver profile that makes the
// NVIDIA driver run the product's assistant on the NVIDIA adapter.
//
// The NVIDIA driver interface is the library "nvapi64.dll", loaded only from the emulated
// system folder C:\Windows\System32 and only when no other user can change it; on a machine
// without it the profile step does nothing.
#pragma once

#include <cstdint>
#include <string>

class OpenglChecker {
 public:
  // Absence marker of "OpenglDemoResult".
  static constexpr int32_t kNoResult = -10240;
  // The stored result (low 32 bits), or kNoResult; then, at the first such call of the process,
  // RunDemo starts on a detached thread.
  static int32_t GetDemoResult();
  // Runs the demo hidden from the application's version folder, waits for it and stores its
  // result; does nothing when "OpenglDemoResult" reads 0 or the demo is missing.
  static void RunDemo();
};

// The driver-settings structures the profile step hands to the driver (all text UTF-16).
namespace nvdrs {
constexpr size_t kStringChars = 2048;
using NvString = char16_t[kStringChars];

struct Profile {
  uint32_t version;
  NvString profileName;
  uint32_t gpuSupport;
  uint32_t isPredefined;
  uint32_t numOfApps;
  uint32_t numOfSettings;
};
struct Application {
  uint32_t version;
  uint32_t isPredefined;
  NvString appName;
  NvString userFriendlyName;
  NvString launcher;
  NvString fileInFolder;
  uint32_t flags;
  NvString commandLine;
};
struct BinaryValue {
  uint32_t valueLength;
  uint8_t valueData[4096];
};
union SettingValue {
  uint32_t u32Value;
  BinaryValue binaryValue;
  NvString wszValue;
};
struct Setting {
  uint32_t version;
  NvString settingName;
  uint32_t settingId;
  uint32_t settingType;
  uint32_t settingLocation;
  uint32_t isCurrentPredefined;
  uint32_t isPredefinedValid;
  SettingValue predefinedValue;
  SettingValue currentValue;
};

constexpr uint32_t kProfileVersion = 0x00011014;      // version 1
constexpr uint32_t kApplicationVersion = 0x0004500C;  // version 4
constexpr uint32_t kSettingVersion = 0x00013020;      // version 1
static_assert(sizeof(Profile) == (kProfileVersion & 0xFFFF));
static_assert(sizeof(Application) == (kApplicationVersion & 0xFFFF));
static_assert(sizeof(Setting) == (kSettingVersion & 0xFFFF));

constexpr uint32_t kOglThreadControlId = 0x20C1221E;
constexpr uint32_t kShimMcCompatId = 0x10F9DC80;
constexpr uint32_t kShimRenderingModeId = 0x10F9DC81;
constexpr uint32_t kShimRenderingOptionsId = 0x10F9DC84;

// Interface ids of nvapi_QueryInterface.
constexpr uint32_t kInitialize = 0x0150E828;
constexpr uint32_t kCreateSession = 0x0694D52E;
constexpr uint32_t kDestroySession = 0xDAD9CFF8;
constexpr uint32_t kUnload = 0xD22BDD7E;
constexpr uint32_t kLoadSettings = 0x375DBD6B;
constexpr uint32_t kCreateProfile = 0xCC176068;
constexpr uint32_t kCreateApplication = 0x4347A9DE;
constexpr uint32_t kSaveSettings = 0xFCBC7E14;
constexpr uint32_t kSetSetting = 0x577DD202;
constexpr uint32_t kFindProfileByName = 0x7E4A9A0B;

using QueryInterfaceFn = void* (*)(uint32_t id);
}  // namespace nvdrs

class NvidiaProfile {
 public:
  // Creates (or reuses) the profile "<assistant stem> Nvidia Profile" for the assistant and sets
  // its four settings; true when the settings were saved.
  static bool Apply(const std::wstring& assistant_path);
  // OpenGL threaded optimisation for a machine with that many hardware threads: 2 (off) below 6,
  // else 0 (driver default).
  static uint32_t ThreadControlValue(unsigned hardware_threads);
  // Replaces the library's nvapi_QueryInterface (nullptr: load the library again). For tests.
  static void SetQueryInterfaceForTesting(nvdrs::QueryInterfaceFn query);
};
