#pragma once
// One event loop for the traffic of many devices on one thread: state reads over kept plain
// HTTP/1.1 connections and DDP datagrams sent in batches. A device that is slow or silent costs
// a timer, never a thread, and never holds up another device. Everything a loop object does
// happens on the loop's thread; callbacks run there too. (The `http` command action, HTTPS and
// the commands' calls stay on the blocking client of net/http_client.hpp.)
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/http_reply.hpp"

namespace velarix::net {

class EventLoop {
 public:
  // Starts the loop's thread.
  EventLoop();
  // stop(), then frees what the loop held.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Ends the loop after the task running now and joins its thread (and the resolver's); tasks
  // not run yet are dropped. Safe to call again; not from the loop's own thread.
  void stop();
  // Runs `task` on the loop's thread.
  void post(std::function<void()> task);

  // The IPv4 address of `host` for `done` (on the loop's thread): an address literal at once, a
  // name through the name cache (net/udp.hpp, its failures remembered a while) on a helper
  // thread started at the first name, so a slow lookup never stalls the loop. `error` is empty
  // on success.
  using Resolved = std::function<void(std::uint32_t address, const std::string& error)>;
  void resolve(const std::string& host, Resolved done);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A one-shot timer on the loop.
class LoopTimer {
 public:
  explicit LoopTimer(EventLoop& loop);
  // Cancels; the callback of a pending wait never runs.
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;
  // `fire` on the loop after `seconds`, replacing a pending wait.
  void after(double seconds, std::function<void()> fire);
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// GETs of one URL over one kept connection: one write and the reads of the reply per call; the
// connection is made again when the device closed it, and a call that finds a kept connection
// closed under it is retried once on a fresh one. Each call is bounded by a time-out from its
// start to the reply's last byte, and the reply by a size.
class KeptGet {
 public:
  // `done` gets the reply (any status) or, when there is none, the reason; exactly once per
  // call, on the loop's thread. The reply is valid during the call only.
  using Done = std::function<void(const HttpReplyReader* reply, const std::string& error)>;

  KeptGet(EventLoop& loop, HttpTarget target, double timeout_sec, std::size_t max_body_bytes);
  // On the loop's thread, or once it has stopped. A call in flight ends without its `done`.
  ~KeptGet();
  KeptGet(const KeptGet&) = delete;
  KeptGet& operator=(const KeptGet&) = delete;

  // One call at a time.
  void get(Done done);
  // Connections opened so far.
  long connections() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velarix::net
