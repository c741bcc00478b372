#pragma once
// One Engine.IO session: its long-poll reader, its POST writer and the send queue between
// emitters and the writer. Internal to the client: what it learns (a namespace answer, an
// event, a dropped packet, a loss) it reports to the client it belongs to.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "sio/client.hpp"
#include "sio/codec.hpp"

namespace velarix::sio {

// Emits while the server is slow or gone wait here; past either bound emit fails instead of
// growing. The count bounds what many small packets cost beyond their bytes.
inline constexpr std::size_t SEND_QUEUE_MAX_BYTES = 8u * 1024u * 1024u;
inline constexpr std::size_t SEND_QUEUE_MAX_PACKETS = 16384;
// A poll reply holding more packets that do not parse than this is no server's mistake: the
// rest of it is left unread and the session dropped.
inline constexpr std::size_t BAD_PACKETS_PER_BODY_MAX = 1000;

// "HTTP <status>[: <the server's message, cut>]", for a reply that refused a request.
std::string http_refusal_text(const net::Response& reply);

class Session {
 public:
  enum class Namespace { pending, connected, refused };
  enum class Enqueued { yes, closing, full };

  Session(Client::Impl& client, std::string url, engineio::OpenInfo info);
  ~Session() { stop(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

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
    std::size_t total() const { return reported + unreported; }
  };

  void read_loop();
  void write_loop();
  void handle_body(const std::string& body);
  void handle_packet(const engineio::Packet& packet, std::string_view wire, BadPackets& bad);
  void handle_message(const std::string& text, std::string_view wire, BadPackets& bad);
  void answer_ping(std::string_view data);
  // Drops the session for a body no server sends by mistake, with a line saying why.
  void refuse_body(const std::string& why);
  // Waits while the send queue is over half its bounds, so what the reader takes in (the
  // results of commands, pongs) cannot outrun what the writer gets out; false once the session
  // ends meanwhile.
  bool wait_for_writer();
  bool writer_behind_locked() const {
    return queue_.size() > SEND_QUEUE_MAX_PACKETS / 2 || queued_bytes_ > SEND_QUEUE_MAX_BYTES / 2;
  }
  void drop_packet(BadPackets& bad, const std::string& reason, std::string_view wire);
  bool expired() const;
  bool should_abort() const { return closing_.load() || expired(); }
  // A request of this session: given up when it closes or the server stops pinging.
  net::Request session_request() const;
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
  std::atomic<double> last_ping_;  // on the client's clock (steady)
  std::atomic<bool> closing_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> engine_open_after_loss_{false};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  // The pong due, sent ahead of queued events, outside the bounds. Pings that arrive before the
  // writer took it are answered by it alone (the latest one's data): the server needs one pong
  // to know the client lives, and a body of millions of pings must not queue millions of pongs.
  std::optional<std::string> pong_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;  // of queue_
  bool finish_when_empty_ = false;
  bool writer_done_ = false;

  std::thread reader_, writer_;
};

}  // namespace velarix::sio
