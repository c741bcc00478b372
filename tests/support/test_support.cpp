/*
 * Helps tests with temporary folders, file reading, waiting for a condition and holding a thread
 * until it is released. A Hold and the functions from its waiter() share one State, whose mutex
 * guards the arrival count and the release flag. The flag stays set after release(), so a handler
 * that arrives later passes straight through.
 */
#include "support/test_support.hpp"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>

#include "util/json_rules.hpp"

namespace velarix {
void PrintTo(const RgbColor& c, std::ostream* os) { *os << "(" << c.r << ", " << c.g << ", " << c.b << ")"; }
}  // namespace velarix

namespace velarix::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The random number separates test processes running side by side, the counter the folders
  // within one process.
  path_ = fs::temp_directory_path() /
          ("velarix-test-" + std::to_string(rd()) + "-" + std::to_string(counter.fetch_add(1)));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights back first, since a folder without write permission cannot be
  // emptied. Errors go to ec, so the destructor does not throw over them.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ / name, std::ios::binary);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir::read(const std::string& name) const { return read_file(path_ / name); }

bool TempDir::exists(const std::string& name) const { return fs::exists(path_ / name); }

bool wait_until(const std::function<bool()>& cond, double timeout_sec) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, as the condition may have come true during the final sleep; a time-out of 0
  // still checks once.
  return cond();
}

struct Hold::State {
  mutable std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  int arrived = 0;
};

Hold::Hold() : state_(std::make_shared<State>()) {}

Hold::~Hold() { release(); }

std::function<void()> Hold::waiter() const {
  return [state = state_] {
    std::unique_lock lock(state->mutex);
    ++state->arrived;
    state->released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->released; });
  };
}

void Hold::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->released_cv.notify_all();
}

int Hold::arrived() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrived;
}

}  // namespace velarix::test
