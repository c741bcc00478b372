// The manager thread: every connection attempt, the automatic reconnection, and the end of a
// session. Attempts never overlap, and a new handshake starts only once the previous session's
// threads have ended.
#include <algorithm>
#include <exception>
#include <vector>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "sio/backoff.hpp"
#include "sio/client_impl.hpp"

namespace velarix::sio {

namespace {

// A server that accepts TCP but never answers the handshake or the namespace connect must not
// hold connect() for ever.
constexpr double HANDSHAKE_TIMEOUT_SEC = 10.0;
constexpr double NAMESPACE_TIMEOUT_SEC = 10.0;
// How long the writer gets to hand the goodbye ("41" and the close packet) to the server. It
// spares the server a session that would otherwise wait for its ping time-out, but it is a
// courtesy: disconnect() and close() run while the application closes and must not wait on a
// server that has stopped answering. With the HTTP wrapper's 100 ms abort check, both return
// within about half a second.
constexpr double GOODBYE_TIMEOUT_SEC = 0.25;

// "<server>/socket.io/?EIO=4&transport=polling[&query of the configured URL]".
std::string handshake_url(const std::string& server_url) {
  if (!net::is_http_url(server_url))
    throw Error("URL del servidor no válida (solo http:// o https://)");
  net::BaseUrl parts = net::split_base_url(server_url);
  std::string out = parts.path_end + "/socket.io/?EIO=4&transport=polling";
  if (parts.query.size() > 1) out += "&" + parts.query.substr(1);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// What the session's threads report.

void Client::Impl::session_lost_report(Session* s, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (session_.get() != s) return;
    connected_.store(false);
    session_lost_ = s;
    lost_reason_ = reason;
  }
  cv_.notify_all();
}

void Client::Impl::namespace_answer(Session* s, bool ok, std::optional<Json> data) {
  {
    std::lock_guard lock(mutex_);
    if (session_.get() != s || ns_state_ != Session::Namespace::pending || session_lost_ == s) return;
    if (ok) {
      ns_state_ = Session::Namespace::connected;
      // Set here, before the packets that follow the acknowledgement in the same body are
      // dispatched, so their handlers can already emit.
      connected_.store(true);
      post_connect();
    } else {
      ns_state_ = Session::Namespace::refused;
      refusal_data_ = data ? std::move(*data) : Json();
    }
  }
  cv_.notify_all();
}

void Client::Impl::dispatch(const Session& s, socketio::Event event) {
  if (!connected_.load()) return;
  std::function<void(const Json&)> h;
  {
    std::lock_guard lock(handlers_mutex_);
    auto it = events_.find(event.name);
    if (it == events_.end()) return;
    h = it->second;
  }
  // Waits while the event thread is behind: the server keeps what we have not read yet. A
  // session that closes meanwhile drops the event, as it drops everything it has not read.
  event_thread_.post([h = std::move(h), payload = std::move(event.payload)] { h(payload); },
                    [&s] { return s.closing(); });
}

void Client::Impl::report_bad_packet(const std::string& line) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lock(handlers_mutex_);
    h = on_bad_packet_;
  }
  if (!h) return;
  try {
    h(line);
  } catch (...) {
    // A failing log hook must not end the reader.
  }
}

// ---------------------------------------------------------------------------------------------
// Attempts, reconnection and the end of a session, on the manager thread.

void Client::Impl::begin_series(Series series) {
  series_ = series;
  series_attempts_ = 0;
  schedule_next_attempt();
}

void Client::Impl::schedule_next_attempt() {
  if (!policy_.goes_on(*series_, series_attempts_)) {
    series_.reset();
    return;
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  double delay = policy_.delay(*series_, series_attempts_ + 1, unit(rng_));
  next_attempt_ = clock_.steady() + delay;
}

void Client::Impl::report_failure(Series series, const std::string& error, const std::optional<Json>& refused) {
  if (series == Series::after_loss) {
    post_connect_error(refused ? *refused : Json(error));
    return;
  }
  // What connect() would have done for the same attempt: the refusal's data to connect_error,
  // the text it would have thrown to start_error.
  if (refused) post_connect_error(*refused);
  post_start_error(error);
}

void Client::Impl::teardown(std::unique_lock<std::mutex>& lock, bool goodbye) {
  // Taken out of `session_` first: whatever the session still reports while it ends (a late
  // namespace acknowledgement, a loss) is no longer about the current session.
  std::shared_ptr<Session> s = std::move(session_);
  bool was_connected = ns_state_ == Session::Namespace::connected;
  connected_.store(false);
  lock.unlock();
  if (s) {
    // Also for an attempt that never saw its acknowledgement: the server may have connected the
    // namespace already, and without the close packet it would keep that socket until its ping
    // time-out.
    std::vector<std::string> bye;
    if (goodbye && s->can_say_goodbye()) {
      if (was_connected && !s->lost()) bye.push_back(socketio::disconnect_message());
      bye.push_back(engineio::encode_packet({engineio::PacketType::close, "", false}));
    }
    if (!bye.empty()) s->flush_and_stop(bye, GOODBYE_TIMEOUT_SEC);
    s->stop();
  }
  lock.lock();
  session_lost_ = nullptr;
  ns_state_ = Session::Namespace::pending;
  if (was_connected) post_disconnect();
}

std::optional<std::string> Client::Impl::attempt(const std::string& server_url, std::optional<Json>& refused_with) {
  try {
    return attempt_once(server_url, refused_with);
  } catch (const std::exception& e) {
    // Out of memory or threads: whatever session was begun goes, the attempt counts as failed.
    std::unique_lock lock(mutex_);
    if (session_) teardown(lock, false);
    return std::string("error interno: ") + e.what();
  }
}

std::optional<std::string> Client::Impl::attempt_once(const std::string& server_url, std::optional<Json>& refused_with) {
  refused_with.reset();
  std::string base;
  try {
    base = handshake_url(server_url);
  } catch (const Error& e) {
    return e.what();
  }
  if (std::find(options_.transports.begin(), options_.transports.end(), "polling") == options_.transports.end())
    return std::string("ningún transporte soportado: solo se habla polling");

  net::Request request;
  request.url = base;
  request.timeout_sec = HANDSHAKE_TIMEOUT_SEC;
  request.abort_if = [this] { return cancel_attempt_.load(); };
  net::Response reply;
  try {
    reply = net::perform(request);
  } catch (const net::Error& e) {
    if (cancel_attempt_.load()) return std::string("conexión cancelada");
    return std::string("no se pudo conectar con el servidor: ") + e.what();
  }
  if (reply.status != 200) return "el servidor rechazó la conexión (" + http_refusal_text(reply) + ")";
  engineio::OpenInfo info;
  try {
    auto packets = engineio::decode_payload(reply.body);
    if (packets.empty() || packets[0].type != engineio::PacketType::open || packets[0].binary)
      throw engineio::CodecError("no es un paquete open");
    info = engineio::parse_open(packets[0].data);
  } catch (const engineio::CodecError& e) {
    return std::string("respuesta de apertura no válida: ") + e.what();
  }

  auto s = std::make_shared<Session>(*this, base, info);
  std::unique_lock lock(mutex_);
  session_ = s;
  ns_state_ = Session::Namespace::pending;
  session_lost_ = nullptr;
  refusal_data_.reset();
  lock.unlock();
  s->enqueue(socketio::connect_message());
  s->start();
  lock.lock();
  clock_.wait_for(lock, cv_, NAMESPACE_TIMEOUT_SEC, [&] {
    return ns_state_ != Session::Namespace::pending || session_lost_ == s.get() || cancel_attempt_.load() ||
           shutting_down_;
  });
  if (ns_state_ == Session::Namespace::connected && session_lost_ != s.get()) return std::nullopt;

  std::optional<std::string> error;
  if (ns_state_ == Session::Namespace::refused) {
    refused_with = refusal_data_ ? *refusal_data_ : Json();
    std::string message;
    if (refused_with->is_object() && refused_with->contains("message") && (*refused_with)["message"].is_string())
      message = (*refused_with)["message"].get<std::string>();
    else if (refused_with->is_string())
      message = refused_with->get<std::string>();
    else
      message = engineio::wire_json(*refused_with);
    error = "el servidor rechazó la conexión: " + message;
  } else if (cancel_attempt_.load() || shutting_down_) {
    error = "conexión cancelada";
  } else if (session_lost_ == s.get()) {
    error = "se perdió la conexión antes de confirmarse: " + lost_reason_;
  } else {
    error = "el servidor no confirmó la conexión a tiempo";
  }
  teardown(lock, true);
  return error;
}

void Client::Impl::manage() {
  std::unique_lock lock(mutex_);
  for (;;) {
    try {
      if (!manage_step(lock)) return;
    } catch (const std::exception&) {
      // Nothing may end this thread; pause so a persistent failure does not spin.
      if (!lock.owns_lock()) lock.lock();
      clock_.wait_for(lock, cv_, 1.0, [this] { return shutting_down_; });
    }
  }
}

bool Client::Impl::manage_step(std::unique_lock<std::mutex>& lock) {
  auto ready = [&] {
    return shutting_down_ || disconnect_requested_ || session_lost_ != nullptr || !connect_requests_.empty() ||
           start_requested_ || (series_ && clock_.steady() >= next_attempt_);
  };
  if (series_)
    clock_.wait_until(lock, cv_, next_attempt_, ready);
  else
    cv_.wait(lock, ready);

  if (shutting_down_ || disconnect_requested_) {
    series_.reset();
    start_requested_ = false;
    teardown(lock, true);
    cancel_attempt_.store(false);
    // Connect calls that were waiting behind the disconnect are answered, not dropped.
    if (shutting_down_) {
      for (auto& r : connect_requests_) {
        r->done = true;
        r->error = "conexión cancelada";
      }
      connect_requests_.clear();
      disconnect_requested_ = false;
      ++disconnects_done_;
      cv_.notify_all();
      return false;
    }
    disconnect_requested_ = false;
    ++disconnects_done_;
    cv_.notify_all();
    return true;
  }

  if (session_lost_ != nullptr) {
    teardown(lock, true);
    if (url_.empty())
      series_.reset();
    else
      begin_series(Series::after_loss);
    return true;
  }

  if (!connect_requests_.empty()) {
    auto request = connect_requests_.front();
    connect_requests_.pop_front();
    if (!(connected_.load() && session_)) {
      url_ = request->url;
      lock.unlock();
      std::optional<Json> refused;
      auto error = attempt(request->url, refused);
      lock.lock();
      if (refused) post_connect_error(*refused);
      request->error = error;
      if (!error) series_.reset();
    }
    request->done = true;
    cv_.notify_all();
    return true;
  }

  if (start_requested_) {
    start_requested_ = false;
    if (!(connected_.load() && session_)) {
      url_ = start_url_;
      begin_series(Series::first_connection);
    }
    return true;
  }

  if (series_ && clock_.steady() >= next_attempt_) {
    Series series = *series_;
    ++series_attempts_;
    std::string target = url_;
    lock.unlock();
    std::optional<Json> refused;
    auto error = attempt(target, refused);
    lock.lock();
    if (!error) {
      series_.reset();
      return true;
    }
    if (cancel_attempt_.load() || shutting_down_ || disconnect_requested_) return true;
    report_failure(series, *error, refused);
    schedule_next_attempt();
  }
  return true;
}

}  // namespace velarix::sio
