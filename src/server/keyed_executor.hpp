#pragma once
// Runs tasks on a bounded set of worker threads so that tasks with the same key run one at a
// time, in the order they were posted, while tasks with different keys run in parallel. The
// connector keys each command by its target (a device URL, a game), so commands to one device
// cannot overtake each other and a slow device holds up only its own queue.
//
// Everything is bounded: the threads (created on demand, retired when idle), the tasks waiting
// in all (`max_pending`) and the tasks waiting for one key (`max_pending_per_key`). A task that
// does not fit is refused, never dropped silently: post returns false and the caller answers.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/clock.hpp"

namespace velarix::server {

class KeyedExecutor {
 public:
  struct Limits {
    std::size_t max_threads = 32;
    std::size_t max_pending = 2048;
    std::size_t max_pending_per_key = 256;
    std::chrono::milliseconds idle_retire{30000};
  };

  // An idle worker waits `idle_retire` on `clock` before it retires.
  explicit KeyedExecutor(Limits limits, const WallClock& clock = system_clock());
  KeyedExecutor() : KeyedExecutor(Limits{}) {}
  // Drops what is still queued and joins every worker (running tasks finish first).
  ~KeyedExecutor();
  KeyedExecutor(const KeyedExecutor&) = delete;
  KeyedExecutor& operator=(const KeyedExecutor&) = delete;

  // Queues `task` behind the other tasks of `key`; an empty key orders the task with nothing.
  // False when a bound is reached or the executor is shut down. Never blocks on a running task.
  // An exception from a task is swallowed so it never ends a worker.
  bool post(const std::string& key, std::function<void()> task);

  // Stops taking tasks, drops the queued ones and joins every worker. Not to be called from a
  // task of this executor.
  void shutdown();

  std::size_t threads() const;
  std::size_t pending() const;

 private:
  void run();
  void reap_locked(std::vector<std::thread>& out);

  const Limits limits_;
  const WallClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  struct KeyQueue {
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;  // in ready_ or being run by a worker
  };
  std::map<std::string, KeyQueue> queues_;  // a key leaves once its queue ran empty
  std::deque<std::string> ready_;  // scheduled keys that no worker runs yet
  std::size_t pending_ = 0;
  std::uint64_t unkeyed_ = 0;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velarix::server
