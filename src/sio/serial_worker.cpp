#include "sio/serial_worker.hpp"

namespace velarix::sio {

SerialWorker::SerialWorker(std::size_t max_queued) : core_(std::make_shared<Core>(max_queued)) {}

SerialWorker::~SerialWorker() {
  // Whatever is still queued belonged to a client that is going away, so it does not run. When
  // a task destroys its own worker, shutdown cannot join the thread it runs on: the thread is let
  // go and ends once that task returns (it holds the shared core, not this object).
  shutdown(false);
  if (thread_.joinable()) thread_.detach();
}

void SerialWorker::start() {
  std::lock_guard join_lock(join_mutex_);
  std::lock_guard lock(core_->mutex);
  if (core_->started || core_->stopping) return;
  // The thread takes the lock first thing, so it sees worker_id set before any task runs.
  thread_ = std::thread([core = core_] { run(core); });
  core_->worker_id = thread_.get_id();
  core_->started = true;
}

void SerialWorker::run(const std::shared_ptr<Core>& core) {
  std::unique_lock lock(core->mutex);
  for (;;) {
    core->work_cv.wait(lock, [&] { return core->stopping || !core->tasks.empty(); });
    if (core->tasks.empty()) break;  // stopping, and nothing left to drain
    std::function<void()> task = std::move(core->tasks.front());
    core->tasks.pop_front();
    lock.unlock();
    core->room_cv.notify_all();
    try {
      task();
    } catch (...) {
      // A handler's failure is its own; the thread goes on with the next task.
    }
    task = nullptr;  // release what the task captured outside the lock
    lock.lock();
  }
}

bool SerialWorker::try_post(std::function<void()> task) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping || core_->tasks.size() >= core_->max_queued) return false;
    core_->tasks.push_back(std::move(task));
  }
  core_->work_cv.notify_one();
  return true;
}

bool SerialWorker::post(std::function<void()> task, const std::function<bool()>& give_up) {
  {
    std::unique_lock lock(core_->mutex);
    core_->room_cv.wait(lock, [&] {
      return core_->stopping || core_->tasks.size() < core_->max_queued || (give_up && give_up());
    });
    if (core_->stopping || core_->tasks.size() >= core_->max_queued) return false;
    core_->tasks.push_back(std::move(task));
  }
  core_->work_cv.notify_one();
  return true;
}

void SerialWorker::wake() {
  { std::lock_guard lock(core_->mutex); }
  core_->room_cv.notify_all();
}

void SerialWorker::shutdown(bool drain) {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    if (!drain) core_->tasks.clear();
  }
  core_->work_cv.notify_all();
  core_->room_cv.notify_all();
  if (on_worker_thread()) return;
  std::lock_guard join_lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::on_worker_thread() const {
  std::lock_guard lock(core_->mutex);
  return core_->started && core_->worker_id == std::this_thread::get_id();
}

}  // namespace velarix::sio
