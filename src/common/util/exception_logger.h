// The exception logger: a trace in the installer log of every fatal fault and every uncaught C++
// exception of the process, so that a crash can be traced afterwards. It writes one line
//   "Crash!!!, exception code: {}, exception address: {}"
// (function name "ExceptionHandler") and never handles anything: what ends the process, and how,
// stays exactly as it would have been without it.
//
// Faults arrive as signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS); their codes are
// the Windows exception codes of the same faults (an access violation reads 3221225477). A C++
// exception is logged when it ends the process (thrown and never caught, or leaving a noexcept
// function), with the code of a thrown C++ exception (3765269347) and the address of the exception
// object (kept from its throw, platform/process/throw_observer.h); one the program catches and handles is
// no crash and writes no line.
//
// The handlers run on an alternate signal stack, which every thread of the process has
// (platform/process/signal_stack.h), so a stack overflow on any thread is logged too.
//
// The line is formatted without allocation and written at once on the faulting or throwing
// thread, past the logger's queue (Logger::WriteLineNow), waiting for nothing but a line another
// thread is writing at that moment: a fault raised while some thread holds the logger's lock (or
// inside malloc) can still be logged. It obeys the log's whole-line rule: on a full disk it is
// taken back rather than left torn, and counted into the log's next "<N> log lines could not be
// written" note (so is the line of a signal that lands on a thread in the middle of writing a log
// line: it cannot wait for itself). Nothing is written while the installer's logger is not running.
//
//   exception_logger::InstallExceptionHandler();   // once, after Logger::Init; never removed
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace exception_logger {

inline constexpr uint32_t kAccessViolation = 0xC0000005u;      // 3221225477
inline constexpr uint32_t kInPageError = 0xC0000006u;
inline constexpr uint32_t kIllegalInstruction = 0xC000001Du;
inline constexpr uint32_t kInvalidSystemService = 0xC000001Cu;
inline constexpr uint32_t kFloatDivideByZero = 0xC000008Eu;
inline constexpr uint32_t kFloatInvalidOperation = 0xC0000090u;
inline constexpr uint32_t kIntegerDivideByZero = 0xC0000094u;
inline constexpr uint32_t kIntegerOverflow = 0xC0000095u;
inline constexpr uint32_t kFailFast = 0xC0000409u;             // abort()
inline constexpr uint32_t kCppException = 0xE06D7363u;         // 3765269347

// Installs the signal handlers (keeping the previous dispositions to hand the signal on), the
// terminate handler and the throw observer (which only notes the thrown object). Later calls do nothing. False when the installer's
// logger is not running yet (nothing is installed then).
bool InstallExceptionHandler();

// The Windows exception code of a fault signal and its si_code.
uint32_t ExceptionCode(int signal, int si_code);

// Formats the whole log line (with its line end) into `buffer` without allocating; returns its
// length (cut at `size`). Async-signal-safe.
size_t FormatCrashLine(char* buffer, size_t size, uint32_t code, uintptr_t address) noexcept;

// Writes one line for `code` and `address` to the log when the logger runs. Async-signal-safe.
void WriteCrashLine(uint32_t code, uintptr_t address) noexcept;

}  // namespace exception_logger

// The signal handler: logs the fault, then hands the signal to the previous disposition.
void ExceptionHandler(int signal, siginfo_t* info, void* context);
