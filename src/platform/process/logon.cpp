/*
 * Finds the user and the session this process was logged in under. LogonUid tries the kernel's
 * loginuid, then SUDO_UID, then the real uid. LogonSession tries the kernel session id, then
 * XDG_SESSION_ID, then a stored setting, then a name built from the uid. Both kernel reads are
 * cached per process in one atomic word that packs the pid above the value, so a forked child
 * reads them again.
 */
#include "platform/process/logon.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/files/settings.h"
#include "platform/base/text.h"

namespace platform {
namespace {

// The largest 32-bit value, which the code treats as unset; ParseUid rejects it as well.
constexpr uint64_t kUnset = 4294967295u;

// A small decimal number from a /proc file; nothing when unreadable, unset or not a number.
std::optional<uint64_t> ReadProcNumber(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  // Only the first read is parsed; an empty file or a read error gives none.
  if (n <= 0) return std::nullopt;
  uint64_t v = 0;
  ssize_t i = 0;
  // Digits stop at the first non-digit, such as a trailing newline; the check inside the loop
  // keeps the value from growing past 32 bits.
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(buf[i] - '0');
    if (v > kUnset) return std::nullopt;
  }
  if (i == 0 || v == kUnset) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseUid(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    // Unlike ReadProcNumber, any non-digit rejects the whole text.
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v >= kUnset) return std::nullopt;
  }
  return v;
}

uid_t ComputeLogonUid() {
  if (auto v = ReadProcNumber("/proc/self/loginuid")) return static_cast<uid_t>(*v);
  if (auto v = ParseUid(std::getenv("SUDO_UID"))) return static_cast<uid_t>(*v);
  return ::getuid();
}

}  // namespace

uid_t LogonUid() {
  // Kept per process: a forked child (which may have changed its user) asks again.
  static std::atomic<uint64_t> cached{0};
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  const uint64_t v = cached.load(std::memory_order_relaxed);
  // Zero means nothing cached yet; for pid 1234 and uid 1000 the word is (1234 << 32) | 1000,
  // which matches only in that pid.
  if (v != 0 && (v >> 32) == pid) return static_cast<uid_t>(v & 0xffffffffu);
  const uid_t uid = ComputeLogonUid();
  cached.store((pid << 32) | uid, std::memory_order_relaxed);
  return uid;
}

// The kernel's session id of this process, read once per process (kUnset when there is none).
static uint64_t KernelSession() {
  static std::atomic<uint64_t> cached{0};
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  const uint64_t v = cached.load(std::memory_order_relaxed);
  if (v != 0 && (v >> 32) == pid) return v & 0xffffffffu;
  // A missing session is cached as kUnset too, so it is not read again.
  const uint64_t session = ReadProcNumber("/proc/self/sessionid").value_or(kUnset);
  cached.store((pid << 32) | session, std::memory_order_relaxed);
  return session;
}

std::string LogonSession() {
  if (const uint64_t v = KernelSession(); v != kUnset) return std::to_string(v);
  if (const char* xdg = std::getenv("XDG_SESSION_ID"); xdg && IsSessionIdText(xdg)) return xdg;
  if (std::optional<std::string> s = TextSetting("/session_id")) return *s;
  // Last resort, such as "u1000" for uid 1000.
  return "u" + std::to_string(LogonUid());
}

// Root, the effective user and the logon user pass; any other uid does not.
bool IsTrustedPeerUid(uid_t uid) { return uid == 0 || uid == ::geteuid() || uid == LogonUid(); }

}  // namespace platform
