// Another local user, for the tests of a platform root that several users share: a child process
// that dropped to nobody (uid and gid 65534) does what that user would. The test program must run
// as root; the callers skip otherwise. Called from a test's own thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace quorvas_test {

constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child that dropped to nobody; true when the child dropped and `body`
// returned true.
bool AsNobody(const std::function<bool()>& body);

// A process of nobody's, kept for the test's length: it opens `file` read-only without following
// a link, takes a shared open-file-description lock on the bytes [first, last] and keeps it until
// the object is destroyed, or 60 s at most (so a test that dies leaves no holder behind).
class ForeignLock {
 public:
  ForeignLock(const std::filesystem::path& file, off_t first, off_t last);
  ~ForeignLock();
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

}  // namespace quorvas_test
