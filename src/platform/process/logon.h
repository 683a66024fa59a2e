// Who is logged on, as the IPC scopes and their peer checks see it. Any thread.
//
// The logon user is the user who logged on to the machine, also when this process runs elevated
// through sudo: /proc/self/loginuid; where that is unset (4294967295, as in containers) SUDO_UID
// when set, else the real uid. The logon session is what a Windows session is to the Local object
// namespace: /proc/self/sessionid; where unset, XDG_SESSION_ID, else the "session_id" setting,
// else one session per logon user. Never the terminal session (getsid), so children started in a
// session of their own still share their parent's Local scope.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform {

// The logon user's uid (read once per process).
uid_t LogonUid();

// The logon session as a folder-safe text: digits, or the XDG_SESSION_ID / setting text (each
// taken only when it meets IsSessionIdText of platform/files/settings.h), or "u<logon uid>".
std::string LogonSession();

// The peer rule of the IPC scopes: a process or a file of uid `uid` is trusted when it is root,
// this process's user or the logon user. Receivers apply it to the kernel credentials of every
// datagram, senders to the owner of every receiving socket and its folder.
bool IsTrustedPeerUid(uid_t uid);

}  // namespace platform
