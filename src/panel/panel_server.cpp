#include "panel/panel_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "panel/listen_socket.hpp"
#include "util/path_text.hpp"
#include "util/stop_event.hpp"

namespace velarix::panel {

namespace {

// The workers both listening sockets share. A connection waits in a bounded list; when that is
// full the accepting thread itself waits, so further connections stay in the system's backlog
// instead of in this process (file descriptors and memory stay bounded whatever a local program
// opens).
class WorkerPool {
 public:
  WorkerPool(std::size_t workers, std::size_t waiting) : max_waiting_(std::max<std::size_t>(1, waiting)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i) threads_.emplace_back([this] { work(); });
  }
  ~WorkerPool() { shutdown(); }

  void enqueue(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return closed_ || jobs_.size() < max_waiting_; });
    if (closed_) {
      // Too late for a worker: served here, where the server's stop makes it end at once.
      lock.unlock();
      job();
      return;
    }
    jobs_.push_back(std::move(job));
    waiting_peak_ = std::max(waiting_peak_, jobs_.size());
    ready_.notify_one();
  }

  // Runs what is queued, then joins.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      if (closed_ && threads_.empty()) return;
      closed_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::size_t busy_peak() const {
    std::lock_guard lock(mutex_);
    return busy_peak_;
  }
  std::size_t waiting_peak() const {
    std::lock_guard lock(mutex_);
    return waiting_peak_;
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_peak_ = std::max(busy_peak_, ++busy_);
      }
      room_.notify_one();
      job();
      std::lock_guard lock(mutex_);
      --busy_;
    }
  }

  std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
  std::size_t busy_ = 0;
  std::size_t busy_peak_ = 0;
  std::size_t waiting_peak_ = 0;
};

// What each listening socket's server takes its workers from. The pool outlives both servers'
// accepting loops, and is shut down once neither can hand it more.
class SharedQueue final : public httplib::TaskQueue {
 public:
  explicit SharedQueue(WorkerPool& pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override {}

 private:
  WorkerPool& pool_;
};

HttpRequest request_of(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [name, value] : req.headers) out.headers.emplace_back(name, value);
  for (const auto& [name, value] : req.params) out.query.emplace_back(name, value);
  out.body = req.body;
  return out;
}

std::string host_of_address(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace

struct PanelServer::Impl {
  Impl(PanelSource& source_, PanelOptions options_, LogSink log_)
      : source(source_),
        options(std::move(options_)),
        log(std::move(log_)) {}

  PanelSource& source;
  PanelOptions options;
  LogSink log;
  std::unique_ptr<LiveHub> hub;
  std::unique_ptr<PanelHandlers> handlers;
  std::unique_ptr<WorkerPool> pool;
  // One server per loopback address; the second (::1) only where the system has it.
  std::vector<std::unique_ptr<httplib::Server>> servers;
  struct Listener {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::thread feed_thread;
  StopEvent feed_stop;
  std::atomic<int> port{0};
  std::atomic<bool> running{false};
  std::mutex lifecycle;

  void say(const std::string& line) {
    if (log) log(line);
  }

  std::unique_ptr<httplib::Server> make_server() {
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [this] { return new SharedQueue(*pool); };
    server->set_socket_options([](auto s) { exclusive_listen_options(static_cast<std::intptr_t>(s)); });
    server->set_payload_max_length(options.max_request_bytes);
    server->set_read_timeout(options.io_timeout_sec, 0);
    server->set_write_timeout(options.io_timeout_sec, 0);
    server->set_keep_alive_timeout(options.keep_alive_sec);
    server->set_keep_alive_max_count(100);
    if (int ms = accept_wake_ms()) server->set_idle_interval(0, ms * 1000);
    httplib::Headers defaults;
    for (const auto& [name, value] : security_headers()) defaults.emplace(name, value);
    server->set_default_headers(defaults);

    httplib::Server::HandlerWithResponse before_body = [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<HttpResponse> refusal = handlers->before_body(request_of(req), options.max_request_bytes);
      if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
      answer_and_close(*refusal, res);
      return httplib::Server::HandlerResponse::Handled;
    };
    server->set_pre_routing_handler(before_body);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // The library's own refusals (413, 400, 414) get a body of the same kind as ours.
    httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
      res.set_content(res.status == 413 ? "{\"error\":\"Petición demasiado grande\"}" : "{\"error\":\"Petición no válida\"}",
                      "application/json; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    };
    server->set_error_handler(on_error);
    server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("{\"error\":\"Error interno del panel\"}", "application/json; charset=utf-8");
    });
    return server;
  }

  // The answer goes out whole, and then the connection ends: what follows on it is the body
  // that was refused, not a request. (The library keeps a connection open unless a write fails,
  // so the provider says it failed once it has written everything.)
  static void answer_and_close(const HttpResponse& answer, httplib::Response& res) {
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    res.set_header("Connection", "close");
    auto body = std::make_shared<std::string>(answer.body);
    res.set_content_provider(body->size(), answer.content_type, [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      sink.write(body->data() + offset, body->size() - offset);
      return false;
    });
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    HttpResponse answer = handlers->handle(request_of(req));
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.stream) {
      std::shared_ptr<LiveSubscriber> subscriber = answer.stream;
      LiveHub* live = hub.get();
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream",
          [subscriber](std::size_t, httplib::DataSink& sink) {
            // A comment every few seconds on a quiet stream finds a page that has gone, so
            // that the feed stops asking for updates nobody reads.
            std::optional<std::string> text = subscriber->take(std::chrono::seconds(5));
            if (!text) {
              sink.done();
              return true;
            }
            if (text->empty()) *text = ":\n\n";
            return sink.write(text->data(), text->size());
          },
          [subscriber, live](bool) {
            live->unsubscribe(subscriber);
            subscriber->close();
          });
      return;
    }
    res.set_content(answer.body, answer.content_type);
  }

  void feed() {
    LiveFeed live(source, *hub);
    // Nobody looking costs nothing: the thread sleeps until a page subscribes.
    while (hub->wait_for_subscriber()) {
      try {
        live.tick();
      } catch (...) {
        // A snapshot that failed this time is asked again at the next pass.
      }
      if (feed_stop.wait_for(std::chrono::duration<double>(options.tick).count())) break;
    }
  }
};

PanelServer::PanelServer(PanelSource& source, PanelOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(source, std::move(options), std::move(log))) {}

PanelServer::~PanelServer() { stop(); }

bool PanelServer::start() {
  Impl& m = *impl_;
  std::lock_guard lock(m.lifecycle);
  if (m.running) return true;
  std::string secret = m.options.secret;
  if (secret.empty()) {
    SecretLoad loaded = load_or_create_secret(m.options.secret_file);
    if (loaded.secret.empty()) {
      m.say("El panel no se abre: no tiene clave (" + loaded.error + "); el conector sigue sin él");
      return false;
    }
    secret = loaded.secret;
  }
  m.hub = std::make_unique<LiveHub>(std::max<std::size_t>(1, m.options.streams));
  m.handlers = std::make_unique<PanelHandlers>(m.source, *m.hub, secret, m.options.port);
  m.options.secret = secret;
  m.pool = std::make_unique<WorkerPool>(m.options.workers, m.options.waiting);

  auto v4 = m.make_server();
  int port = m.options.port;
  bool bound = port == 0 ? (port = v4->bind_to_any_port("127.0.0.1")) > 0 : v4->bind_to_port("127.0.0.1", port);
  if (!bound) {
    m.pool->shutdown();
    m.pool.reset();
    m.handlers.reset();
    m.say("El panel no se abre: el puerto " + std::to_string(m.options.port) +
          " de 127.0.0.1 no está libre (panelPort en la configuración); el conector sigue sin él");
    return false;
  }
  m.port = port;
  m.handlers->set_port(port);
  m.servers.push_back(std::move(v4));
  // The page's address is 127.0.0.1; ::1 only serves a browser that tries localhost there
  // first. Without IPv6, or with the port taken there, the page still works.
  auto v6 = m.make_server();
  if (v6->bind_to_port("::1", port)) m.servers.push_back(std::move(v6));

  for (auto& server : m.servers) {
    auto listener = std::make_unique<Impl::Listener>();
    httplib::Server* s = server.get();
    std::atomic<bool>* done = &listener->done;
    listener->thread = std::thread([s, done] {
      s->listen_after_bind();
      done->store(true);
    });
    m.listeners.push_back(std::move(listener));
  }
  m.feed_stop.clear();
  m.feed_thread = std::thread([&m] { m.feed(); });
  m.running = true;
  std::string line = "Panel en " + address();
  if (!m.options.secret_file.empty()) line += " (la clave para abrirlo está en " + path_text(m.options.secret_file) + ")";
  m.say(line);
  return true;
}

void PanelServer::stop() {
  Impl& m = *impl_;
  std::lock_guard lock(m.lifecycle);
  if (!m.running) return;
  // Streams first: each holds a worker until its page is told the end.
  m.hub->close();
  m.feed_stop.set();
  if (m.feed_thread.joinable()) m.feed_thread.join();
  // A server's stop() only reaches one that has begun listening: asked again until it ends.
  for (std::size_t i = 0; i < m.servers.size(); ++i) {
    while (!m.listeners[i]->done.load()) {
      m.servers[i]->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m.listeners[i]->thread.join();
  }
  m.listeners.clear();
  m.pool->shutdown();
  m.servers.clear();
  m.running = false;
}

bool PanelServer::running() const { return impl_->running; }

int PanelServer::port() const { return impl_->port; }

std::string PanelServer::address() const { return host_of_address(impl_->port); }

std::string PanelServer::address_with_secret() const { return address() + "#clave=" + impl_->options.secret; }

PanelStats PanelServer::stats() const {
  PanelStats s;
  if (impl_->hub) {
    s.streams = impl_->hub->subscribers();
    s.dropped = impl_->hub->dropped();
  }
  if (impl_->pool) {
    s.busy_peak = impl_->pool->busy_peak();
    s.waiting_peak = impl_->pool->waiting_peak();
  }
  return s;
}

}  // namespace velarix::panel
