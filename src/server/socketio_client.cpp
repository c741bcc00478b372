/*
 * Speaks Socket.IO over HTTP long polling. One manager thread runs manage_step pass by pass:
 * connect() and disconnect() leave requests for it and wait, while session threads wake it with
 * losses and namespace answers. A Session has a reader that polls and a writer that posts queued
 * packets; decoded events go to a worker pool. After a loss the manager schedules reconnects with
 * growing waits. The Impl mutex must be free while a session is joined, because the session's
 * threads take it to report.
 */
#include "server/socketio_client.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "devices/http_client.hpp"
#include "server/engineio_codec.hpp"
#include "server/socketio_backoff.hpp"
#include "server/socketio_worker_pool.hpp"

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
// How long disconnect() lets the writer hand "41" and the close packet to the server.
constexpr double GOODBYE_TIMEOUT_SEC = 2.0;
constexpr std::size_t EVENT_WORKERS_MAX = 32;
constexpr auto WORKER_IDLE_RETIRE = std::chrono::seconds(30);

const char* const POST_CONTENT_TYPE = "text/plain;charset=UTF-8";

// "<server>/socket.io/?EIO=4&transport=polling[&query of the configured URL]".
std::string handshake_url(const std::string& server_url) {
  if (!http::is_http_url(server_url))
    throw Error("URL del servidor no valida (solo http:// o https://)");
  // The fragment goes first, then the query moves behind the fixed parameters: a configured path
  // of /app/?k=1 ends as /app/socket.io/?EIO=4&transport=polling&k=1.
  std::string url = server_url.substr(0, server_url.find('#'));
  std::string query;
  if (auto q = url.find('?'); q != std::string::npos) {
    query = url.substr(q + 1);
    url.erase(q);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string out = url + "/socket.io/?EIO=4&transport=polling";
  if (!query.empty()) out += "&" + query;
  return out;
}

// A proxy's error page can be long HTML; the log gets its beginning, cut on a character.
constexpr std::size_t REFUSAL_TEXT_MAX = 200;

std::string http_refusal_text(const http::Response& reply) {
  auto err = engineio::parse_transport_error(reply.body);
  std::string message = err.message;
  if (message.size() > REFUSAL_TEXT_MAX) {
    // The limit counts bytes. Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut
    // moves back to the start of a character it would split.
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

// The first wait is reconnection_delay itself. Later bases double up to the cap, and u picks a
// point between half the base and all of it. With a delay of 1 and a cap of 5, attempt 3 has base
// 4, and u = 0.5 gives 3 s; attempt 4 would have base 8, is cut to 5 and waits 2.5 to 5 s.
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

  // Members are initialised in declaration order, and this list depends on it: url_ reads info.sid
  // before info is moved into info_, and liveness_sec_ reads info_ after that. With pingInterval
  // 25000 and pingTimeout 20000 the session expires 45 s after the last ping; construction time
  // stands in for the first one.
  Session(Client::Impl& client, std::string url, engineio::OpenInfo info)
      : client_(client),
        url_(std::move(url) + "&sid=" + http::percent_encode(info.sid)),
        info_(std::move(info)),
        liveness_sec_(static_cast<double>(info_.ping_interval_ms + info_.ping_timeout_ms) / 1000.0),
        last_ping_ns_(SteadyClock::now().time_since_epoch().count()) {}

  // An emitter may hold the last reference after a teardown; stop() has then already run and finds
  // no thread left to join.
  ~Session() { stop(); }

  void start();
  // Ends both threads (each request in flight is aborted within the wrapper's 100 ms check).
  void stop();
  // Queues packets and lets the writer send what is queued, then end; waits up to `timeout_sec`.
  void flush_and_stop(const std::vector<std::string>& last_packets, double timeout_sec);

  // False when the session is closing: the packet is not sent.
  bool enqueue(std::string packet);
  std::int64_t max_payload() const { return info_.max_payload; }

 private:
  void read_loop();
  void write_loop();
  void handle_packet(const engineio::Packet& packet);
  void handle_message(const std::string& text);
  bool expired() const {
    auto last = SteadyClock::time_point(SteadyClock::duration(last_ping_ns_.load()));
    return seconds_since(last) > liveness_sec_;
  }
  bool should_abort() const { return closing_.load() || expired(); }
  // A request of this session: given up when it closes or the server stops pinging.
  http::Request session_request() const {
    http::Request request;
    request.url = url_;
    request.timeout_sec = liveness_sec_ + REQUEST_SLACK_SEC;
    request.abort_if = [this] { return should_abort(); };
    return request;
  }
  // Reports a loss once.
  void lose(const std::string& reason);
  std::string request_failure(const std::string& what) const;
  // One request of this session: the reply, or none once the call failed or was refused
  // (the session is then lost).
  std::optional<http::Response> exchange(const http::Request& request);

  Client::Impl& client_;
  const std::string url_;
  const engineio::OpenInfo info_;
  const double liveness_sec_;
  std::atomic<SteadyClock::rep> last_ping_ns_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> lost_{false};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::string> urgent_;  // pongs go ahead of queued events
  std::deque<std::string> queue_;
  bool finish_when_empty_ = false;
  bool writer_done_ = false;

  std::thread reader_, writer_;
};

// ---------------------------------------------------------------------------------------------

struct Client::Impl {
  explicit Impl(ClientOptions opts) : options(std::move(opts)), rng(std::random_device{}()) {}

  ClientOptions options;

  // Held to copy or replace a handler, not while one runs, so a handler may itself register
  // another.
  std::mutex handlers_mutex;
  std::function<void()> on_connect;
  std::function<void()> on_disconnect;
  std::function<void(const Json&)> on_connect_error;
  std::map<std::string, std::function<void(const Json&)>> events;

  WorkerPool lifecycle{1, WORKER_IDLE_RETIRE};
  WorkerPool event_pool{EVENT_WORKERS_MAX, WORKER_IDLE_RETIRE};

  // Manager state, all under `mutex`.
  struct ConnectRequest {
    std::string url;
    bool done = false;
    std::optional<std::string> error;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::thread manager;
  bool manager_started = false;
  bool shutting_down = false;
  bool disconnect_requested = false;
  // A count instead of a flag: a caller waits for it to pass the value it saw, so it cannot miss a
  // disconnect that finished before it woke.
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
  // Atomic because the abort check of a running handshake reads it without the mutex.
  std::atomic<bool> cancel_attempt{false};

  void start_manager_locked() {
    if (manager_started) return;
    manager_started = true;
    manager = std::thread([this] { manage(); });
  }

  void manage();
  // One attempt at a session; nullopt on success, else the error text.
  std::optional<std::string> attempt(const std::string& server_url, std::optional<Json>& refused_with);
  std::optional<std::string> attempt_once(const std::string& server_url, std::optional<Json>& refused_with);
  // One pass of the manager; false once the client shuts down.
  bool manage_step(std::unique_lock<std::mutex>& lock);
  void teardown(std::unique_lock<std::mutex>& lock, bool goodbye);
  double reconnect_delay(int attempt_number);

  // Called from session threads.
  void session_lost_report(Session* s, const std::string& reason);
  void namespace_answer(Session* s, bool connected, std::optional<Json> data);
  void dispatch(const std::string& name, Json payload);

  // Runs a lifecycle handler, as registered when it runs, on the ordered lifecycle executor.
  template <class Handler, class... Args>
  void post_lifecycle(Handler Impl::*handler, Args... args) {
    lifecycle.post([this, handler, args...] {
      Handler h;
      {
        std::lock_guard lock(handlers_mutex);
        h = this->*handler;
      }
      if (h) h(args...);
    });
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
    // Taking the mutex once closes a gap: a writer that has just found closing_ false but is not
    // yet waiting would miss the notification and sleep on, and the join below would hang.
    std::lock_guard lock(queue_mutex_);
  }
  queue_cv_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

void Session::flush_and_stop(const std::vector<std::string>& last_packets, double timeout_sec) {
  {
    std::unique_lock lock(queue_mutex_);
    for (const auto& p : last_packets) queue_.push_back(p);
    // Set under the same lock that queued the last packets, so no emitter can put an event behind
    // the goodbye.
    finish_when_empty_ = true;
    queue_cv_.notify_all();
    // Returns early when the writer is done; after the time-out stop() aborts a POST still under
    // way.
    queue_cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [this] { return writer_done_; });
  }
  stop();
}

bool Session::enqueue(std::string packet) {
  {
    std::lock_guard lock(queue_mutex_);
    // In these states the writer may no longer look at the queue, so the caller must learn that
    // the packet is not going out.
    if (closing_.load() || writer_done_ || finish_when_empty_) return false;
    queue_.push_back(std::move(packet));
  }
  // The writer and a waiting flush_and_stop share this variable: wake both.
  queue_cv_.notify_all();
  return true;
}

void Session::lose(const std::string& reason) {
  // Closing from this side makes the session's own requests fail; that is not a loss and must not
  // start a reconnect.
  if (closing_.load()) return;
  if (lost_.exchange(true)) return;
  client_.session_lost_report(this, reason);
}

std::string Session::request_failure(const std::string& what) const {
  if (expired()) return "sin ping del servidor";
  return what;
}

std::optional<http::Response> Session::exchange(const http::Request& request) {
  http::Response reply;
  try {
    reply = http::perform(request);
  } catch (const http::Error& e) {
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
      std::optional<http::Response> reply = exchange(session_request());
      if (!reply || closing_.load()) return;
      std::vector<engineio::Packet> packets;
      try {
        packets = engineio::decode_payload(reply->body);
      } catch (const engineio::CodecError& e) {
        lose(std::string("respuesta mal formada: ") + e.what());
        return;
      }
      for (const auto& p : packets) {
        // A packet can lose the session; the rest of the same body is then skipped, so no event is
        // handled after a disconnect.
        if (lost_.load() || closing_.load()) return;
        handle_packet(p);
      }
      if (lost_.load()) return;
    }
  } catch (const std::exception& e) {
    // An exception leaving a thread function would end the process, so it becomes a loss that the
    // manager can act on.
    lose(e.what());
  } catch (...) {
    lose("error inesperado");
  }
}

void Session::handle_packet(const engineio::Packet& p) {
  using T = engineio::PacketType;
  if (p.binary) return;  // attachments of binary events, which nothing here uses
  switch (p.type) {
    case T::ping:
      // In this protocol the server pings and the client answers with a pong that repeats the
      // data. The ping also restarts the liveness time; events and other packets do not.
      last_ping_ns_.store(SteadyClock::now().time_since_epoch().count());
      {
        std::lock_guard lock(queue_mutex_);
        urgent_.push_back(engineio::encode_packet({T::pong, p.data, false}));
      }
      queue_cv_.notify_all();
      break;
    case T::message:
      handle_message(p.data);
      break;
    case T::close:
      lose("sesion cerrada por el servidor");
      break;
    case T::open:
    case T::pong:
    case T::upgrade:
    case T::noop:
      break;
  }
}

void Session::handle_message(const std::string& text) {
  socketio::Packet packet;
  try {
    packet = socketio::decode(text);
  } catch (const socketio::CodecError& e) {
    lose(std::string("paquete mal formado: ") + e.what());
    return;
  }
  if (packet.nsp != "/") return;
  switch (packet.type) {
    case socketio::PacketType::connect:
      client_.namespace_answer(this, true, packet.data);
      break;
    case socketio::PacketType::connect_error:
      // The refusal must be recorded before the loss: namespace_answer ignores a session already
      // reported lost, and the server's reason would then be missing from the error.
      client_.namespace_answer(this, false, packet.data);
      lose("conexion rechazada por el servidor");
      break;
    case socketio::PacketType::disconnect:
      lose("desconectado por el servidor");
      break;
    case socketio::PacketType::event: {
      // Present and non-empty: socketio::decode has checked both for events.
      const Json& args = *packet.data;
      // Numeric event names are legal on the wire but nothing here listens for one.
      if (!args[0].is_string()) return;
      client_.dispatch(args[0].get<std::string>(), args.size() > 1 ? args[1] : Json());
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
        // Closing is tested before the queues, so what is still queued is dropped, whereas
        // finish_when_empty_ lets the loop go on until both are empty.
        if (closing_.load()) break;
        if (urgent_.empty() && queue_.empty()) break;  // finishing and nothing left
        // One body per POST, under the server's limit; a packet never exceeds it on its own
        // (emit refuses such events).
        std::size_t size = 0;
        auto take = [&](std::deque<std::string>& from) {
          while (!from.empty()) {
            // The separator costs one byte for all but the first packet. With max_payload 10 and
            // packets of 4, 5 and 3 bytes, 4 + 6 = 10 fits and the third, needing 4 more, waits
            // for the next POST.
            std::size_t add = from.front().size() + (batch.empty() ? 0 : 1);
            if (!batch.empty() && size + add > static_cast<std::size_t>(info_.max_payload)) return;
            size += add;
            batch.push_back(std::move(from.front()));
            from.pop_front();
          }
        };
        take(urgent_);
        take(queue_);
      }
      // The request runs outside the lock, so emitters can queue events and the reader can add
      // pongs meanwhile.
      http::Request request = session_request();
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
    // Reached after a failure too, so flush_and_stop does not wait out its time for a writer that
    // is gone, and enqueue refuses further packets.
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
    // From here emit refuses and dispatch drops events, even before the manager gets to the
    // teardown.
    connected.store(false);
    session_lost = s;
    lost_reason = reason;
  }
  cv.notify_all();
}

void Client::Impl::namespace_answer(Session* s, bool ok, std::optional<Json> data) {
  {
    std::lock_guard lock(mutex);
    // The first answer decides, and it counts just for the current session while that is not lost.
    if (session.get() != s || ns_state != Session::Namespace::pending || session_lost == s) return;
    if (ok) {
      ns_state = Session::Namespace::connected;
      // Set here, before the packets that follow the acknowledgement in the same body are
      // dispatched, so their handlers can already emit.
      connected.store(true);
      // Posted under the mutex, as teardown posts its disconnect, so the two are queued in the
      // order in which they happened.
      post_connect();
    } else {
      ns_state = Session::Namespace::refused;
      refusal_data = data ? std::move(*data) : Json();
    }
  }
  cv.notify_all();
}

void Client::Impl::dispatch(const std::string& name, Json payload) {
  // Drops events that arrive before the namespace is confirmed or after a loss.
  if (!connected.load()) return;
  std::function<void(const Json&)> h;
  {
    std::lock_guard lock(handlers_mutex);
    auto it = events.find(name);
    if (it == events.end()) return;
    h = it->second;
  }
  event_pool.post([h = std::move(h), payload = std::move(payload)] { h(payload); });
}

double Client::Impl::reconnect_delay(int n) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  return sio::reconnect_delay(options, n, unit(rng));
}

// Ends the current session, if there is one. The lock must be held on entry and is held again on
// return, with the state ready for the next attempt. The disconnect handler is posted when the
// namespace had been confirmed, so an attempt that failed before that produces none.
void Client::Impl::teardown(std::unique_lock<std::mutex>& lock, bool goodbye) {
  std::shared_ptr<Session> s = session;
  bool was_connected = ns_state == Session::Namespace::connected;
  connected.store(false);
  // The session's threads take this mutex to report and stop() joins them, so holding it here
  // would deadlock. The local s keeps the session alive meanwhile.
  lock.unlock();
  if (s) {
    if (goodbye && was_connected && session_lost != s.get())
      s->flush_and_stop({socketio::disconnect_message(), engineio::encode_packet({engineio::PacketType::close, "", false})},
                        GOODBYE_TIMEOUT_SEC);
    s->stop();
  }
  lock.lock();
  if (session == s) session.reset();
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
    // attempt_once gave up its lock while unwinding, so it can be taken again here. The teardown
    // also joins a session whose start got just one thread running.
    if (session) teardown(lock, false);
    return std::string("error interno: ") + e.what();
  }
}

// Called by the manager without the mutex: checks the URL, makes the handshake GET, reads the open
// packet, then starts a session and waits for the namespace answer. Returns the error text, or
// nothing on success; refused_with is filled when the server answered with CONNECT_ERROR.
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

  http::Request request;
  request.url = base;
  request.timeout_sec = HANDSHAKE_TIMEOUT_SEC;
  // disconnect() and close() set the flag, so neither has to wait for the handshake time-out.
  request.abort_if = [this] { return cancel_attempt.load(); };
  http::Response reply;
  try {
    reply = http::perform(request);
  } catch (const http::Error& e) {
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
  // The session becomes the current one before its threads start: namespace_answer and
  // session_lost_report ignore others, so an early answer would be lost and the wait below would
  // time out.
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
  // A confirmed session wins over a cancel: it is returned as a success, and the next pass, which
  // finds the disconnect or shutdown pending, ends it. One that was confirmed and lost at once
  // counts as a failure.
  if (ns_state == Session::Namespace::connected && session_lost != s.get()) return std::nullopt;

  std::optional<std::string> error;
  // The refusal comes first because the session also reports a loss right after it, whose text
  // would hide the server's reason.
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
  teardown(lock, false);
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

// Handles one thing per pass, in a fixed order: shutdown or disconnect, loss, connect request, due
// reconnect. A disconnect comes before a loss so that a session lost at the same moment does not
// start a reconnect. The lock is held on entry and on a normal return.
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
    // Cleared only now: the attempt it was meant for ran on this thread and is over. Left set, it
    // would abort the next handshake.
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
    teardown(lock, false);
    if (options.reconnection && !url.empty()) {
      // Reconnecting begins here alone, after a confirmed session was lost; a connect() that fails
      // reports its error and starts no retries.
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
    // With a session up the request is answered as a success at once, and that session and its URL
    // stay.
    if (!(connected.load() && session)) {
      url = request->url;
      // The attempt can last many seconds and takes the mutex itself, so it runs unlocked;
      // disconnect() and close() can then cancel it.
      lock.unlock();
      std::optional<Json> refused;
      auto error = attempt(request->url, refused);
      lock.lock();
      // A refusal also reaches the error handler; other failures go to the waiting caller alone.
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
    // A cancelled attempt is not passed to the error handler; the next pass serves the request
    // that cancelled it.
    if (cancel_attempt.load() || shutting_down || disconnect_requested) return true;
    post_connect_error(refused ? *refused : Json(*error));
    // Zero or less means no limit; with 3, the third failed try since the loss ends the
    // reconnecting.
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
  {
    std::lock_guard lock(impl_->mutex);
    impl_->shutting_down = true;
    impl_->cancel_attempt.store(true);
  }
  impl_->cv.notify_all();
  // Joined before the pools shut down, because its last teardown may still post a disconnect
  // handler. The id test keeps the manager from joining itself.
  if (impl_->manager.joinable() && impl_->manager.get_id() != std::this_thread::get_id()) impl_->manager.join();
  // The last disconnect handler still runs; commands still queued do not.
  impl_->lifecycle.shutdown(true);
  impl_->event_pool.shutdown(false);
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

// Blocks until the manager has answered the request, and starts the manager on first use. A failed
// attempt is thrown as Error with the attempt's text.
void Client::connect(const std::string& url) {
  auto request = std::make_shared<Impl::ConnectRequest>();
  request->url = url;
  std::unique_lock lock(impl_->mutex);
  if (impl_->shutting_down) throw Error("cliente cerrado");
  impl_->start_manager_locked();
  impl_->connect_requests.push_back(request);
  impl_->cv.notify_all();
  impl_->cv.wait(lock, [&] { return request->done; });
  if (request->error) throw Error(*request->error);
}

void Client::disconnect() {
  std::unique_lock lock(impl_->mutex);
  // Without a manager nobody would raise the count, and the wait below would not end.
  if (!impl_->manager_started || impl_->shutting_down) return;
  std::uint64_t target = impl_->disconnects_done + 1;
  impl_->disconnect_requested = true;
  impl_->cancel_attempt.store(true);
  impl_->cv.notify_all();
  impl_->cv.wait(lock, [&] { return impl_->disconnects_done >= target || impl_->shutting_down; });
}

// Returns once the event is queued, not when the server has it; a loss afterwards can still drop
// it. Throws when no confirmed session is up or the event is too large.
void Client::emit(const std::string& event, const Json& payload) {
  std::string message = socketio::event_message(event, payload);
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mutex);
    // The shared pointer keeps the session valid if the manager tears it down meanwhile; enqueue
    // then returns false.
    if (impl_->connected.load()) s = impl_->session;
  }
  if (!s) throw Error("sin conexion con el servidor");
  // message already starts with both type digits, so this is the packet size that write_loop
  // counts.
  if (static_cast<std::int64_t>(message.size()) > s->max_payload())
    throw PayloadTooLarge("evento demasiado grande para el servidor: " + std::to_string(message.size()) + " bytes, maximo " +
                std::to_string(s->max_payload()));
  if (!s->enqueue(std::move(message))) throw Error("sin conexion con el servidor");
}

bool Client::connected() const { return impl_->connected.load(); }

}  // namespace velarix::sio
