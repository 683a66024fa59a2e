// The machine's OpenGL and display-adapter facts, held once per process.
//
// The installer does not probe OpenGL itself: the product's assistant "QuorvasAssistant.exe",
// started with "--check-opengl-process", leaves the facts under the product's
// "Env\GraphicInfo\QuorvasAssistant.exe" key; the detector starts it at most once every 15 days
// and reads the cached values. The adapter facts (driver of the OpenGL adapter, a second adapter,
// the adapter count) come from the display report and are cached under
// "Env\GraphicInfo\dxdiag.exe", in HKCU and HKLM.
//
//   GraphicInfoDetector& gpu = GraphicInfoDetector::Instance();
//   gpu.WaitOpenglInfo();                        // may run the assistant (up to ~10 s)
//   std::string renderer = gpu.GetOpenglRenderer();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/probe/display_report.h"

class GraphicInfoDetector {
 public:
  // The one detector of the process, built on first use with both caches loaded.
  static GraphicInfoDetector& Instance();

  // A detector with both caches loaded; starts no process and no thread. The process uses
  // Instance(); separate detectors exist for tests.
  GraphicInfoDetector();
  // Stops the delayed display report and waits for it.
  ~GraphicInfoDetector();
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // Brings the OpenGL facts up to date on the calling thread; ends with `fetched` set.
  void FetchOpenglInfo();
  // Returns at once when there is no assistant; else fetches and waits until `fetched` is set.
  void WaitOpenglInfo();

  // The assistant beside the running executable, else in the application's version folder; ""
  // when neither exists.
  static std::wstring FindAssistantExe();
  // Runs the assistant's OpenGL check: 1000 when there is none or the first (restricted) run
  // succeeded, else the result of the second start.
  int32_t RunOpenglChecker();
  bool LoadOpenglCache();
  void LoadDxdiagCache();
  void SaveDxdiagCache();
  bool HasDxdiagCache();
  // Once per process (shared with the immediate report of FetchOpenglInfo): starts the delayed
  // display report (60 one-second waits, then the report).
  void DelayGetSecondGraphicCardInfo();
  // The immediate display report: runs the tool and applies its adapters.
  void GetSecondGraphicCardInfo();
  // Applies the adapters once per process.
  void MatchCards(const std::vector<DisplayCard>& cards);
  void ApplyCards(const std::vector<DisplayCard>& cards);

  // The display report and the vendor class (display_report.cpp).
  static void ParseDxdiag(std::vector<DisplayCard>& cards);
  static std::string ClassifyVendor(const std::string& vendor, const std::string& renderer);

  // Cache values under Env\GraphicInfo\<"dxdiag.exe" or "QuorvasAssistant.exe">: reads take HKCU,
  // then HKLM when HKCU gives ""/0 or nothing; writes go to HKCU, then HKLM.
  static std::string ReadCacheString(const std::wstring& name, bool dxdiag);
  static uint64_t ReadCacheQword(const std::wstring& name, bool dxdiag);
  static void WriteCacheString(const std::wstring& name, const std::string& value, bool dxdiag);
  static void WriteCacheQword(const std::wstring& name, uint64_t value, bool dxdiag);

  // Copies of the fields, taken under the lock; none of them fetches.
  bool IsFetched();
  int32_t GetOpenglMajorVersion();
  int32_t GetOpenglMinorVersion();
  std::string GetOpenglVendor();
  std::string GetOpenglRenderer();
  std::string GetOpenglVersion();
  std::string GetVendorClass();
  std::string GetOpenglDriverVersion();
  std::string GetOpenglDriverPublishDate();
  std::string GetSecondGCVendor();
  std::string GetSecondGCRenderer();
  std::string GetSecondGCDriverVersion();
  std::string GetSecondGCDriverPublishDate();
  int32_t GetGraphicCardCount();

  // Stops and waits for the delayed task now (the destructor does the same).
  void StopDelayedTask();

 private:
  void StartImmediateReport();
  bool ExeIsStore() const;

  bool fetched = false;
  int32_t openglMajorVersion = 0;
  int32_t openglMinorVersion = 0;
  std::string openglVendor;
  std::string openglRenderer;
  std::string openglVersion;
  std::string vendorClass;
  std::string openglDriverVersion;
  std::string openglDriverPublishDate;
  std::string secondGCVendor;
  std::string secondGCRenderer;
  std::string secondGCDriverVersion;
  std::string secondGCDriverPublishDate;
  int32_t graphicCardCount = 1;
  std::mutex lock;
  std::condition_variable fetchedChanged;
  std::future<void> delayedTask;
  bool stopRequested = false;

  std::once_flag reportOnce;  // one display report per process, immediate or delayed
  std::once_flag applyOnce;   // one ApplyCards per process
};
