// One transfer of the downloader kit, run on the kit's transfer thread from start to end: it
// checks the URL and the target, names the side files, sends the probe (one byte by range) and
// by its answer becomes a ranged transfer (receive side), one stream (a server without ranges)
// or an empty file; it reports progress and speed, saves the index while the slices are behind,
// and at the end checks the size, keeps or removes the side files and renames the part.
//
// Called by Teemo::start's thread only (Run once); the owner reaches it through Control.
// Guarantees: the result is the transfer's first failure, kStopped for a stop, or kSuccess with
// the complete file under the target's name; nothing writes into the file once Run returns.
#pragma once

#include <memory>

#include "platform/net/teemo/control.h"

namespace teemo {

class Transfer {
 public:
  Transfer(Config config, std::shared_ptr<Control> control);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Result Run();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teemo
