/*
 * Drives a Node child process that acts as the Socket.IO server in tests. Commands go to its input
 * as JSON lines; a reader thread turns its output lines into events, counts and replies, kept
 * under mutex_, and signals cv_, on which the waiting calls sleep. Each command carries its own
 * id, which pairs it with its reply whatever else arrives in between. Starting, stopping and
 * restarting must not overlap, since they share reader_ without a lock.
 */
#include "support/peer_server.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "util/path_text.hpp"

namespace velarix::test {

namespace {

constexpr double START_TIMEOUT_SEC = 20.0;

}  // namespace

PeerServer::PeerServer(PeerOptions options) : options_(std::move(options)) {
  // Becomes the port the peer reports once it listens, so restart() can ask for the same one.
  port_ = options_.port;
  start();
}

PeerServer::~PeerServer() {
  try {
    stop();
  } catch (...) {
  }
}

void PeerServer::start() {
  std::filesystem::path dir = path_from_text(VELARIX_PEER_DIR);
  if (!std::filesystem::exists(dir / "node_modules" / "socket.io"))
    throw std::runtime_error("tests/peer/node_modules missing: run scripts/setup.sh (npm ci in tests/peer)");
  // The script is named from its own folder: node may be a program of another system (Linux's
  // node started from a test under Wine) that would not read this system's form of the path.
  std::vector<std::string> args = {VELARIX_NODE, options_.script, "--port", std::to_string(port_.load()),
                                   "--ping-interval", std::to_string(options_.ping_interval_ms),
                                   "--ping-timeout", std::to_string(options_.ping_timeout_ms),
                                   "--max-payload", std::to_string(options_.max_payload)};
  if (options_.websocket_only) args.push_back("--websocket-only");
  if (!options_.reject.empty()) {
    args.push_back("--reject");
    args.push_back(options_.reject);
  }
  if (!options_.greet.empty()) {
    args.push_back("--greet");
    args.push_back(options_.greet);
  }
  if (options_.connect_delay_ms > 0) {
    args.push_back("--connect-delay");
    args.push_back(std::to_string(options_.connect_delay_ms));
  }
  if (options_.keep_aborted_polls) args.push_back("--keep-aborted-polls");
  if (options_.bare) args.push_back("--bare");
  for (const auto& [key, json_text] : options_.open_fields) {
    args.push_back("--open-field");
    args.push_back(key + "=" + json_text);
  }
  ProcessLaunch launch;
  launch.argv = args;
  launch.cwd = VELARIX_PEER_DIR;
  launch.input_pipe = true;
  // The peer's own complaints (a stack trace) go where the suite's do.
  launch.errors_to_output = false;
  // Shared, so a command still writing to the process keeps the object alive after reap() has
  // dropped process_.
  auto process = std::make_shared<Process>(launch);
  {
    // Reset before the reader starts, or a quick "listening" line could be wiped out and the wait
    // below would time out.
    std::lock_guard lock(mutex_);
    process_ = process;
    listening_ = false;
    exited_ = false;
    crashed_ = false;
  }
  reader_ = std::thread([this, process] { read_output(*process); });

  std::unique_lock lock(mutex_);
  bool ok = cv_.wait_for(lock, std::chrono::duration<double>(START_TIMEOUT_SEC), [this] { return listening_ || exited_; });
  if (!ok || !listening_) {
    // kill() takes mutex_ itself, so the lock goes first. It also joins the reader: a constructor
    // that throws gets no destructor call, and destroying a joinable std::thread ends the program.
    lock.unlock();
    kill();
    throw std::runtime_error("the Socket.IO test peer did not start (port " + std::to_string(options_.port) + ")");
  }
}

void PeerServer::read_output(Process& process) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    long n = process.read_output(chunk, sizeof chunk, 1000);
    if (n < 0) break;
    if (n == 0) continue;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // A read may end mid-line or hold several lines; whole ones are handled and the rest waits for
    // more output.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      Json msg;
      try {
        msg = Json::parse(line);
      } catch (...) {
        continue;  // not one of ours (a library printing something)
      }
      std::string type = msg.value("type", "");
      std::lock_guard lock(mutex_);
      if (type == "listening") {
        port_ = msg.value("port", 0);
        listening_ = true;
      } else if (type == "event") {
        events_.push_back({msg.value("sid", ""), msg.value("name", ""), msg.contains("payload") ? msg["payload"] : Json()});
      } else if (type == "connection") {
        ++connections_;
      } else if (type == "disconnect") {
        ++disconnects_;
      } else if (type == "reply" && msg.contains("id") && msg["id"].is_number_integer()) {
        replies_[msg["id"].get<std::int64_t>()] = msg;
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Wakes calls that wait for a reply or for listening, so they fail at once instead of running
  // out their timeout.
  exited_ = true;
  cv_.notify_all();
}

bool PeerServer::running() const {
  std::lock_guard lock(mutex_);
  return process_ && !exited_;
}

// Takes process_ out under the lock, so a second call finds nothing and new commands throw. The
// waiting happens without the lock, because the reader needs mutex_ to record the exit before it
// can be joined.
void PeerServer::reap() {
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    process.swap(process_);
  }
  if (process) {
    process->close_input();
    process->wait();
  }
  if (reader_.joinable()) reader_.join();
}

void PeerServer::kill() {
  {
    std::lock_guard lock(mutex_);
    if (process_) process_->kill();
  }
  reap();
}

// Unlike kill(), this keeps process_ and the reader. The flag, set only after the peer has
// replied, makes restart() revive a process that is still running instead of launching another.
void PeerServer::crash() {
  command({{"cmd", "crash"}});
  std::lock_guard lock(mutex_);
  crashed_ = true;
}

// Allows up to 2 s for the reply to quit and 3 s for the exit, then kills. A failed quit is
// ignored because the wait after it decides whether to kill.
void PeerServer::stop() {
  bool alive;
  {
    std::lock_guard lock(mutex_);
    alive = process_ && !exited_;
  }
  if (alive) {
    try {
      command({{"cmd", "quit"}}, 2.0);
    } catch (...) {
    }
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(3), [this] { return exited_; }) && process_) process_->kill();
  }
  reap();
}

void PeerServer::restart() {
  bool revive;
  {
    std::lock_guard lock(mutex_);
    revive = crashed_ && process_ && !exited_;
    crashed_ = false;
  }
  if (revive) {
    command({{"cmd", "revive"}});
    return;
  }
  kill();
  // start() passes port_, which still holds the last reported port, so clients find the new
  // process at the same address; this copy serves its error text.
  options_.port = port_.load();
  // The port was just released; a connection of the old process may still hold it briefly.
  for (int tries = 0;; ++tries) {
    try {
      start();
      return;
    } catch (const std::runtime_error&) {
      // At most 20 pauses, so 21 attempts and 2 s of sleeping besides the time the attempts take.
      if (tries >= 20) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Sends one JSON line and blocks until the reader files a reply under the same id. Throws when the
// peer is gone, stays silent past the timeout or answers with an "error" field.
Json PeerServer::command(Json request, double timeout_sec) {
  std::int64_t id;
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    process = process_;
  }
  if (!process) throw std::runtime_error("the test peer is not running");
  request["id"] = id;
  if (!process->write_input(request.dump() + "\n")) throw std::runtime_error("the test peer is gone");
  std::unique_lock lock(mutex_);
  bool ok = cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec),
                         [&] { return replies_.count(id) > 0 || exited_; });
  // The wait also ends on exit, so the reply is looked up again; one that arrived before the exit
  // still counts.
  if (!ok || !replies_.count(id)) throw std::runtime_error("no reply from the test peer to " + request.dump());
  Json reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) throw std::runtime_error("test peer: " + reply["error"].dump());
  return reply;
}

std::vector<PeerEvent> PeerServer::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<PeerEvent> PeerServer::events_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<PeerEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

// Counts over the whole recorded history, so events from before the call or before a restart count
// too: with two already stored, a count of 2 returns at once.
bool PeerServer::wait_for_event(const std::string& name, std::size_t count, double timeout_sec) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] {
    std::size_t n = 0;
    for (const auto& e : events_)
      if (e.name == name) ++n;
    return n >= count;
  });
}

// Returns the oldest match, or an empty object on timeout. Ids are compared as JSON values, so the
// number 7 does not match the string "7".
Json PeerServer::result_for(const Json& request_id, double timeout_sec) const {
  Json found = Json::object();
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] {
    for (const auto& e : events_)
      if (e.name == "connector-result" && e.payload.is_object() && e.payload.contains("requestId") &&
          e.payload["requestId"] == request_id) {
        found = e.payload;
        return true;
      }
    return false;
  });
  return found;
}

int PeerServer::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int PeerServer::disconnects() const {
  std::lock_guard lock(mutex_);
  return disconnects_;
}

// A restart does not reset the counter, so waiting for a reconnection after one earlier connection
// means asking for 2.
bool PeerServer::wait_for_connections(int count, double timeout_sec) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::duration<double>(timeout_sec), [&] { return connections_ >= count; });
}

int PeerServer::emit(const std::string& event, const Json& payload) {
  return command({{"cmd", "emit"}, {"event", event}, {"payload", payload}}).value("sockets", 0);
}

int PeerServer::burst(int count, const Json& payload, const std::string& event) {
  return command({{"cmd", "burst"}, {"count", count}, {"event", event}, {"payload", payload}}).value("sockets", 0);
}

void PeerServer::raw(const std::string& message_text) { command({{"cmd", "raw"}, {"data", message_text}}); }
void PeerServer::body(const std::vector<std::string>& packet_texts) {
  command({{"cmd", "body"}, {"packets", packet_texts}});
}
void PeerServer::disconnect_all() { command({{"cmd", "disconnect_all"}}); }
void PeerServer::forget() { command({{"cmd", "forget"}}); }
void PeerServer::silent() { command({{"cmd", "silent"}}); }
void PeerServer::resume() { command({{"cmd", "resume"}}); }
Json PeerServer::stats() { return command({{"cmd", "stats"}}); }
void PeerServer::route(const std::string& path, const Json& body, int status) {
  command({{"cmd", "route"}, {"path", path}, {"body", body}, {"status", status}});
}

std::vector<double> PeerServer::roundtrip(int count, int warmup) {
  // One reply answers the whole run, so the 600 s limit has to cover all its round trips, warmup
  // included.
  Json reply = command({{"cmd", "roundtrip"}, {"count", count}, {"warmup", warmup}}, 600.0);
  std::vector<double> out;
  for (const auto& v : reply.at("samples_us")) out.push_back(v.get<double>());
  return out;
}

}  // namespace velarix::test
