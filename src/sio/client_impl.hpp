#pragma once
// The client's state, shared by its public methods (client.cpp), the manager thread that makes
// every connection attempt (manager.cpp) and the sessions that report to it (session.cpp).
// Internal to the client.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "sio/backoff.hpp"
#include "sio/client.hpp"
#include "sio/codec.hpp"
#include "sio/serial_worker.hpp"
#include "sio/session.hpp"
#include "util/clock.hpp"

namespace velarix::sio {

// Events waiting for the event thread. A burst beyond this is left with the server: the reader
// waits for room before it reads on.
inline constexpr std::size_t EVENT_QUEUE_MAX = 4096;
// Connect, disconnect and connect_error notifications waiting for the lifecycle thread. There
// is at most one per connection attempt, so this fills only behind a handler stuck for many
// minutes; the notifications past it are dropped.
inline constexpr std::size_t LIFECYCLE_QUEUE_MAX = 1024;

struct Client::Impl {
  Impl(ClientOptions options, const WallClock& clock)
      : options_(std::move(options)), policy_(options_), clock_(clock), rng_(std::random_device{}()) {}

  using Series = ReconnectPolicy::Series;

  const ClientOptions options_;
  const ReconnectPolicy policy_;
  const WallClock& clock_;  // every wait of the client and its sessions

  std::mutex handlers_mutex_;
  std::function<void()> on_connect_;
  std::function<void()> on_disconnect_;
  std::function<void(const Json&)> on_connect_error_;
  std::function<void(const std::string&)> on_bad_packet_;
  std::function<void(const std::string&)> on_start_error_;
  std::map<std::string, std::function<void(const Json&)>> events_;

  // Declared before the manager's state: a handler that destroys the client runs on one of
  // these, and they go last.
  SerialWorker lifecycle_{LIFECYCLE_QUEUE_MAX};
  SerialWorker event_thread_{EVENT_QUEUE_MAX};

  // Manager state, all under `mutex_`.
  struct ConnectRequest {
    std::string url;
    bool done = false;
    std::optional<std::string> error;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread manager_;
  std::mutex manager_join_mutex_;  // two closers must not join it at once
  bool manager_started_ = false;
  bool shutting_down_ = false;
  bool disconnect_requested_ = false;
  std::uint64_t disconnects_done_ = 0;
  std::deque<std::shared_ptr<ConnectRequest>> connect_requests_;
  std::shared_ptr<Session> session_;
  Session* session_lost_ = nullptr;  // the session that reported a loss, until handled
  std::string lost_reason_;
  Session::Namespace ns_state_ = Session::Namespace::pending;
  std::optional<Json> refusal_data_;  // CONNECT_ERROR data of the current attempt
  bool start_requested_ = false;  // start() was called, the manager has not seen it yet
  std::string start_url_;
  // The attempts the manager makes by itself, when a series is under way.
  std::optional<Series> series_;
  int series_attempts_ = 0;  // made in the current series
  double next_attempt_ = 0;  // on clock_.steady()
  std::string url_;  // the last URL connect() or start() was given
  std::mt19937_64 rng_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> cancel_attempt_{false};

  // The handler threads first, so a handler never finds its thread missing; throws
  // std::system_error when a thread cannot be made.
  void start_threads_locked() {
    lifecycle_.start();
    event_thread_.start();
    if (manager_started_) return;
    manager_ = std::thread([this] { manage(); });
    manager_started_ = true;
  }

  void manage();
  // One attempt at a session; nullopt on success, else the error text.
  std::optional<std::string> attempt(const std::string& server_url, std::optional<Json>& refused_with);
  std::optional<std::string> attempt_once(const std::string& server_url, std::optional<Json>& refused_with);
  // One pass of the manager; false once the client shuts down.
  bool manage_step(std::unique_lock<std::mutex>& lock);
  // Ends the current session; with `goodbye` the server is told first, if it still listens.
  void teardown(std::unique_lock<std::mutex>& lock, bool goodbye);
  // Begins a series of attempts, if the policy lets it start.
  void begin_series(Series series);
  // Sets when the next attempt of the current series is due, or ends the series when the
  // policy says it does not go on.
  void schedule_next_attempt();
  // Hands a failed attempt of a series to the handlers.
  void report_failure(Series series, const std::string& error, const std::optional<Json>& refused);

  // Called from session threads.
  void session_lost_report(Session* s, const std::string& reason);
  void namespace_answer(Session* s, bool connected, std::optional<Json> data);
  void dispatch(const Session& s, socketio::Event event);
  void report_bad_packet(const std::string& line);

  // Lifecycle handlers run as registered when they are posted, on the ordered lifecycle
  // thread. The task holds its own copy of the handler, so nothing in it refers to the client.
  template <class Handler, class... Args>
  void post_lifecycle(Handler Impl::*handler, Args... args) {
    Handler h;
    {
      std::lock_guard lock(handlers_mutex_);
      h = this->*handler;
    }
    if (h) lifecycle_.try_post([h = std::move(h), args...] { h(args...); });
  }
  void post_connect() { post_lifecycle(&Impl::on_connect_); }
  void post_disconnect() { post_lifecycle(&Impl::on_disconnect_); }
  void post_connect_error(Json data) { post_lifecycle(&Impl::on_connect_error_, std::move(data)); }
  void post_start_error(std::string text) { post_lifecycle(&Impl::on_start_error_, std::move(text)); }
};

}  // namespace velarix::sio
