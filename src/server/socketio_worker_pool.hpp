#pragma once
// Threads that run the client's handlers. They grow on demand up to a bound and retire after
// a while without work, so a connector that sits idle for days holds no worker threads; with a
// bound of one thread the tasks run strictly in posting order.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velarix::sio {

class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retire);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; an exception from it is swallowed so it never ends a worker. Never throws
  // (it is called from threads that must not die). Ignored once shut down.
  void post(std::function<void()> task);
  // Stops taking tasks and joins every worker. With `drain` the queued tasks still run first;
  // otherwise they are dropped. Running tasks always finish.
  void shutdown(bool drain);

  // Live worker threads (tests and benchmarks).
  std::size_t threads() const;

 private:
  void run();
  void reap_locked(std::vector<std::thread>& out);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_retire_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread::id> retired_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  bool drain_ = false;
};

}  // namespace velarix::sio
