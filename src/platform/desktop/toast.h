// Desktop notifications ("toasts") in the shape of the WinToastLib kit, shown through libnotify.
//
//   auto* kit = WinToastLib::WinToast::instance();
//   kit->setAppName(L"Name");
//   kit->setAppUserModelId(L"Name");
//   if (kit->initialize()) {
//     WinToastLib::WinToastTemplate toast(WinToastLib::WinToastTemplate::Text02);
//     toast.setTextField(L"title", WinToastLib::WinToastTemplate::FirstLine);
//     toast.setTextField(L"text", WinToastLib::WinToastTemplate::SecondLine);
//     kit->showToast(toast, &handler);
//   }
//
// initialize() fails when no notification server answers on the session bus (no session bus
// address, or the server does not reply). It never starts a bus of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace WinToastLib {

class IWinToastHandler {
 public:
  enum WinToastDismissalReason { UserCanceled = 0, ApplicationHidden = 1, TimedOut = 2 };
  virtual ~IWinToastHandler() = default;
  virtual void toastActivated() const = 0;
  virtual void toastActivated(int action_index) const = 0;
  virtual void toastDismissed(WinToastDismissalReason state) const = 0;
  virtual void toastFailed() const = 0;
};

class WinToastTemplate {
 public:
  enum WinToastTemplateType { Text01 = 0, Text02 = 1 };
  enum TextField { FirstLine = 0, SecondLine = 1 };
  enum Duration { System = 0, Short = 1, Long = 2 };
  enum AudioOption { Default = 0, Silent = 1 };

  explicit WinToastTemplate(WinToastTemplateType type = Text02) : type_(type) {}
  void setTextField(const std::wstring& text, TextField field);
  void setDuration(Duration duration) { duration_ = duration; }
  void setAudioOption(AudioOption option) { audio_ = option; }

  const std::wstring& textField(TextField field) const { return field == FirstLine ? first_ : second_; }
  Duration duration() const { return duration_; }
  AudioOption audioOption() const { return audio_; }
  WinToastTemplateType type() const { return type_; }

 private:
  WinToastTemplateType type_;
  std::wstring first_;
  std::wstring second_;
  Duration duration_ = System;
  AudioOption audio_ = Default;
};

class WinToast {
 public:
  static WinToast* instance();

  void setAppName(const std::wstring& name);
  void setAppUserModelId(const std::wstring& id);
  // Connects to the notification server; true when one answers.
  bool initialize();
  bool isInitialized() const;
  // Shows the toast; an id (>= 0) when it was handed to the server, -1 otherwise. Does not wait
  // for the user.
  int64_t showToast(const WinToastTemplate& toast, IWinToastHandler* handler);

  // How often initialize() ran in this process (for tests).
  int initializeCalls() const;

 private:
  WinToast() = default;

  mutable std::mutex mutex_;
  std::wstring app_name_;
  std::wstring app_user_model_id_;
  bool initialized_ = false;
  int initialize_calls_ = 0;
  int64_t next_id_ = 0;
};

}  // namespace WinToastLib
