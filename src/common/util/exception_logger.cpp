#include "common/util/exception_logger.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>

#include "common/util/logger.h"
#include "platform/process/signal_stack.h"
#include "platform/process/throw_observer.h"

namespace exception_logger {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int kMaxSignal = 65;

struct sigaction g_previous[kMaxSignal];
long g_utc_offset_seconds = 0;  // local time offset at installation
std::terminate_handler g_previous_terminate = nullptr;
// Set once the logger is known to run (so Logger::Instance() exists) and the time offset is read.
std::atomic<bool> g_installed{false};

// A small append-only text builder on a caller's buffer (no allocation).
struct Out {
  char* buffer;
  size_t size;
  size_t length = 0;
  void Char(char c) {
    if (length < size) buffer[length++] = c;
  }
  void Text(const char* text) {
    while (*text) Char(*text++);
  }
  void Decimal(uint64_t value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < min_digits) digits[n++] = '0';
    while (n > 0) Char(digits[--n]);
  }
  void Hex(uint64_t value) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    while (n > 0) Char(digits[--n]);
  }
};

// Month and day of a count of days since 1970-01-01 (proleptic Gregorian calendar).
void CivilFromDays(int64_t days, unsigned* month, unsigned* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
}

void HandOn(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[signal];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
             previous.sa_handler != nullptr) {
    previous.sa_handler(signal);
    return;
  }
  // The default action or "ignore": put it back and let the signal take its course. A fault of
  // the faulting instruction repeats when the handler returns; a signal that was sent (kill,
  // raise, abort) is sent again and stays pending until the handler returns.
  ::sigaction(signal, &previous, nullptr);
  const bool sent = info == nullptr || info->si_code <= 0;
  if (sent && previous.sa_handler == SIG_DFL) {
    ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), signal);
  }
}

// The object of the last exception this thread threw (ThrownException keeps it; nothing is logged
// at a throw, since most throws are caught and handled).
thread_local const void* t_last_thrown = nullptr;

// An exception that ends the process (uncaught, or leaving a noexcept function) is logged here,
// with the object's address; then the previous handler decides. A terminate without an
// exception leaves its line to the abort that follows.
void TerminateHandler() {
  if (std::current_exception()) WriteCrashLine(kCppException, reinterpret_cast<uintptr_t>(t_last_thrown));
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void ThrownException(const void* object) noexcept { t_last_thrown = object; }

uintptr_t FaultAddress(siginfo_t* info, void* context) {
  if (context) {
    auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
#endif
  }
  return info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
}

}  // namespace

uint32_t ExceptionCode(int signal, int si_code) {
  switch (signal) {
    case SIGSEGV:
      return kAccessViolation;
    case SIGBUS:
      return kInPageError;
    case SIGILL:
      return kIllegalInstruction;
    case SIGSYS:
      return kInvalidSystemService;
    case SIGABRT:
      return kFailFast;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV:
          return kIntegerDivideByZero;
        case FPE_INTOVF:
          return kIntegerOverflow;
        case FPE_FLTDIV:
          return kFloatDivideByZero;
        default:
          return kFloatInvalidOperation;
      }
    default:
      return 0;
  }
}

size_t FormatCrashLine(char* buffer, size_t size, uint32_t code, uintptr_t address) noexcept {
  Out out{buffer, size};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t local = static_cast<int64_t>(now.tv_sec) + g_utc_offset_seconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  unsigned month = 1, day = 1;
  CivilFromDays(days, &month, &day);
  // The installer log's line prefix: "[MM-DD HH:MM:SS.mmm] [tid.pid][function]: ".
  out.Char('[');
  out.Decimal(month, 2);
  out.Char('-');
  out.Decimal(day, 2);
  out.Char(' ');
  out.Decimal(static_cast<uint64_t>(secs / 3600), 2);
  out.Char(':');
  out.Decimal(static_cast<uint64_t>(secs / 60 % 60), 2);
  out.Char(':');
  out.Decimal(static_cast<uint64_t>(secs % 60), 2);
  out.Char('.');
  out.Decimal(static_cast<uint64_t>(now.tv_nsec / 1000000), 3);
  out.Text("] [");
  out.Decimal(static_cast<uint64_t>(::syscall(SYS_gettid)));
  out.Char('.');
  out.Decimal(static_cast<uint64_t>(::getpid()));
  out.Text("][ExceptionHandler]: Crash!!!, exception code: ");
  out.Decimal(code);
  out.Text(", exception address: 0x");
  out.Hex(address);
  out.Char('\n');
  return out.length;
}

void WriteCrashLine(uint32_t code, uintptr_t address) noexcept {
  if (!g_installed.load(std::memory_order_acquire)) return;
  Logger& logger = Logger::Instance();
  if (!logger.enabled()) return;
  const int saved_errno = errno;
  char line[256];
  const size_t length = FormatCrashLine(line, sizeof(line), code, address);
  logger.WriteLineNow(line, length);
  errno = saved_errno;
}

bool InstallExceptionHandler() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (installed) return true;
  if (!Logger::Instance().enabled()) return false;

  std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&t, &tm)) g_utc_offset_seconds = tm.tm_gmtoff;
  g_installed.store(true, std::memory_order_release);

  // An alternate stack for this thread, so that a stack overflow on it can still be logged; every
  // other thread gets its own when it starts (platform/process/signal_stack.h).
  platform::InstallSignalStackForThisThread();

  for (int signal : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = &ExceptionHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigaction(signal, &action, &g_previous[signal]);
  }
  g_previous_terminate = std::set_terminate(&TerminateHandler);
  platform::SetThrowObserver(&ThrownException);
  installed = true;
  return true;
}

}  // namespace exception_logger

void ExceptionHandler(int signal, siginfo_t* info, void* context) {
  const int si_code = info ? info->si_code : 0;
  exception_logger::WriteCrashLine(exception_logger::ExceptionCode(signal, si_code),
                                   exception_logger::FaultAddress(info, context));
  exception_logger::HandOn(signal, info, context);
}
