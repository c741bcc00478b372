#include "server/socketio_worker_pool.hpp"

namespace velarix::sio {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_retire_(idle_retire) {}

WorkerPool::~WorkerPool() { shutdown(false); }

void WorkerPool::reap_locked(std::vector<std::thread>& out) {
  // A retired worker has left its loop and only has to return; joining it is immediate.
  for (auto id : retired_) {
    auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    out.push_back(std::move(it->second));
    workers_.erase(it);
  }
  retired_.clear();
}

void WorkerPool::post(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reap_locked(finished);
    tasks_.push_back(std::move(task));
    // One idle worker per queued task; beyond that a new worker, up to the bound.
    if (tasks_.size() > idle_ && workers_.size() < max_threads_) {
      try {
        std::thread t([this] { run(); });
        auto id = t.get_id();
        workers_.emplace(id, std::move(t));
      } catch (const std::exception&) {
        // Out of threads: the task waits for a worker that exists or the next one started.
      }
    }
  }
  cv_.notify_one();
  for (auto& t : finished) t.join();
}

void WorkerPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!tasks_.empty() && (!stopping_ || drain_)) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // A handler's failure is its own; the worker goes on with the next task.
      }
      task = nullptr;  // release what the task captured outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, idle_retire_, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woke) break;
  }
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

void WorkerPool::shutdown(bool drain) {
  std::map<std::thread::id, std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      drain_ = drain;
      if (!drain) tasks_.clear();
    }
    workers.swap(workers_);
    retired_.clear();
  }
  cv_.notify_all();
  for (auto& [id, t] : workers) {
    if (!t.joinable()) continue;
    // A handler that destroys its own client cannot join itself.
    if (id == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  std::lock_guard lock(mutex_);
  tasks_.clear();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mutex_);
  return workers_.size() - retired_.size();
}

}  // namespace velarix::sio
