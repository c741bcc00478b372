#include "sio/client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "sio/codec.hpp"
#include "sio/backoff.hpp"
#include "sio/serial_worker.hpp"
#include "util/num.hpp"

namespace velarix::sio {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A server that accepts TCP but never answers the handshake or the namespace connect must not
// hold connect() for ever.
constexpr double HANDSHAKE_TIMEOUT_SEC = 10.0;
constexpr double NAMESPACE_TIMEOUT_SEC = 10.0;
// Added to the liveness bound for each long poll and POST, so the wrapper's own time-out
// never fires before the missing ping is noticed.
constexpr double REQUEST_SLACK_SEC = 5.0;
// How long the writer gets to hand the goodbye ("41" and the close packet) to the server. It
// spares the server a session that would otherwise wait for its ping time-out, but it is a
// courtesy: disconnect() and close() run while the application closes and must not wait on a
// server that has stopped answering. With the HTTP wrapper's 100 ms abort check, both return
// within about half a second.
constexpr double GOODBYE_TIMEOUT_SEC = 0.25;
// Events waiting for the event thread. A burst beyond this is left with the server: the reader
// waits for room before it reads on.
constexpr std::size_t EVENT_QUEUE_MAX = 4096;
// Connect, disconnect and connect_error notifications waiting for the lifecycle thread. There
// is at most one per connection attempt, so this fills only behind a handler stuck for many
// minutes; the notifications past it are dropped.
constexpr std::size_t LIFECYCLE_QUEUE_MAX = 1024;
// Emits while the server is slow or gone wait here; past this emit fails instead of growing.
constexpr std::size_t SEND_QUEUE_MAX_BYTES = 8u * 1024u * 1024u;
// A poll reply carries everything the server held for us, a long burst of commands included.
constexpr std::size_t POLL_BODY_MAX_BYTES = 32u * 1024u * 1024u;
// A body of garbage would otherwise become thousands of log lines.
constexpr std::size_t BAD_PACKET_LINES_PER_BODY = 10;
constexpr std::size_t BAD_PACKET_EXCERPT_BYTES = 80;

const char* const POST_CONTENT_TYPE = "text/plain;charset=UTF-8";

// "<server>/socket.io/?EIO=4&transport=polling[&query of the configured URL]".
std::string handshake_url(const std::string& server_url) {
  if (!net::is_http_url(server_url))
    throw Error("URL del servidor no valida (solo http:// o https://)");
  net::BaseUrl parts = net::split_base_url(server_url);
  std::string out = parts.path_end + "/socket.io/?EIO=4&transport=polling";
  if (parts.query.size() > 1) out += "&" + parts.query.substr(1);
  return out;
}

// A proxy's error page can be long HTML; the log gets its beginning, cut on a character.
constexpr std::size_t REFUSAL_TEXT_MAX = 200;

std::string http_refusal_text(const net::Response& reply) {
  auto err = engineio::parse_transport_error(reply.body);
  std::string message = err.message;
  if (message.size() > REFUSAL_TEXT_MAX) {
    std::size_t cut = REFUSAL_TEXT_MAX;
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message = message.substr(0, cut) + "...";
  }
  std::string text = "HTTP " + std::to_string(reply.status);
  if (!message.empty()) text += ": " + message;
  return text;
}

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

}  // namespace

double reconnect_delay(const ClientOptions& options, int attempt, double u) {
  double first = std::max(0.0, options.reconnection_delay);
  if (attempt <= 1) return first;
  double cap = std::max(first, options.reconnection_delay_max);
  double base = std::min(cap, first * std::pow(2.0, std::min(attempt - 1, 30)));
  u = std::clamp(u, 0.0, 1.0);
  return base / 2 + u * (base / 2);
}

// ---------------------------------------------------------------------------------------------
// One Engine.IO session: its long-poll reader, its POST writer and the send queue between
// emitters and the writer.

class Session {
 public:
  enum class Namespace { pending, connected, refused };
  enum class Enqueued { yes, closing, full };

  Session(Client::Impl& client, std::string url, engineio::OpenInfo info)
      : client_(client),
        url_(std::move(url) + "&sid=" + net::percent_encode(info.sid)),
        info_(std::move(info)),
        liveness_sec_(static_cast<double>(num::checked_add(info_.ping_interval_ms, info_.ping_timeout_ms)) / 1000.0),
        last_ping_ns_(SteadyClock::now().time_since_epoch().count()) {}

  ~Session() { stop(); }

  void start();
  // Ends both threads (each request in flight is aborted within the wrapper's 100 ms check).
  void stop();
  // Queues packets and lets the writer send what is queued, then end; waits up to `timeout_sec`.
  void flush_and_stop(const std::vector<std::string>& last_packets, double timeout_sec);

  Enqueued enqueue(std::string packet);
  // The largest event the server takes and the send queue holds.
  std::size_t max_event_bytes() const {
    return std::min(static_cast<std::size_t>(info_.max_payload), SEND_QUEUE_MAX_BYTES);
  }
  bool closing() const { return closing_.load(); }
  bool lost() const { return lost_.load(); }
  // The server still holds this session: it is up, or it was lost only because the server
  // refused or left the namespace. A goodbye then frees it at once.
  bool can_say_goodbye() const { return !lost_.load() || engine_open_after_loss_.load(); }

 private:
  // Lines of dropped packets in the body being handled.
  struct BadPackets {
    std::size_t reported = 0;
    std::size_t unreported = 0;
  };

  void read_loop();
  void write_loop();
  void handle_body(const std::string& body);
  void handle_packet(const engineio::Packet& packet, std::string_view wire, BadPackets& bad);
  void handle_message(const std::string& text, std::string_view wire, BadPackets& bad);
  void answer_ping(std::string_view data);
  void drop_packet(BadPackets& bad, const std::string& reason, std::string_view wire);
  bool expired() const {
    auto last = SteadyClock::time_point(SteadyClock::duration(last_ping_ns_.load()));
    return seconds_since(last) > liveness_sec_;
  }
  bool should_abort() const { return closing_.load() || expired(); }
  // A request of this session: given up when it closes or the server stops pinging.
  net::Request session_request() const {
    net::Request request;
    request.url = url_;
    request.timeout_sec = liveness_sec_ + REQUEST_SLACK_SEC;
    request.abort_if = [this] { return should_abort(); };
    request.max_body_bytes = POLL_BODY_MAX_BYTES;
    return request;
  }
  // Reports a loss once. `engine_open`: the server ended only the namespace, not the session.
  void lose(const std::string& reason, bool engine_open = false);
  std::string request_failure(const std::string& what) const;
  // One request of this session: the reply, or none once the call failed or was refused
  // (the session is then lost).
  std::optional<net::Response> exchange(const net::Request& request);

  Client::Impl& client_;
  const std::string url_;
  const engineio::OpenInfo info_;
  const double liveness_sec_;
  std::atomic<SteadyClock::rep> last_ping_ns_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> engine_open_after_loss_{false};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::string> urgent_;  // pongs go ahead of queued events, outside the bound
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;  // of queue_
  bool finish_when_empty_ = false;
  bool writer_done_ = false;

  std::thread reader_, writer_;
};

// ---------------------------------------------------------------------------------------------

struct Client::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)), rng(std::random_device{}()) {}

  ClientOptions options;

  std::mutex handlers_mutex;
  std::function<void()> on_connect;
  std::function<void()> on_disconnect;
  std::function<void(const Json&)> on_connect_error;
  std::function<void(const std::string&)> on_bad_packet;
  std::map<std::string, std::function<void(const Json&)>> events;

  // Declared before the manager's state: a handler that destroys the client runs on one of
  // these, and they go last.
  SerialWorker lifecycle{LIFECYCLE_QUEUE_MAX};
  SerialWorker event_thread{EVENT_QUEUE_MAX};

  // Manager state, all under `mutex`.
  struct ConnectRequest {
    std::string url;
    bool done = false;
    std::optional<std::string> error;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::thread manager;
  std::mutex manager_join_mutex;  // two closers must not join it at once
  bool manager_started = false;
  bool shutting_down = false;
  bool disconnect_requested = false;
  std::uint64_t disconnects_done = 0;
  std::deque<std::shared_ptr<ConnectRequest>> connect_requests;
  std::shared_ptr<Session> session;
  Session* session_lost = nullptr;  // the session that reported a loss, until handled
  std::string lost_reason;
  Session::Namespace ns_state = Session::Namespace::pending;
  std::optional<Json> refusal_data;  // CONNECT_ERROR data of the current attempt
  bool reconnecting = false;
  int reconnect_attempt = 0;
  SteadyClock::time_point next_attempt;
  std::string url;  // the last URL connect() was given
  std::mt19937_64 rng;
  std::atomic<bool> connected{false};
  std::atomic<bool> cancel_attempt{false};

  // The handler threads first, so a handler never finds its thread missing; throws
  // std::system_error when a thread cannot be made.
  void start_threads_locked() {
    lifecycle.start();
    event_thread.start();
    if (manager_started) return;
    manager = std::thread([this] { manage(); });
    manager_started = true;
  }

  void manage();
  // One attempt at a session; nullopt on success, else the error text.
  std::optional<std::string> attempt(const std::string& server_url, std::optional<Json>& refused_with);
  std::optional<std::string> attempt_once(const std::string& server_url, std::optional<Json>& refused_with);
  // One pass of the manager; false once the client shuts down.
  bool manage_step(std::unique_lock<std::mutex>& lock);
  // Ends the current session; with `goodbye` the server is told first, if it still listens.
  void teardown(std::unique_lock<std::mutex>& lock, bool goodbye);
  double reconnect_delay(int attempt_number);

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
      std::lock_guard lock(handlers_mutex);
      h = this->*handler;
    }
    if (h) lifecycle.try_post([h = std::move(h), args...] { h(args...); });
  }
  void post_connect() { post_lifecycle(&Impl::on_connect); }
  void post_disconnect() { post_lifecycle(&Impl::on_disconnect); }
  void post_connect_error(Json data) { post_lifecycle(&Impl::on_connect_error, std::move(data)); }
};

// ---------------------------------------------------------------------------------------------

void Session::start() {
  writer_ = std::thread([this] { write_loop(); });
  reader_ = std::thread([this] { read_loop(); });
}

void Session::stop() {
  closing_.store(true);
  {
    std::lock_guard lock(queue_mutex_);
  }
  queue_cv_.notify_all();
  // The reader may be waiting for room on the event thread's queue.
  client_.event_thread.wake();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void Session::flush_and_stop(const std::vector<std::string>& last_packets, double timeout_sec) {
  {
    std::unique_lock lock(queue_mutex_);
    // Past the send queue's bound: the goodbye is a few bytes and must not be refused.
    for (const auto& p : last_packets) {
      queued_bytes_ += p.size();
      queue_.push_back(p);
    }
    finish_when_empty_ = true;
    queue_cv_.notify_all();
    queue_cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [this] { return writer_done_; });
  }
  stop();
}

Session::Enqueued Session::enqueue(std::string packet) {
  {
    std::lock_guard lock(queue_mutex_);
    if (closing_.load() || writer_done_ || finish_when_empty_) return Enqueued::closing;
    if (queued_bytes_ + packet.size() > SEND_QUEUE_MAX_BYTES) return Enqueued::full;
    queued_bytes_ += packet.size();
    queue_.push_back(std::move(packet));
  }
  // The writer and a waiting flush_and_stop share this variable: wake both.
  queue_cv_.notify_all();
  return Enqueued::yes;
}

void Session::lose(const std::string& reason, bool engine_open) {
  if (closing_.load()) return;
  if (engine_open) engine_open_after_loss_.store(true);
  if (lost_.exchange(true)) return;
  client_.session_lost_report(this, reason);
}

std::string Session::request_failure(const std::string& what) const {
  if (expired()) return "sin ping del servidor";
  return what;
}

std::optional<net::Response> Session::exchange(const net::Request& request) {
  net::Response reply;
  try {
    reply = net::perform(request);
  } catch (const net::Error& e) {
    lose(request_failure(e.what()));
    return std::nullopt;
  }
  if (reply.status != 200) {
    lose(http_refusal_text(reply));
    return std::nullopt;
  }
  return reply;
}

void Session::read_loop() {
  try {
    while (!closing_.load()) {
      std::optional<net::Response> reply = exchange(session_request());
      if (!reply || closing_.load()) return;
      handle_body(reply->body);
      if (lost_.load()) return;
    }
  } catch (const std::exception& e) {
    lose(e.what());
  } catch (...) {
    lose("error inesperado");
  }
}

void Session::handle_body(const std::string& body) {
  std::vector<std::string_view> texts = engineio::split_payload(body);
  // Pings are answered before anything else in the body: the events in front of one may have
  // to wait for room on the event thread, and the server must get its pong meanwhile.
  for (std::string_view text : texts)
    if (!text.empty() && text[0] == static_cast<char>(engineio::PacketType::ping)) answer_ping(text.substr(1));

  BadPackets bad;
  for (std::string_view text : texts) {
    if (lost_.load() || closing_.load()) break;
    if (!text.empty() && text[0] == static_cast<char>(engineio::PacketType::ping)) continue;
    engineio::Packet packet;
    try {
      packet = engineio::decode_packet(text);
    } catch (const engineio::CodecError& e) {
      drop_packet(bad, e.what(), text);
      continue;
    }
    handle_packet(packet, text, bad);
  }
  if (bad.unreported > 0)
    client_.report_bad_packet("Paquetes descartados sin detalle en la misma respuesta: " + std::to_string(bad.unreported));
}

void Session::drop_packet(BadPackets& bad, const std::string& reason, std::string_view wire) {
  if (bad.reported >= BAD_PACKET_LINES_PER_BODY) {
    ++bad.unreported;
    return;
  }
  ++bad.reported;
  client_.report_bad_packet("Paquete descartado (" + engineio::log_excerpt(reason, BAD_PACKET_EXCERPT_BYTES) +
                            "): " + engineio::log_excerpt(wire, BAD_PACKET_EXCERPT_BYTES));
}

void Session::answer_ping(std::string_view data) {
  last_ping_ns_.store(SteadyClock::now().time_since_epoch().count());
  {
    std::lock_guard lock(queue_mutex_);
    urgent_.push_back(engineio::encode_packet({engineio::PacketType::pong, std::string(data), false}));
  }
  queue_cv_.notify_all();
}

void Session::handle_packet(const engineio::Packet& p, std::string_view wire, BadPackets& bad) {
  using T = engineio::PacketType;
  if (p.binary) return;  // attachments of binary events, which nothing here uses
  switch (p.type) {
    case T::message:
      handle_message(p.data, wire, bad);
      break;
    case T::close:
      lose("sesion cerrada por el servidor");
      break;
    case T::ping:  // answered before the rest of the body
    case T::open:
    case T::pong:
    case T::upgrade:
    case T::noop:
      break;
  }
}

void Session::handle_message(const std::string& text, std::string_view wire, BadPackets& bad) {
  socketio::Packet packet;
  try {
    packet = socketio::decode(text);
  } catch (const socketio::CodecError& e) {
    drop_packet(bad, e.what(), wire);
    return;
  }
  if (packet.nsp != "/") return;
  switch (packet.type) {
    case socketio::PacketType::connect:
      client_.namespace_answer(this, true, packet.data);
      break;
    case socketio::PacketType::connect_error:
      client_.namespace_answer(this, false, packet.data);
      lose("conexion rechazada por el servidor", true);
      break;
    case socketio::PacketType::disconnect:
      lose("desconectado por el servidor", true);
      break;
    case socketio::PacketType::event: {
      socketio::Event event;
      try {
        // Numeric event names are legal on the wire, but no handler can be registered for one.
        event = socketio::event_of(packet);
      } catch (const socketio::CodecError& e) {
        drop_packet(bad, e.what(), wire);
        return;
      }
      client_.dispatch(*this, std::move(event));
      break;
    }
    case socketio::PacketType::ack:
    case socketio::PacketType::binary_event:
    case socketio::PacketType::binary_ack:
      break;
  }
}

void Session::write_loop() {
  try {
    for (;;) {
      std::vector<std::string> batch;
      {
        std::unique_lock lock(queue_mutex_);
        queue_cv_.wait(lock, [this] {
          return closing_.load() || !urgent_.empty() || !queue_.empty() || finish_when_empty_;
        });
        if (closing_.load()) break;
        if (urgent_.empty() && queue_.empty()) break;  // finishing and nothing left
        // One body per POST, under the server's limit; a packet never exceeds it on its own
        // (emit refuses such events).
        std::size_t size = 0;
        auto take = [&](std::deque<std::string>& from, std::size_t* counted) {
          while (!from.empty()) {
            std::size_t add = from.front().size() + (batch.empty() ? 0 : 1);
            if (!batch.empty() && size + add > static_cast<std::size_t>(info_.max_payload)) return;
            size += add;
            if (counted) *counted -= from.front().size();
            batch.push_back(std::move(from.front()));
            from.pop_front();
          }
        };
        take(urgent_, nullptr);
        take(queue_, &queued_bytes_);
      }
      net::Request request = session_request();
      request.method = "POST";
      request.body = engineio::encode_payload(batch);
      request.content_type = POST_CONTENT_TYPE;
      if (!exchange(request)) break;
    }
  } catch (const std::exception& e) {
    lose(e.what());
  } catch (...) {
    lose("error inesperado");
  }
  {
    std::lock_guard lock(queue_mutex_);
    writer_done_ = true;
  }
  queue_cv_.notify_all();
}

// ---------------------------------------------------------------------------------------------

void Client::Impl::session_lost_report(Session* s, const std::string& reason) {
  {
    std::lock_guard lock(mutex);
    if (session.get() != s) return;
    connected.store(false);
    session_lost = s;
    lost_reason = reason;
  }
  cv.notify_all();
}

void Client::Impl::namespace_answer(Session* s, bool ok, std::optional<Json> data) {
  {
    std::lock_guard lock(mutex);
    if (session.get() != s || ns_state != Session::Namespace::pending || session_lost == s) return;
    if (ok) {
      ns_state = Session::Namespace::connected;
      // Set here, before the packets that follow the acknowledgement in the same body are
      // dispatched, so their handlers can already emit.
      connected.store(true);
      post_connect();
    } else {
      ns_state = Session::Namespace::refused;
      refusal_data = data ? std::move(*data) : Json();
    }
  }
  cv.notify_all();
}

void Client::Impl::dispatch(const Session& s, socketio::Event event) {
  if (!connected.load()) return;
  std::function<void(const Json&)> h;
  {
    std::lock_guard lock(handlers_mutex);
    auto it = events.find(event.name);
    if (it == events.end()) return;
    h = it->second;
  }
  // Waits while the event thread is behind: the server keeps what we have not read yet. A
  // session that closes meanwhile drops the event, as it drops everything it has not read.
  event_thread.post([h = std::move(h), payload = std::move(event.payload)] { h(payload); },
                    [&s] { return s.closing(); });
}

void Client::Impl::report_bad_packet(const std::string& line) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard lock(handlers_mutex);
    h = on_bad_packet;
  }
  if (!h) return;
  try {
    h(line);
  } catch (...) {
    // A failing log hook must not end the reader.
  }
}

double Client::Impl::reconnect_delay(int n) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return sio::reconnect_delay(options, n, unit(rng));
}

void Client::Impl::teardown(std::unique_lock<std::mutex>& lock, bool goodbye) {
  // Taken out of `session` first: whatever the session still reports while it ends (a late
  // namespace acknowledgement, a loss) is no longer about the current session.
  std::shared_ptr<Session> s = std::move(session);
  bool was_connected = ns_state == Session::Namespace::connected;
  connected.store(false);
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
  session_lost = nullptr;
  ns_state = Session::Namespace::pending;
  if (was_connected) post_disconnect();
}

std::optional<std::string> Client::Impl::attempt(const std::string& server_url, std::optional<Json>& refused_with) {
  try {
    return attempt_once(server_url, refused_with);
  } catch (const std::exception& e) {
    // Out of memory or threads: whatever session was begun goes, the attempt counts as failed.
    std::unique_lock lock(mutex);
    if (session) teardown(lock, false);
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
  if (std::find(options.transports.begin(), options.transports.end(), "polling") == options.transports.end())
    return std::string("ningun transporte soportado: solo se habla polling");

  net::Request request;
  request.url = base;
  request.timeout_sec = HANDSHAKE_TIMEOUT_SEC;
  request.abort_if = [this] { return cancel_attempt.load(); };
  net::Response reply;
  try {
    reply = net::perform(request);
  } catch (const net::Error& e) {
    if (cancel_attempt.load()) return std::string("conexion cancelada");
    return std::string("no se pudo conectar con el servidor: ") + e.what();
  }
  if (reply.status != 200) return "el servidor rechazo la conexion (" + http_refusal_text(reply) + ")";
  engineio::OpenInfo info;
  try {
    auto packets = engineio::decode_payload(reply.body);
    if (packets.empty() || packets[0].type != engineio::PacketType::open || packets[0].binary)
      throw engineio::CodecError("no es un paquete open");
    info = engineio::parse_open(packets[0].data);
  } catch (const engineio::CodecError& e) {
    return std::string("respuesta de apertura no valida: ") + e.what();
  }

  auto s = std::make_shared<Session>(*this, base, info);
  std::unique_lock lock(mutex);
  session = s;
  ns_state = Session::Namespace::pending;
  session_lost = nullptr;
  refusal_data.reset();
  lock.unlock();
  s->enqueue(socketio::connect_message());
  s->start();
  lock.lock();
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                           std::chrono::duration<double>(NAMESPACE_TIMEOUT_SEC));
  cv.wait_until(lock, deadline, [&] {
    return ns_state != Session::Namespace::pending || session_lost == s.get() || cancel_attempt.load() ||
           shutting_down;
  });
  if (ns_state == Session::Namespace::connected && session_lost != s.get()) return std::nullopt;

  std::optional<std::string> error;
  if (ns_state == Session::Namespace::refused) {
    refused_with = refusal_data ? *refusal_data : Json();
    std::string message;
    if (refused_with->is_object() && refused_with->contains("message") && (*refused_with)["message"].is_string())
      message = (*refused_with)["message"].get<std::string>();
    else if (refused_with->is_string())
      message = refused_with->get<std::string>();
    else
      message = engineio::wire_json(*refused_with);
    error = "el servidor rechazo la conexion: " + message;
  } else if (cancel_attempt.load() || shutting_down) {
    error = "conexion cancelada";
  } else if (session_lost == s.get()) {
    error = "se perdio la conexion antes de confirmarse: " + lost_reason;
  } else {
    error = "el servidor no confirmo la conexion a tiempo";
  }
  teardown(lock, true);
  return error;
}

void Client::Impl::manage() {
  std::unique_lock lock(mutex);
  for (;;) {
    try {
      if (!manage_step(lock)) return;
    } catch (const std::exception&) {
      // Nothing may end this thread; pause so a persistent failure does not spin.
      if (!lock.owns_lock()) lock.lock();
      cv.wait_for(lock, std::chrono::seconds(1), [this] { return shutting_down; });
    }
  }
}

bool Client::Impl::manage_step(std::unique_lock<std::mutex>& lock) {
  auto ready = [&] {
    return shutting_down || disconnect_requested || session_lost != nullptr || !connect_requests.empty() ||
           (reconnecting && SteadyClock::now() >= next_attempt);
  };
  if (reconnecting)
    cv.wait_until(lock, next_attempt, ready);
  else
    cv.wait(lock, ready);

  if (shutting_down || disconnect_requested) {
    reconnecting = false;
    teardown(lock, true);
    cancel_attempt.store(false);
    // Connect calls that were waiting behind the disconnect are answered, not dropped.
    if (shutting_down) {
      for (auto& r : connect_requests) {
        r->done = true;
        r->error = "conexion cancelada";
      }
      connect_requests.clear();
      disconnect_requested = false;
      ++disconnects_done;
      cv.notify_all();
      return false;
    }
    disconnect_requested = false;
    ++disconnects_done;
    cv.notify_all();
    return true;
  }

  if (session_lost != nullptr) {
    teardown(lock, true);
    if (options.reconnection && !url.empty()) {
      reconnecting = true;
      reconnect_attempt = 0;
      next_attempt = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                              std::chrono::duration<double>(reconnect_delay(1)));
    }
    return true;
  }

  if (!connect_requests.empty()) {
    auto request = connect_requests.front();
    connect_requests.pop_front();
    if (!(connected.load() && session)) {
      url = request->url;
      lock.unlock();
      std::optional<Json> refused;
      auto error = attempt(request->url, refused);
      lock.lock();
      if (refused) post_connect_error(*refused);
      request->error = error;
      if (!error) reconnecting = false;
    }
    request->done = true;
    cv.notify_all();
    return true;
  }

  if (reconnecting && SteadyClock::now() >= next_attempt) {
    ++reconnect_attempt;
    std::string target = url;
    lock.unlock();
    std::optional<Json> refused;
    auto error = attempt(target, refused);
    lock.lock();
    if (!error) {
      reconnecting = false;
      return true;
    }
    if (cancel_attempt.load() || shutting_down || disconnect_requested) return true;
    post_connect_error(refused ? *refused : Json(*error));
    if (options.reconnection_attempts > 0 && reconnect_attempt >= options.reconnection_attempts) {
      reconnecting = false;
      return true;
    }
    next_attempt = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(reconnect_delay(reconnect_attempt + 1)));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() { close(); }

void Client::close() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mutex);
    d.shutting_down = true;
    d.cancel_attempt.store(true);
  }
  d.cv.notify_all();
  {
    std::lock_guard join_lock(d.manager_join_mutex);
    if (d.manager.joinable() && d.manager.get_id() != std::this_thread::get_id()) d.manager.join();
  }
  // The last disconnect handler still runs; events still queued do not.
  d.lifecycle.shutdown(true);
  d.event_thread.shutdown(false);
}

void Client::on_connect(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->on_connect = std::move(handler);
}

void Client::on_disconnect(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->on_disconnect = std::move(handler);
}

void Client::on_connect_error(std::function<void(const Json& data)> handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->on_connect_error = std::move(handler);
}

void Client::on(const std::string& event, std::function<void(const Json& payload)> handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->events[event] = std::move(handler);
}

void Client::on_bad_packet(std::function<void(const std::string& reason)> handler) {
  std::lock_guard lock(impl_->handlers_mutex);
  impl_->on_bad_packet = std::move(handler);
}

void Client::connect(const std::string& url) {
  auto request = std::make_shared<Impl::ConnectRequest>();
  request->url = url;
  std::unique_lock lock(impl_->mutex);
  if (impl_->shutting_down) throw Error("cliente cerrado");
  try {
    impl_->start_threads_locked();
  } catch (const std::system_error& e) {
    throw Error(std::string("no se pudo iniciar el cliente: ") + e.what());
  }
  impl_->connect_requests.push_back(request);
  impl_->cv.notify_all();
  impl_->cv.wait(lock, [&] { return request->done; });
  if (request->error) throw Error(*request->error);
}

void Client::disconnect() {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->manager_started || impl_->shutting_down) return;
  std::uint64_t target = impl_->disconnects_done + 1;
  impl_->disconnect_requested = true;
  impl_->cancel_attempt.store(true);
  impl_->cv.notify_all();
  impl_->cv.wait(lock, [&] { return impl_->disconnects_done >= target || impl_->shutting_down; });
}

void Client::emit(const std::string& event, const Json& payload) {
  std::string message = socketio::event_message(event, payload);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->connected.load()) s = impl_->session;
  }
  if (!s) throw Error("sin conexion con el servidor");
  if (message.size() > s->max_event_bytes())
    throw PayloadTooLarge("evento demasiado grande para el servidor: " + std::to_string(message.size()) + " bytes, maximo " +
                std::to_string(s->max_event_bytes()));
  switch (s->enqueue(std::move(message))) {
    case Session::Enqueued::yes:
      return;
    case Session::Enqueued::full:
      throw Error("cola de envio llena");
    case Session::Enqueued::closing:
      break;
  }
  throw Error("sin conexion con el servidor");
}

bool Client::connected() const { return impl_->connected.load(); }

}  // namespace velarix::sio
