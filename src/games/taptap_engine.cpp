#include "games/taptap_engine.hpp"

namespace velarix::games {

TaptapEngine::TaptapEngine(const EngineDeps& deps)
    : core_(deps, TAPTAP_RULES), status_(deps.io, deps.clock), pulse_thread_([this] { _pulse_loop(); }) {}

TaptapEngine::~TaptapEngine() { stop(); }

void TaptapEngine::stop() {
  std::lock_guard guard(stop_mutex_);
  core_.stop();
  // The pulse thread waits on the same stop signal, so it is already on its way out.
  if (pulse_thread_.joinable()) pulse_thread_.join();
}

void TaptapEngine::_pulse_loop() {
  StopEvent& stopping = core_.stop_event();
  while (!stopping.is_set()) {
    double pause = STATUS_IDLE_SEC;
    // A failed pass is dropped: the strip keeps its last Frame and the next pass retries.
    try {
      EngineCore::Snapshot copy = core_.snapshot(StatusStrip::keys());
      if (copy.configured && !copy.device_url.empty()) {
        pause = STATUS_PASS_SEC;
        status_._render_status(copy.config, copy.state, copy.device_url);
      }
    } catch (...) {
    }
    stopping.wait_for(pause);
  }
}

}  // namespace velarix::games
