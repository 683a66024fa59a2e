/*
 * Shows desktop notifications through libnotify behind a process-wide singleton with the
 * WinToastLib calling shape. Callers set the app name and id, then call initialize, which needs a
 * reachable session bus and a notification server that answers a server-info query. Only after
 * that does showToast hand notifications over. Every member access is under the one mutex. Built
 * without libnotify, initialize always returns false and showToast always returns -1.
 */
#include "platform/desktop/toast.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/base/text.h"

#ifdef QUORVAS_HAVE_LIBNOTIFY
#include <libnotify/notify.h>
#endif

namespace WinToastLib {
namespace {

// A session bus we may talk to without starting one: an explicit address, or the per-user bus
// socket of the runtime folder.
bool SessionBusAvailable() {
  // A non-empty explicit bus address counts as available without being checked; otherwise the bus
  // is taken as present only when <XDG_RUNTIME_DIR>/bus exists and is a socket.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  const std::string socket_path = std::string(runtime) + "/bus";
  struct stat st {};
  return ::stat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

void WinToastTemplate::setTextField(const std::wstring& text, TextField field) {
  (field == FirstLine ? first_ : second_) = text;
}

WinToast* WinToast::instance() {
  static WinToast* kit = new WinToast();  // never destroyed: callers may run during shut-down
  return kit;
}

void WinToast::setAppName(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_name_ = name;
}

void WinToast::setAppUserModelId(const std::wstring& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  app_user_model_id_ = id;
}

bool WinToast::initialize() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before any early return, so every call increments it, including repeats after success
  // and calls made before the names are set.
  ++initialize_calls_;
  if (initialized_) return true;
  // Both setAppName and setAppUserModelId must come first; a failed call here can be retried once
  // they are set.
  if (app_name_.empty() || app_user_model_id_.empty()) return false;
#ifdef QUORVAS_HAVE_LIBNOTIFY
  if (!SessionBusAvailable()) return false;
  const std::string name = platform::ToUtf8(app_name_);
  // notify_init is skipped when libnotify was already initialised elsewhere in the process.
  if (!notify_is_initted() && !notify_init(name.c_str())) return false;
  char* server_name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* spec_version = nullptr;
  // The server-info round trip is what proves a server answers. The four strings are freed
  // whatever the outcome, and on failure notify_uninit undoes the init so a later call starts
  // fresh.
  const bool answered = notify_get_server_info(&server_name, &vendor, &version, &spec_version);
  g_free(server_name);
  g_free(vendor);
  g_free(version);
  g_free(spec_version);
  if (!answered) {
    notify_uninit();
    return false;
  }
  initialized_ = true;
  return true;
#else
  (void)SessionBusAvailable;
  return false;
#endif
}

bool WinToast::isInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialized_;
}

int WinToast::initializeCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initialize_calls_;
}

int64_t WinToast::showToast(const WinToastTemplate& toast, IWinToastHandler* handler) {
  (void)handler;  // the server's answers are not waited for
  std::lock_guard<std::mutex> lock(mutex_);
  // The mutex is held through the whole show, so concurrent callers never get the same id.
  if (!initialized_) return -1;
#ifdef QUORVAS_HAVE_LIBNOTIFY
  const std::string title = platform::ToUtf8(toast.textField(WinToastTemplate::FirstLine));
  const std::string body = platform::ToUtf8(toast.textField(WinToastTemplate::SecondLine));
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (!notification) return -1;
  // Long toasts stay 25 s on Windows.
  notify_notification_set_timeout(notification,
                                  toast.duration() == WinToastTemplate::Long ? 25000 : NOTIFY_EXPIRES_DEFAULT);
  // Silent maps to the suppress-sound hint; Default asks for a named sound instead.
  notify_notification_set_urgency(notification, NOTIFY_URGENCY_NORMAL);
  if (toast.audioOption() == WinToastTemplate::Silent) {
    notify_notification_set_hint(notification, "suppress-sound", g_variant_new_boolean(TRUE));
  } else {
    notify_notification_set_hint(notification, "sound-name", g_variant_new_string("message-new-instant"));
  }
  GError* error = nullptr;
  // The error and the notification reference are released either way. An id is used up only on
  // success, so shown toasts get 0, 1, 2, … with no gaps.
  const bool shown = notify_notification_show(notification, &error);
  if (error) g_error_free(error);
  g_object_unref(notification);
  return shown ? next_id_++ : -1;
#else
  (void)toast;
  return -1;
#endif
}

}  // namespace WinToastLib
