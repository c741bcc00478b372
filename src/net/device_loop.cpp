/*
 * Runs device traffic on one asio thread: EventLoop owns the io_context and its thread, and
 * LoopTimer and KeptGet place their operations on it. Name lookups that may block go to a helper
 * thread, which takes jobs from a mutex-guarded queue and posts each answer back to the loop.
 * KeptGet leads a call through start, send, connect when no socket is open, write and read to
 * finish, with lost deciding on a retry. Loop state has no lock, so resolve(), the timer methods
 * and get() belong on the loop's thread.
 */
#include "net/device_loop.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <asio.hpp>

#include "net/udp.hpp"

namespace velarix::net {

namespace {

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::steady_clock::duration seconds_of(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Rounds non-negative times to the nearest millisecond: 0.0128 s becomes 13.3, which the cast cuts
// to "13".
std::string millis_text(double seconds) { return std::to_string(static_cast<long long>(seconds * 1000 + 0.5)); }

}  // namespace

struct EventLoop::Impl {
  asio::io_context io{1};
  // Without this guard run() would return as soon as no work was pending, and the loop's thread
  // would end.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
  std::mutex stop_mutex;
  bool stopped = false;

  // Names: successes kept on the loop for as long as the cache keeps them, so a pass needs no
  // trip to the helper; everything else asks the cache there.
  HostCache hosts{resolve_ipv4};
  std::map<std::string, std::pair<std::uint32_t, double>> known;
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::pair<std::string, Resolved>> queue;
  bool resolver_stop = false;
  std::thread resolver;

  void resolver_loop() {
    for (;;) {
      std::pair<std::string, Resolved> job;
      {
        std::unique_lock lock(queue_mutex);
        queue_cv.wait(lock, [&] { return resolver_stop || !queue.empty(); });
        // Stop wins over queued jobs: their callbacks are not called.
        if (resolver_stop) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      std::uint32_t address = 0;
      std::string error;
      try {
        // The queue lock is released by now, so a slow lookup does not block resolve() on the
        // loop.
        address = hosts.lookup(job.first, monotonic_now());
      } catch (const std::exception& e) {
        error = e.what();
      }
      asio::post(io, [this, host = std::move(job.first), done = std::move(job.second), address, error] {
        // An empty error means success; failures are left to the cache in hosts, so a later
        // resolve() goes back to the helper for them.
        if (error.empty()) known[host] = {address, monotonic_now() + HOST_CACHE_SEC};
        done(address, error);
      });
    }
  }
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this] {
    // A task that throws must not end the loop for every other device.
    for (;;) {
      try {
        // The work guard keeps run() from returning normally before stop(); after an exception it
        // can simply be called again.
        impl_->io.run();
        return;
      } catch (...) {
      }
    }
  });
}

EventLoop::~EventLoop() { stop(); }

void EventLoop::stop() {
  // Held through the joins, so a second caller returns only when the threads have ended.
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    // Set under the lock so the helper cannot miss the wake-up between testing its condition and
    // going to sleep.
    std::lock_guard q(impl_->queue_mutex);
    impl_->resolver_stop = true;
  }
  impl_->queue_cv.notify_all();
  if (impl_->resolver.joinable()) impl_->resolver.join();
}

void EventLoop::post(std::function<void()> task) { asio::post(impl_->io, std::move(task)); }

void EventLoop::resolve(const std::string& host, Resolved done) {
  if (auto literal = parse_ipv4_literal(host)) return done(*literal, {});
  // A fresh entry answers before resolve() returns, so callers must be ready for done to run
  // inside their own call.
  if (auto it = impl_->known.find(host); it != impl_->known.end() && monotonic_now() < it->second.second)
    return done(it->second.first, {});
  std::lock_guard lock(impl_->queue_mutex);
  if (impl_->resolver_stop) return;
  if (!impl_->resolver.joinable()) impl_->resolver = std::thread([this] { impl_->resolver_loop(); });
  impl_->queue.emplace_back(host, std::move(done));
  impl_->queue_cv.notify_one();
}

// ---- timers

struct LoopTimer::Impl {
  explicit Impl(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::uint64_t generation = 0;
};

LoopTimer::LoopTimer(EventLoop& loop) : impl_(std::make_shared<Impl>(loop.impl().io)) {}

LoopTimer::~LoopTimer() { cancel(); }

void LoopTimer::after(double seconds, std::function<void()> fire) {
  auto generation = ++impl_->generation;
  impl_->timer.expires_after(seconds_of(seconds));
  // Cancelling cannot take back a handler already queued with success, so the number decides:
  // after two calls of after() it is 2, and the handler that captured 1 does nothing. The weak
  // reference keeps a wait from prolonging the life of a destroyed timer.
  impl_->timer.async_wait([weak = std::weak_ptr<Impl>(impl_), generation, fire = std::move(fire)](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->generation != generation) return;
    fire();
  });
}

void LoopTimer::cancel() {
  ++impl_->generation;
  impl_->timer.cancel();
}

// ---- kept GETs

struct KeptGet::Impl : std::enable_shared_from_this<KeptGet::Impl> {
  Impl(EventLoop& loop_, HttpTarget target_, double timeout, std::size_t max_body)
      : loop(loop_), io(loop_.impl().io), socket(io), timer(io), target(std::move(target_)), timeout_sec(timeout),
        reader(max_body) {}

  EventLoop& loop;
  asio::io_context& io;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  HttpTarget target;
  double timeout_sec;
  HttpReplyReader reader;
  std::array<char, 16 * 1024> chunk{};
  Done done;
  std::uint64_t call = 0;  // the call in flight; handlers of an earlier one are ignored
  bool busy = false;
  bool reused = false;    // this call went out on a connection kept from an earlier one
  bool retried = false;
  bool closed = false;    // the owner is gone
  long connections = 0;

  void start(Done d) {
    done = std::move(d);
    busy = true;
    retried = false;
    auto id = ++call;
    // Set once per call: lookup, connect, the retry and the reads share this one limit.
    timer.expires_after(seconds_of(timeout_sec));
    timer.async_wait([self = shared_from_this(), id](std::error_code ec) {
      if (ec || id != self->call || !self->busy) return;
      self->finish(nullptr, "sin respuesta en " + millis_text(self->timeout_sec) + " ms");
    });
    send(id);
  }

  void send(std::uint64_t id) {
    reader.reset();
    reused = socket.is_open();
    if (reused) return write(id);
    loop.resolve(target.host, [self = shared_from_this(), id](std::uint32_t address, const std::string& error) {
      if (id != self->call || !self->busy) return;
      if (!error.empty()) return self->finish(nullptr, error);
      self->connect(id, address);
    });
  }

  void connect(std::uint64_t id, std::uint32_t address) {
    std::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) return finish(nullptr, "socket TCP: " + ec.message());
    ++connections;
    // address is in network byte order
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address, 4);
    asio::ip::tcp::endpoint to(asio::ip::address_v4(bytes), target.port);
    socket.async_connect(to, [self = shared_from_this(), id, to](std::error_code ec) {
      if (id != self->call || !self->busy) return;
      if (ec) {
        return self->finish(nullptr, "no se pudo conectar con " + to.address().to_string() + " puerto " +
                                         std::to_string(to.port()) + ": " + ec.message());
      }
      std::error_code ignored;
      self->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->write(id);
    });
  }

  void write(std::uint64_t id) {
    // Handlers hold the Impl through self, which keeps the socket, the request text and chunk
    // alive until asio is done with them, even past ~KeptGet.
    asio::async_write(socket, asio::buffer(target.request), [self = shared_from_this(), id](std::error_code ec, std::size_t) {
      if (id != self->call || !self->busy) return;
      if (ec) return self->lost(id, "envío HTTP: " + ec.message());
      self->read(id);
    });
  }

  void read(std::uint64_t id) {
    socket.async_read_some(asio::buffer(chunk), [self = shared_from_this(), id](std::error_code ec, std::size_t n) {
      if (id != self->call || !self->busy) return;
      if (ec) {
        if (ec == asio::error::eof) {
          // Only a body delimited by the close is complete here; an end in the middle of a reply
          // goes to lost().
          if (self->reader.end_of_stream() == HttpReplyReader::Step::done) return self->finish(&self->reader, {});
          return self->lost(id, self->reader.error());
        }
        return self->lost(id, "lectura HTTP: " + ec.message());
      }
      std::size_t used = 0;
      auto step = self->reader.feed(std::string_view(self->chunk.data(), n), used);
      if (step == HttpReplyReader::Step::done) {
        // Bytes past the reply mean the device speaks out of turn: not a connection to keep.
        if (used < n) self->close_socket();
        return self->finish(&self->reader, {});
      }
      if (step == HttpReplyReader::Step::failed) return self->finish(nullptr, self->reader.error());
      self->read(id);
    });
  }

  // The connection failed under the call. A kept connection that the device had closed before
  // any of the reply came is tried once more on a fresh one, as any client does.
  void lost(std::uint64_t id, const std::string& why) {
    // Closing first makes send() find no open socket and connect afresh. The id stays the same, so
    // the call's timer still covers the second try.
    close_socket();
    if (reused && !reader.started() && !retried) {
      retried = true;
      return send(id);
    }
    finish(nullptr, why);
  }

  void finish(const HttpReplyReader* reply, const std::string& error) {
    // The call is over before done runs: busy is off, the number has moved on and the callback is
    // moved out, so done may call get() at once. That get() resets the reader, so the reply must
    // be used before it.
    busy = false;
    // From call 0, start() takes 1 and this moves to 2, so late handlers holding 1 are ignored.
    ++call;
    timer.cancel();
    if (!reply || !reader.keep_alive()) close_socket();
    if (closed) return;
    Done d = std::move(done);
    done = nullptr;
    if (d) d(reply, error);
  }

  void close_socket() {
    std::error_code ignored;
    if (socket.is_open()) {
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }
};

KeptGet::KeptGet(EventLoop& loop, HttpTarget target, double timeout_sec, std::size_t max_body_bytes)
    : impl_(std::make_shared<Impl>(loop, std::move(target), timeout_sec, max_body_bytes)) {}

KeptGet::~KeptGet() {
  // Pending handlers keep the Impl alive, but find busy off and a new number and return. Dropping
  // done frees what it captured.
  impl_->closed = true;
  impl_->busy = false;
  ++impl_->call;
  impl_->done = nullptr;
  std::error_code ignored;
  impl_->timer.cancel();
  impl_->close_socket();
}

void KeptGet::get(Done done) { impl_->start(std::move(done)); }

long KeptGet::connections() const { return impl_->connections; }

}  // namespace velarix::net
