// The message channel kit of the emulated machine. A channel is a folder
// <root>/ipc/<scope>/<channel>/; every receiver binds one AF_UNIX datagram socket in it, and a send
// goes to every live receiver (broadcast). A send is false when no receiver took the message;
// sockets of receivers that died are removed by the next sender (or bind) that meets them, under
// a lock on their folder and only while the name still holds the dead socket, so a live
// receiver's socket is never moved or removed by another process. Each receive
// yields one whole message. Messages of up to 64 KiB travel inline; larger ones (up to
// kMaxMessageSize) travel as a sealed memfd passed with the datagram. Any thread; one object is
// used by one thread at a time (Interrupt excepted).
//
// Who may talk to whom (platform/process/logon.h): every datagram carries the sender's kernel
// credentials, and a receiver drops any that does not come from root, its own user or its logon
// user; a sender sends only to socket files (and channel folders) owned by root, its own user or
// its logon user. Sockets are open to every user, so an elevated process and the processes of its
// logon user reach each other in both directions. Receivers bind at a bounded set of fixed names
// (kReceiverSlots), so a sender finds them by name, never by listing a folder others may fill.
// Senders keep each checked channel folder open with the receivers in it (inotify tells when
// they change), so a send does no file-system lookups.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/safe_path.h"

namespace platform {

// The folder of one scope: <root>/ipc/global, or <root>/ipc/local-<session> where the session is
// the logon session (platform/process/logon.h). Created on demand by the callers.
std::filesystem::path IpcScopeDir(bool global);
// The session part of the Local scope.
std::string IpcLocalSession();
// Creates <root>/ipc and the scope folder when missing, open to every user and sticky (01777);
// true when a scope folder this process may use (see OpenIpcScope) exists.
bool EnsureIpcScopeDir(bool global);

// The scope folder this process uses, held open. The shared one (IpcScopeDir) when it and every
// folder above it belong to root or this user; else, or with `own`, this user's own folder beside
// it, <scope>.u<euid>, mode 0755. Missing folders are made only with `create`. `note` says why the
// shared folder was passed over (or, with no descriptor, why none could be opened).
struct IpcScopePlace {
  UniqueFd fd;
  std::filesystem::path path;
  std::string note;
  bool own = false;  // this user's own folder
  int error = 0;     // with no descriptor: ENOENT when missing (and not made), else EACCES or errno
};
// With `own` and `create`, root's own folder is in place whatever another user does to its name,
// with no moment where the name is free: it is made under a name nobody can guess and renamed
// into place, over another user's object with RENAME_EXCHANGE; that object is then removed (a
// folder with something in it is kept as "<name>.planted", one at most) and `note` says so.
IpcScopePlace OpenIpcScope(bool global, bool create, bool own = false);

// Root, this user and the logon user (platform/process/logon.h), once each, ascending.
std::vector<uid_t> IpcTrustedUids();

// The own scope folder of the trusted user `uid` (<scope>.u<uid>), opened without being made:
// only a real folder that `uid` owns and nobody else may write counts, so what it holds only
// `uid` (or root) can have put there. `note` says why a folder was passed over.
IpcScopePlace OpenIpcUserScope(bool global, uid_t uid);

// Channel names become folder names: 1 to kMaxIpcChannelNameSize bytes, printable ASCII without
// "/" and "\", not starting with ".".
inline constexpr size_t kMaxIpcChannelNameSize = 128;
bool IsValidIpcChannelName(std::string_view name);
// Whether a channel name may hold this byte (anywhere but first, where "." is refused too).
inline constexpr bool IsIpcChannelNameByte(unsigned char c) {
  return c >= 0x20 && c <= 0x7e && c != '/' && c != '\\';
}

class IpcChannel {
 public:
  static constexpr size_t kInlineLimit = 64 * 1024;
  static constexpr size_t kMaxMessageSize = 64 * 1024 * 1024;
  // How long a send may wait for a live receiver whose queue is momentarily full, whatever its
  // own time-out; a dead or stuck receiver never holds a sender longer than this.
  static constexpr uint64_t kFullQueueGraceMs = 50;
  // Receivers of one channel folder: each binds at one of these fixed names, r0.sock to r63.sock
  // (the first free one), so a sender reaches them by name without listing the folder.
  static constexpr size_t kReceiverSlots = 64;

  struct Message {
    std::vector<char> data;
    pid_t pid = 0;  // the sender, from the kernel credentials
    uid_t uid = 0;
  };

  // Opens a channel object by name and scope (true: Global, false: Local). An invalid name gives
  // an object that is not valid(): every connect, send and receive on it fails at once.
  IpcChannel(std::string_view name, bool global);
  ~IpcChannel();  // disconnects
  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  bool valid() const { return valid_; }
  const std::string& name() const { return name_; }
  bool global() const { return global_; }

  // Receiver: creates the channel folder and binds this object's socket in it (a folder of its own
  // when the shared one is held by another user; see place_note()).
  bool ConnectReceiver();
  // After ConnectReceiver: which folder was passed over and why (a channel folder, its receiver
  // names, or an own scope folder of a trusted user that another user placed first, which senders
  // pass over too), or why none could be used; empty when nothing was refused. For the caller's log.
  const std::string& place_note() const { return place_note_; }
  // Sender: checks the name.
  bool ConnectSender();
  // Removes this object's socket (receivers) and closes every descriptor.
  void Disconnect();
  // For private channels (a query's response channel): disconnects and removes the channel
  // folder when no other receiver is left in it.
  void DisconnectAndRemoveFolder();

  // Broadcast to every live receiver; true when at least one took the message.
  bool Send(const void* data, size_t size, uint64_t timeout_ms);
  bool Send(std::string_view bytes, uint64_t timeout_ms) { return Send(bytes.data(), bytes.size(), timeout_ms); }

  // Waits (poll, never spinning) up to `timeout_ms` for one message from the same user or root.
  // Nothing on time-out, after Interrupt, or when not connected as receiver (then it still waits,
  // so a loop over a failed channel does not spin).
  std::optional<Message> Receive(uint64_t timeout_ms);
  // Makes the current and every later Receive return at once (for an orderly stop); for objects
  // on which ConnectReceiver was called.
  void Interrupt();

  // Socket files in a channel's folders (live or stale; the shared folder and the own folders of
  // the trusted users): for tests and tools.
  static size_t CountReceivers(std::string_view name, bool global);
  // The shared channel folder.
  static std::filesystem::path ChannelDir(std::string_view name, bool global);

 private:
  std::optional<Message> ReadOne();

  std::string name_;
  bool global_ = false;
  bool valid_ = false;
  bool sender_ = false;
  int sock_fd_ = -1;
  int dir_fd_ = -1;
  int scope_fd_ = -1;  // the folder that holds dir_fd_'s folder
  dev_t dir_dev_ = 0;  // dir_fd_'s folder, so a send passes over this object's own socket
  ino_t dir_ino_ = 0;
  int wake_fd_ = -1;
  std::string place_note_;
  std::string sock_name_;
  std::vector<char> buffer_;
};

// Tests only: `hook` runs in every removal of a dead receiver's socket (nullptr for none), with the
// step and the entry name: kLockBusy when the folder's retire lock could not be had in time
// (nothing is removed), kFoundDead under the lock just before the removal, kRemoved after it (the
// lock still held). A test can hold a retirer there while other processes retire and bind.
enum class IpcRetireStep { kLockBusy, kFoundDead, kRemoved };
void SetIpcRetireHookForTest(void (*hook)(IpcRetireStep step, const char* entry));

}  // namespace platform
