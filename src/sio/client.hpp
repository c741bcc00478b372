#pragma once
// Socket.IO v5 over Engine.IO v4, HTTP long-polling only (never upgrades). One session with
// the server at a time; automatic reconnection after a loss; connection and event handlers run
// off the thread that reads the long poll; emits from any thread go through one send queue.
//
// Threads, each joined by its owner in a fixed order: one manager thread makes every
// connection attempt (the caller's connect(), the retries of a first connection that start()
// asked for, and the automatic reconnection alike), so attempts never overlap and a new
// handshake starts only after the previous session's reader and writer threads have ended.
// When the attempts that no caller waits for happen is one policy (ReconnectPolicy, its delays
// in ClientOptions). Each session has one reader (the long-poll GET) and one writer (the POSTs
// of the send queue). connect, disconnect, connect_error and start_error handlers run in order
// on one lifecycle thread; named events run one at a time, in arrival order, on one event
// thread. close() stops the manager (which ends the session), then the lifecycle thread, then
// the event thread.
//
// The event thread's queue is bounded: when a burst of events fills it, the reader stops
// reading until there is room, so the server holds the rest. The send queue is bounded in
// packets and bytes; emit fails when it is full, and while it is over half full the reader
// reads no further either. A packet from the server that does not parse is dropped alone: the
// packets after it are handled and the session stays. A poll reply that no server sends by
// mistake (more packets, or more broken ones, than the session's bounds) costs the session.
//
// Failures of an attempt go to whoever can act on them: connect() throws them; the attempts of
// a first connection that start() makes hand the same text to start_error; attempts of the
// automatic reconnection hand the error text to connect_error. A server's refusal of the
// namespace (CONNECT_ERROR) always reaches connect_error with the server's data, and connect()
// throws, or start_error gets, the text as well when it was its attempt.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/json.hpp"

namespace velarix::sio {

struct ClientOptions {
  bool reconnection = true;
  int reconnection_attempts = 0;  // 0: no limit
  double reconnection_delay = 1.0;  // seconds from a loss to the first attempt
  double reconnection_delay_max = 5.0;
  double connect_retry_delay = 2.0;  // seconds after a failed attempt of start()'s first connection
  std::vector<std::string> transports{"polling"};
};

// Any failure of connect or emit; the text is meant for a log line.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An event larger than the server accepts (its maxPayload): it can never be sent.
class PayloadTooLarge : public Error {
 public:
  using Error::Error;
};

class Client {
 public:
  // Every pause of the client (the delays between attempts, the time-outs of a namespace
  // connect, of the server's pings and of the goodbye) is waited through `clock`; the requests'
  // own network time-outs are not.
  explicit Client(ClientOptions options = {}, const WallClock& clock = system_clock());
  ~Client();  // disconnects and joins every thread of its own
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Register before connecting.
  void on_connect(std::function<void()> handler);
  void on_disconnect(std::function<void()> handler);
  void on_connect_error(std::function<void(const Json& data)> handler);
  void on(const std::string& event, std::function<void(const Json& payload)> handler);
  // One short Spanish line for each packet from the server that was dropped because it did not
  // parse. Runs on the thread that reads the long poll, so it must be quick (a log line) and
  // must not call back into the client.
  void on_bad_packet(std::function<void(const std::string& reason)> handler);
  // The text connect() would have thrown, for each failed attempt of the first connection that
  // start() makes.
  void on_start_error(std::function<void(const std::string& text)> handler);

  // Blocks until the default namespace is connected; throws Error otherwise.
  void connect(const std::string& url);
  // Returns at once and connects in the background: the first attempt at once, then again after
  // each failure as ReconnectPolicy says, until one succeeds; from then on the automatic
  // reconnection keeps the connection. disconnect() and close() call it off. Nothing if already
  // connected. Throws Error only when the client is closed or cannot start its threads.
  void start(const std::string& url);
  // Leaves the namespace and closes the session; no automatic reconnection follows. Events
  // already queued for the handlers still run. The goodbye to the server is best effort and
  // short: this returns within about half a second whatever the server does.
  void disconnect();
  // For good: disconnects, ends every thread of its own (handlers already running finish, a
  // last disconnect handler still runs, queued events are dropped). connect() throws after it.
  // The destructor does the same; calling it first lets handlers still use the client safely.
  // A handler may call it, or destroy the client; its own thread then ends after it returns.
  void close();
  // Queues one event for the server; throws Error when not connected, when the event is larger
  // than the server accepts, or when the send queue is full ("cola de envío llena").
  void emit(const std::string& event, const Json& payload);
  bool connected() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarix::sio
