#include "sio/session.hpp"

#include <exception>
#include <utility>

#include "net/url.hpp"
#include "sio/client_impl.hpp"
#include "util/num.hpp"

namespace velarix::sio {

namespace {

// Added to the liveness bound for each long poll and POST, so the wrapper's own time-out
// never fires before the missing ping is noticed.
constexpr double REQUEST_SLACK_SEC = 5.0;
// A poll reply carries everything the server held for us, a long burst of commands included.
constexpr std::size_t POLL_BODY_MAX_BYTES = 32u * 1024u * 1024u;
// A body of garbage would otherwise become thousands of log lines.
constexpr std::size_t BAD_PACKET_LINES_PER_BODY = 10;
constexpr std::size_t BAD_PACKET_EXCERPT_BYTES = 80;

const char* const POST_CONTENT_TYPE = "text/plain;charset=UTF-8";

// A proxy's error page can be long HTML; the log gets its beginning, cut on a character.
constexpr std::size_t REFUSAL_TEXT_MAX = 200;

}  // namespace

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

Session::Session(Client::Impl& client, std::string url, engineio::OpenInfo info)
    : client_(client),
      url_(std::move(url) + "&sid=" + net::percent_encode(info.sid)),
      info_(std::move(info)),
      liveness_sec_(static_cast<double>(num::checked_add(info_.ping_interval_ms, info_.ping_timeout_ms)) / 1000.0),
      last_ping_(client.clock_.steady()) {}

bool Session::expired() const { return client_.clock_.steady() - last_ping_.load() > liveness_sec_; }

net::Request Session::session_request() const {
  net::Request request;
  request.url = url_;
  request.timeout_sec = liveness_sec_ + REQUEST_SLACK_SEC;
  request.abort_if = [this] { return should_abort(); };
  request.max_body_bytes = POLL_BODY_MAX_BYTES;
  return request;
}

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
  client_.event_thread_.wake();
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
    client_.clock_.wait_for(lock, queue_cv_, timeout_sec, [this] { return writer_done_; });
  }
  stop();
}

Session::Enqueued Session::enqueue(std::string packet) {
  {
    std::lock_guard lock(queue_mutex_);
    if (closing_.load() || writer_done_ || finish_when_empty_) return Enqueued::closing;
    if (queue_.size() >= SEND_QUEUE_MAX_PACKETS || queued_bytes_ + packet.size() > SEND_QUEUE_MAX_BYTES)
      return Enqueued::full;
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
      if (!wait_for_writer()) return;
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

bool Session::wait_for_writer() {
  // No ping is read while waiting, so the session's liveness runs out at a fixed instant.
  double deadline = last_ping_.load() + liveness_sec_;
  {
    std::unique_lock lock(queue_mutex_);
    client_.clock_.wait_until(lock, queue_cv_, deadline, [this] {
      return closing_.load() || lost_.load() || writer_done_ || !writer_behind_locked();
    });
    if (closing_.load() || lost_.load() || writer_done_) return false;
    if (!writer_behind_locked()) return true;
  }
  lose("sin ping del servidor");
  return false;
}

void Session::refuse_body(const std::string& why) {
  client_.report_bad_packet("Respuesta del servidor descartada (" + why + "): se abandona la sesión");
  lose("respuesta del servidor con " + why);
}

void Session::handle_body(const std::string& body) {
  using engineio::PayloadReader;
  auto is_ping = [](std::string_view text) {
    return !text.empty() && text[0] == static_cast<char>(engineio::PacketType::ping);
  };
  if (engineio::count_packets(body) > engineio::PACKETS_PER_BODY_MAX) {
    refuse_body("más de " + std::to_string(engineio::PACKETS_PER_BODY_MAX) + " paquetes");
    return;
  }
  // Pings are answered before anything else in the body: the events in front of one may have
  // to wait for room on the event thread, and the server must get its pong meanwhile.
  std::optional<std::string_view> ping;
  PayloadReader pings(body);
  for (std::string_view text; pings.next(text);)
    if (is_ping(text)) ping = text.substr(1);
  if (ping) answer_ping(*ping);

  BadPackets bad;
  PayloadReader reader(body);
  for (std::string_view text; reader.next(text);) {
    if (lost_.load() || closing_.load()) break;
    if (is_ping(text)) continue;
    if (const char* error = engineio::packet_error(text))
      drop_packet(bad, error, text);
    else
      handle_packet(engineio::decode_packet(text), text, bad);
    if (bad.total() > BAD_PACKETS_PER_BODY_MAX) break;
  }
  if (bad.unreported > 0)
    client_.report_bad_packet("Paquetes descartados sin detalle en la misma respuesta: " + std::to_string(bad.unreported));
  if (bad.total() > BAD_PACKETS_PER_BODY_MAX)
    refuse_body("más de " + std::to_string(BAD_PACKETS_PER_BODY_MAX) + " paquetes que no se entienden");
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
  last_ping_.store(client_.clock_.steady());
  {
    std::lock_guard lock(queue_mutex_);
    pong_ = engineio::encode_packet({engineio::PacketType::pong, std::string(data), false});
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
      lose("sesión cerrada por el servidor");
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
      lose("conexión rechazada por el servidor", true);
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
          return closing_.load() || pong_ || !queue_.empty() || finish_when_empty_;
        });
        if (closing_.load()) break;
        if (!pong_ && queue_.empty()) break;  // finishing and nothing left
        // One body per POST, under the server's limit; a packet never exceeds it on its own
        // (emit refuses such events).
        std::size_t size = 0;
        if (pong_) {
          size = pong_->size();
          batch.push_back(std::move(*pong_));
          pong_.reset();
        }
        while (!queue_.empty()) {
          std::size_t add = queue_.front().size() + (batch.empty() ? 0 : 1);
          if (!batch.empty() && size + add > static_cast<std::size_t>(info_.max_payload)) break;
          size += add;
          queued_bytes_ -= queue_.front().size();
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      // The reader may be waiting for the queue to go down.
      queue_cv_.notify_all();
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

}  // namespace velarix::sio
