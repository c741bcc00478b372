#pragma once
// The real npm Socket.IO v4 server as a test peer: `node tests/peer/server.js` in a child
// process on a free loopback port, driven over its stdin/stdout (one JSON object per line; the
// script's header lists the lines).
//
//   PeerServer peer;                                // polling allowed, default ping timing
//   PeerOptions o; o.ping_interval_ms = 300; o.ping_timeout_ms = 200; PeerServer quick(o);
//   o.websocket_only = true                         refuses the polling transport
//   o.reject = "No autorizado"                      a middleware refuses every connection
//   o.greet = "welcome"                             emits "welcome" {"hello":true} on connect
//   o.connect_delay_ms = 500                        holds each namespace connect that long
//   o.keep_aborted_polls = true                     a poll the client gives up goes unnoticed,
//                                                   as behind a proxy
//   o.bare = false                                  the status endpoint and the device list
//                                                   answer by themselves, as when run by hand
//   o.open_fields["pingInterval"] = "9223372036854775807"
//                                                   the open packet carries this JSON text instead
//
//   peer.url()                        "http://127.0.0.1:<port>"
//   peer.wait_for_event("register-connector", 1, 10.0)   true once that many arrived
//   peer.events() / peer.events_named(name)              every event from connectors, in order
//                                                        (kept across restarts)
//   peer.result_for("c1", 10.0)       the "connector-result" whose requestId is that value,
//                                     once it arrives ({} after the time-out)
//   peer.connections() / peer.disconnects()              namespace joins and leaves seen
//   peer.emit(event, payload)         to every connected socket; returns how many there were
//   peer.burst(n, payload)            n "connector-command" events at once; an object payload
//                                     gets "requestId" = "<its requestId or burst>-<i>" in each copy
//   peer.raw("2[...")                 an Engine.IO message with exactly this text (bad input)
//   peer.body({"42[...", "7", ""})    the next poll body starts with exactly these Engine.IO
//                                     packet texts, all in that one body (bad input)
//   peer.disconnect_all()             server-side namespace disconnect ("41")
//   peer.forget()                     drops every session as a restart would (next request:
//                                     400 "Session ID unknown"), the process going on
//   peer.silent() / peer.resume()     stop pinging and leave every request hanging / answer again
//   peer.route(path, body, status)    plain HTTP JSON answer outside /socket.io (device list,
//                                     status endpoint); unrouted paths answer 404
//   peer.stats()                      {sockets, clients, pongs, max_get_in_flight,
//                                      max_post_in_flight, max_post_bytes, handshakes:[request URLs]}
//                                     clients: Engine.IO sessions open; pongs: pongs received
//   peer.roundtrip(n, warmup)         n sequential command -> result round trips, microseconds
//   peer.kill()                       killed at once, as a crashed server
//   peer.crash()                      ends as a killed server ends, seen from the network (port
//                                     closed, connections cut, sessions and routes gone), while
//                                     node stays: the restart after it takes milliseconds, not
//                                     a start of node
//   peer.stop()                       asks it to quit (kills it if it does not)
//   peer.restart()                    starts it again on the same port, same options (after a
//                                     crash: within the same node)
//
// Commands wait for the server's reply, so what they did is in effect when they return. Every
// failure (node missing, `npm ci` not run, no reply) throws std::runtime_error.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "util/json.hpp"

namespace velarix::test {

struct PeerOptions {
  int ping_interval_ms = 25000;
  int ping_timeout_ms = 20000;
  long max_payload = 1000000;
  bool websocket_only = false;
  std::string reject;  // not empty: a middleware refuses every connection with this message
  std::string greet;   // not empty: this event is emitted right in the connection handler
  int connect_delay_ms = 0;  // > 0: a middleware holds every namespace connect this long
  std::map<std::string, std::string> open_fields;  // key -> JSON text put in the open packet
  bool keep_aborted_polls = false;  // the server does not notice a poll the client gave up
  // The status endpoint and the device list answer 404 until routed, so a test sees only what it
  // routes; false: they answer as the script does when run by hand (200, an empty device list).
  bool bare = true;
  std::string script = "server.js";   // under tests/peer
  int port = 0;                       // 0: a free port
};

struct PeerEvent {
  std::string sid;
  std::string name;
  Json payload;
};

class PeerServer {
 public:
  explicit PeerServer(PeerOptions options = {});
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  int port() const { return port_.load(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_.load()); }
  bool running() const;

  std::vector<PeerEvent> events() const;
  std::vector<PeerEvent> events_named(const std::string& name) const;
  bool wait_for_event(const std::string& name, std::size_t count, double timeout_sec) const;
  Json result_for(const Json& request_id, double timeout_sec = 10.0) const;
  int connections() const;
  int disconnects() const;
  bool wait_for_connections(int count, double timeout_sec) const;

  int emit(const std::string& event, const Json& payload);
  int burst(int count, const Json& payload, const std::string& event = "connector-command");
  void raw(const std::string& message_text);
  void body(const std::vector<std::string>& packet_texts);
  void disconnect_all();
  void forget();
  void silent();
  void resume();
  Json stats();
  void route(const std::string& path, const Json& body, int status = 200);
  std::vector<double> roundtrip(int count, int warmup);

  void kill();
  void crash();
  void stop();
  void restart();

  // Sends one command line and waits for its reply.
  Json command(Json request, double timeout_sec = 30.0);

 private:
  void start();
  void read_output(Process& process);
  void reap();

  PeerOptions options_;
  std::atomic<int> port_{0};  // rewritten by the reader when a restart listens again
  std::shared_ptr<Process> process_;  // shared with the reader and a command being written
  std::thread reader_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool listening_ = false;
  bool exited_ = false;
  bool crashed_ = false;  // by crash(), node still running
  std::vector<PeerEvent> events_;
  int connections_ = 0;
  int disconnects_ = 0;
  std::map<std::int64_t, Json> replies_;
  std::int64_t next_id_ = 1;
};

}  // namespace velarix::test
