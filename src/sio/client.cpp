/*
 * Passes the callers' requests to a manager thread and sends events. connect(), start(),
 * disconnect() and close() change state in Impl under mutex_ and wake cv_; connect() and
 * disconnect() then wait on that same cv_ for the outcome. emit() does not go through the manager:
 * it takes the current session and queues the message there. Handlers sit under their own
 * handlers_mutex_, so registering one never waits for mutex_.
 */
#include "sio/client.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "sio/client_impl.hpp"

namespace velarix::sio {

namespace {

// What connect() and start() need before the manager can take their request; under the
// client's mutex.
void require_running(Client::Impl& d) {
  if (d.shutting_down_) throw Error("cliente cerrado");
  try {
    // Thread creation can fail with std::system_error; it is rethrown as Error so callers handle
    // one type.
    d.start_threads_locked();
  } catch (const std::system_error& e) {
    throw Error(std::string("no se pudo iniciar el cliente: ") + e.what());
  }
}

}  // namespace

Client::Client(ClientOptions options, const WallClock& clock)
    : impl_(std::make_unique<Impl>(std::move(options), clock)) {}

Client::~Client() { close(); }

void Client::close() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex_);
    // Set under the mutex so that a thread between testing its wait condition and sleeping cannot
    // miss the notify below.
    d.shutting_down_ = true;
    d.cancel_attempt_.store(true);
  }
  d.cv_.notify_all();
  {
    // Concurrent close() calls take turns here: the later one finds the manager no longer
    // joinable. A call made on the manager thread itself skips the join, which would otherwise
    // deadlock.
    std::lock_guard join_lock(d.manager_join_mutex_);
    if (d.manager_.joinable() && d.manager_.get_id() != std::this_thread::get_id()) d.manager_.join();
  }
  // The last disconnect handler still runs; events still queued do not.
  d.lifecycle_.shutdown(true);
  d.event_thread_.shutdown(false);
}

void Client::on_connect(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlers_mutex_);
  impl_->on_connect_ = std::move(handler);
}

void Client::on_disconnect(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlers_mutex_);
  impl_->on_disconnect_ = std::move(handler);
}

void Client::on_connect_error(std::function<void(const Json& data)> handler) {
  std::lock_guard lock(impl_->handlers_mutex_);
  impl_->on_connect_error_ = std::move(handler);
}

void Client::on(const std::string& event, std::function<void(const Json& payload)> handler) {
  std::lock_guard lock(impl_->handlers_mutex_);
  // Registering the same event again replaces its earlier handler.
  impl_->events_[event] = std::move(handler);
}

void Client::on_bad_packet(std::function<void(const std::string& reason)> handler) {
  std::lock_guard lock(impl_->handlers_mutex_);
  impl_->on_bad_packet_ = std::move(handler);
}

void Client::on_start_error(std::function<void(const std::string& text)> handler) {
  std::lock_guard lock(impl_->handlers_mutex_);
  impl_->on_start_error_ = std::move(handler);
}

void Client::connect(const std::string& url) {
  auto request = std::make_shared<Impl::ConnectRequest>();
  request->url = url;
  std::unique_lock lock(impl_->mutex_);
  require_running(*impl_);
  impl_->connect_requests_.push_back(request);
  impl_->cv_.notify_all();
  // The wait releases mutex_ and tests only done, so whoever ends the request must set error first
  // and then done, also on shutdown.
  impl_->cv_.wait(lock, [&] { return request->done; });
  if (request->error) throw Error(*request->error);
}

void Client::start(const std::string& url) {
  {
    std::lock_guard lock(impl_->mutex_);
    require_running(*impl_);
    impl_->start_url_ = url;
    impl_->start_requested_ = true;
  }
  impl_->cv_.notify_all();
}

void Client::disconnect() {
  std::unique_lock lock(impl_->mutex_);
  if (!impl_->manager_started_ || impl_->shutting_down_) return;
  // The counter marks completion: with 4 done, this waits for 5. Callers that overlap share the
  // target, so one completed disconnect releases them all.
  std::uint64_t target = impl_->disconnects_done_ + 1;
  impl_->disconnect_requested_ = true;
  impl_->cancel_attempt_.store(true);
  impl_->cv_.notify_all();
  impl_->cv_.wait(lock, [&] { return impl_->disconnects_done_ >= target || impl_->shutting_down_; });
}

void Client::emit(const std::string& event, const Json& payload) {
  std::string message = socketio::event_message(event, payload);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mutex_);
    // The shared_ptr copy keeps the session alive after the lock is released, so the size check
    // and enqueue run without holding mutex_.
    if (impl_->connected_.load()) s = impl_->session_;
  }
  if (!s) throw Error("sin conexión con el servidor");
  if (message.size() > s->max_event_bytes())
    throw PayloadTooLarge("evento demasiado grande para el servidor: " + std::to_string(message.size()) + " bytes, máximo " +
                std::to_string(s->max_event_bytes()));
  switch (s->enqueue(std::move(message))) {
    case Session::Enqueued::yes:
      return;
    case Session::Enqueued::full:
      throw Error("cola de envío llena");
    case Session::Enqueued::closing:
      break;
  }
  // The session began closing after it was copied above; the caller sees the same error as when
  // not connected.
  throw Error("sin conexión con el servidor");
}

bool Client::connected() const { return impl_->connected_.load(); }

}  // namespace velarix::sio
