#include "server/keyed_executor.hpp"

#include "os/memory.hpp"

namespace velarix::server {

namespace {
// Keys of unordered tasks start with a byte no caller's key begins with.
constexpr char UNKEYED_PREFIX = '\x01';
}  // namespace

KeyedExecutor::KeyedExecutor(Limits limits, const WallClock& clock) : limits_(limits), clock_(clock) {}

KeyedExecutor::~KeyedExecutor() { shutdown(); }

void KeyedExecutor::reap_locked(std::vector<std::thread>& out) {
  // A retired worker has left its loop and only has to return; joining it is immediate.
  for (auto id : retired_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  retired_.clear();
}

bool KeyedExecutor::post(const std::string& key, std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || pending_ >= limits_.max_pending) return false;
    std::string k = key.empty() ? std::string(1, UNKEYED_PREFIX) + std::to_string(unkeyed_++) : key;
    auto& queue = queues_[k];
    if (queue.tasks.size() >= limits_.max_pending_per_key) return false;
    queue.tasks.push_back(std::move(task));
    ++pending_;
    // A key that a worker runs is picked up again by that worker when its task ends.
    if (!queue.scheduled) {
      queue.scheduled = true;
      ready_.push_back(k);
    }
    reap_locked(finished);
    if (ready_.size() > idle_ && workers_.size() - retired_.size() < limits_.max_threads) {
      try {
        std::thread t([this] { run(); });
        auto id = t.get_id();
        workers_.emplace(id, std::move(t));
      } catch (const std::exception&) {
        // Out of threads: the task waits for a worker that exists.
      }
    }
  }
  cv_.notify_one();
  for (auto& t : finished) t.join();
  return true;
}

void KeyedExecutor::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    if (ready_.empty()) {
      ++idle_;
      bool woke = clock_.wait_for(lock, cv_, std::chrono::duration<double>(limits_.idle_retire).count(),
                                  [this] { return stopping_ || !ready_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::string key = std::move(ready_.front());
    ready_.pop_front();
    // The key stays scheduled and out of ready_ while its task runs, so no other worker takes
    // its next task before this one ends.
    for (;;) {
      auto it = queues_.find(key);
      if (it == queues_.end() || stopping_) break;
      if (it->second.tasks.empty()) {
        queues_.erase(it);
        break;
      }
      auto task = std::move(it->second.tasks.front());
      it->second.tasks.pop_front();
      --pending_;
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A task's failure is its own; the worker goes on.
      }
      task = nullptr;  // release what the task captured outside the lock
      lock.lock();
      // Other keys waiting get a worker before this key's next task when none is idle.
      auto next = queues_.find(key);
      if (next != queues_.end() && !next->second.tasks.empty() && !ready_.empty() && idle_ == 0) {
        ready_.push_back(key);
        break;
      }
    }
  }
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
  // The last worker leaves once the commands have been idle for idle_retire: a burst is over.
  bool last = !stopping_ && retired_.size() == workers_.size();
  lock.unlock();
  if (last) os::release_free_memory();
}

void KeyedExecutor::shutdown() {
  std::map<std::thread::id, std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queues_.clear();
    ready_.clear();
    pending_ = 0;
    workers.swap(workers_);
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& [id, t] : workers)
    if (t.joinable()) t.join();
}

std::size_t KeyedExecutor::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size() - retired_.size();
}

std::size_t KeyedExecutor::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace velarix::server
