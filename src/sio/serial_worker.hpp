#pragma once
// The thread that runs one kind of the client's handlers: tasks run one at a time, in posting
// order, on a single thread of its own, from a bounded queue.
//
// A handler may close or even destroy the client that owns its worker. The worker cannot join
// itself, so in that one case its thread is detached; everything it still touches after the
// task returns (queue, lock, flags) lives in a block that the thread co-owns, never in the
// object that was destroyed.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velarix::sio {

class SerialWorker {
 public:
  explicit SerialWorker(std::size_t max_queued);
  // Stops and joins (drops what is still queued); from its own thread, detaches instead.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Starts the thread once; throws std::system_error when none can be made. Does nothing after
  // shutdown.
  void start();

  // Queues a task without waiting; false when the queue is full or the worker shut down. An
  // exception from the task is swallowed, so it never ends the thread.
  bool try_post(std::function<void()> task);
  // Queues a task, waiting for room while the queue is full; false, and the task dropped, once
  // the worker shuts down or `give_up` turns true. `give_up` is looked at again on wake().
  bool post(std::function<void()> task, const std::function<bool()>& give_up);
  // Lets waiting posters look at their `give_up` again.
  void wake();

  // Takes no more tasks and joins the thread. With `drain` the queued tasks still run first,
  // otherwise they are dropped; a running task always finishes. Called from the worker's own
  // thread it cannot join: the thread ends after its current task (and, with `drain`, the
  // queue), and a later call from another thread, or the destructor, joins it.
  void shutdown(bool drain);

  bool on_worker_thread() const;

 private:
  struct Core {
    explicit Core(std::size_t max) : max_queued(max == 0 ? 1 : max) {}
    const std::size_t max_queued;
    std::mutex mutex;
    std::condition_variable work_cv;  // the thread waits for tasks
    std::condition_variable room_cv;  // posters wait for room
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    bool started = false;
    std::thread::id worker_id;
  };
  static void run(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
  std::mutex join_mutex_;  // two closers must not join the same thread at once
  std::thread thread_;
};

}  // namespace velarix::sio
