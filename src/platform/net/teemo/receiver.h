// The receive side of the downloader kit: connections (one libcurl easy handle each, `Slot`), and
// for a ranged transfer the receive threads, each with its own multi handle and its share of the
// connections, which fetch the slices one after another.
//
// The transfer thread makes the probe's connection with NewSlot and starts the receive side once
// the probe has told the size; the receive side lives until the transfer ends (Stop joins its
// threads). Guarantees: a slice is fetched by one connection at a time and only its own bytes
// are taken (anything past the slice's end or past the range its answer names, or a range answer
// that does not fit, fails the transfer; such bytes are neither written nor counted); a paused transfer holds every connection and writes what it had gathered; a
// connection that cannot be made, or a thread that cannot start, ends the transfer at once
// with kInitFailed; nothing a callback runs into (an allocation that fails) escapes into
// libcurl.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/teemo/control.h"
#include "platform/net/teemo/http_headers.h"
#include "platform/net/teemo/writer.h"

typedef struct x509_store_st X509_STORE;

namespace teemo {

struct Receiver;
struct Slot;

// Who takes a connection's data and its response headers' verdict: the transfer for its probe,
// the receive side for its slices. Called on the thread that runs the connection's multi handle.
class SlotOwner {
 public:
  virtual ~SlotOwner() = default;
  // Takes `length` received bytes; returns what libcurl's write callback returns.
  virtual std::size_t OnData(Slot& slot, const char* data, std::size_t length) = 0;
};

// One easy handle: the probe request (the transfer thread), or a connection of a receive thread.
struct Slot {
  ~Slot();  // frees the handle (removed from its multi handle before)

  SlotOwner* owner = nullptr;
  Outcome* outcome = nullptr;    // failed when a callback cannot go on (no memory)
  Receiver* receiver = nullptr;  // null for the probe
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool probe = false;
  bool in_multi = false;
  bool throttled = false;  // held by the speed limit
  int slice = -1;
  // Per request.
  bool checked = false;
  bool aborted = false;
  int64_t done_at_start = 0;
  int64_t next_offset = 0;  // file offset of the next byte received
  int64_t end_offset = 0;   // nothing at or past it is taken
  ResponseFields fields;
  char error[CURL_ERROR_SIZE] = {};
  Gather gather;

  void ResetRequest();
};

// What every connection of a transfer is made with.
struct ConnectionSetup {
  const Config* config = nullptr;
  X509_STORE* trust = nullptr;  // HTTPS: the certificates every connection trusts
  std::string validator;        // slices: the If-Range validator, empty for none
};

// A connection for `owner`; null when a handle or its options cannot be made.
std::unique_ptr<Slot> NewSlot(const ConnectionSetup& setup, SlotOwner* owner, Outcome* outcome,
                              Receiver* receiver, bool probe);

// The write path every connection shares: holds the connection while the transfer is over its
// speed budget, takes nothing at or past `end_offset` (failing the transfer with `overrun`), and
// hands the bytes to the writer. Returns libcurl's write callback answer.
std::size_t TakeReceived(Slot& slot, const char* data, std::size_t length, int slice,
                         Outcome& outcome, SpeedBudget& budget, PartWriter& writer, Result overrun);

// Lets held connections go on once the budget allows; `wait` gets the time until it will.
template <class Slots>
void ReleaseThrottled(Slots& slots, bool paused, const SpeedBudget& budget,
                      SteadyClock::time_point now, SteadyClock::duration& wait) {
  bool any = false;
  for (auto& s : slots) any = any || (s->in_multi && s->throttled);
  if (!any || paused) return;
  SteadyClock::duration until{};
  if (budget.Over(now, &until)) {
    wait = std::min(wait, until);
    return;
  }
  for (auto& s : slots) {
    if (s->in_multi && s->throttled) {
      s->throttled = false;
      curl_easy_pause(s->easy, CURLPAUSE_CONT);
    }
  }
  wait = SteadyClock::duration::zero();
}

// A libcurl result as a transfer result.
Result MapCurl(CURLcode code);

// A receive thread: its own multi handle and its share of the connections.
struct Receiver {
  int quota = 0;  // connections it may open
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<Slot>> slots;
  bool paused_applied = false;
  int64_t received = 0;  // bytes taken by its connections
  std::thread thread;
};

// The receive threads of a ranged transfer of `total` bytes.
class ReceiveSide : public SlotOwner {
 public:
  ReceiveSide(ConnectionSetup setup, Control& control, Outcome& outcome, SpeedBudget& budget,
              PartWriter& writer, int64_t total, CURLM* transfer_multi)
      : setup_(std::move(setup)), ctl_(control), outcome_(outcome), budget_(budget),
        writer_(writer), total_(total), transfer_multi_(transfer_multi) {}
  ~ReceiveSide() override { Stop(); }
  ReceiveSide(const ReceiveSide&) = delete;
  ReceiveSide& operator=(const ReceiveSide&) = delete;

  // Starts the threads for `connections` connections; false (the transfer failed) when a multi
  // handle or a thread cannot be made.
  bool Start(int connections);
  // Ends and joins the threads and frees every connection; nothing is written after it returns.
  void Stop();

  std::size_t OnData(Slot& slot, const char* data, std::size_t length) override;

 private:
  void Receive(Receiver& rx);
  void ReceiveDone(Receiver& rx);
  void OnSliceDone(Slot& s, CURLcode code);
  bool CheckResponse(Slot& s);
  void AssignSlices(Receiver& rx);
  void ApplyPause(Receiver& rx, bool paused);

  ConnectionSetup setup_;
  Control& ctl_;
  Outcome& outcome_;
  SpeedBudget& budget_;
  PartWriter& writer_;
  const int64_t total_;
  CURLM* transfer_multi_;  // woken when a slice completes or a thread ends
  std::atomic<bool> quit_{false};
  std::vector<std::unique_ptr<Receiver>> receivers_;
};

}  // namespace teemo
