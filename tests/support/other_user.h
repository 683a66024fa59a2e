// Another local user, for the tests of a platform root that several users share: a child process
// that dropped to nobody (uid and gid 65534) does what that user would. The test program must run
// as root; the callers skip otherwise. Called from a test's own thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quorvas_test {

constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child that dropped to nobody; true when the child dropped and `body`
// returned true.
bool AsNobody(const std::function<bool()>& body);

// Starts `body` in a forked child, dropped to nobody first with `as_nobody`, that ends with 0 when
// `body` returned true (1 when not, 2 when it could not drop). Its pid (-1 when fork failed); the
// caller reaps it (WaitChild, support/line_child.h).
pid_t ForkChild(const std::function<bool()>& body, bool as_nobody);

// Nobody doing its worst to the files under a folder (a shared root's ipc/): what it can open it
// opens read-only and locks (whole, unless told) with a shared open-file-description lock, as one process or
// many, after opening many descriptors, or keeping them across an exec of the set-uid `su`,
// which then waits at its password prompt on a pseudo-terminal (real uid 65534, effective uid
// 0). It may first make the folders and files of `plant` (paths under the folder), so they stand
// where a trusted user's would. Every process it starts ends when the object is destroyed, or
// after 60 s at most. Files are found by a bounded walk (4 levels, 4096 entries).
struct HostileOptions {
  int processes = 1;      // processes that each open and lock on their own
  int descriptors = 0;    // descriptors each opens (of /dev/null) before it locks
  bool through_su = false;
  std::vector<std::string> plant_folders;  // made before the walk, in order
  std::vector<std::string> plant_files;
  off_t first = 0;   // the bytes locked: [first, first + length), length 0 up to the end of any file
  off_t length = 0;
};

class Hostile {
 public:
  Hostile(const std::filesystem::path& folder, const HostileOptions& options);
  ~Hostile();
  Hostile(const Hostile&) = delete;
  Hostile& operator=(const Hostile&) = delete;

  // Whether every process started and locked at least one file (and su reached its prompt).
  bool ready() const { return ready_; }
  // Files locked, added over the processes.
  int locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool ready_ = false;
  int locked_ = 0;
};

}  // namespace quorvas_test
