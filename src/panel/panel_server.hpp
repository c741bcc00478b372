#pragma once
// The local page's server: HTTP on the loopback interface only (127.0.0.1, and ::1 where the
// system has it), on threads of its own, with a bound on the requests served at once and on
// their size. The connector runs on without it when its port is taken.
//
//   PanelServer panel(source, options, log);   // options: the port, the key (or its file)
//   panel.start();                             // false, and one log line, when it cannot listen
//   panel.address_with_secret();               // what the window's button opens
//   panel.stop();                              // or the destructor: ends streams, joins threads
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "panel/handlers.hpp"
#include "panel/panel_settings.hpp"
#include "panel/panel_source.hpp"
#include "util/log_sink.hpp"

namespace velarix::panel {

struct PanelOptions {
  int port = PANEL_PORT_DEFAULT;        // 0: any free port (tests)
  std::string secret;                   // empty: the key kept in secret_file, made when missing
  std::filesystem::path secret_file;    // named in the log line that gives the address
  std::size_t workers = 8;              // requests served at once: the bound on connections
  std::size_t waiting = 8;              // accepted connections waiting for a worker; beyond, new
                                        // ones wait in the system's backlog, not in memory
  std::size_t streams = 4;              // live event streams at once (each holds a worker)
  std::size_t max_request_bytes = PANEL_MAX_REQUEST_BYTES;
  std::chrono::milliseconds tick{100};  // live updates: at most 10 a second per segment
  int io_timeout_sec = 5;               // a read or write that makes no progress that long ends
                                        // the connection (a stalled page, a slow client)
  int keep_alive_sec = 2;
};

struct PanelStats {
  std::size_t streams = 0;          // open now
  std::uint64_t dropped = 0;        // events lost by slow pages
  std::size_t busy_peak = 0;        // most requests served at once so far
  std::size_t waiting_peak = 0;     // most connections waiting for a worker so far
};

class PanelServer {
 public:
  PanelServer(PanelSource& source, PanelOptions options, LogSink log);
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Listens and logs the address (without the key) and where the key is kept. False, with one
  // log line, when there is no key or the port is taken.
  bool start();
  // Ends the open streams, stops listening and joins every thread. Safe to call twice.
  void stop();

  bool running() const;
  int port() const;
  // "http://127.0.0.1:28462/"
  std::string address() const;
  // The address with the key in its fragment, which the browser keeps to itself and the page
  // takes in: "http://127.0.0.1:28462/#clave=<key>". Never logged.
  std::string address_with_secret() const;
  PanelStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarix::panel
