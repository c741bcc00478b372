// A file:// URL is refused before anything opens the file, seen through a FIFO. POSIX only: a
// FIFO is how an open becomes visible from outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http_client.hpp"
#include "support/test_support.hpp"

using namespace velarix;

namespace {

std::string error_of(const net::Request& request) {
  try {
    net::perform(request);
  } catch (const net::Error& e) {
    return e.what();
  }
  return "<no error>";
}

net::Request request_to(std::string url) {
  net::Request r;
  r.url = std::move(url);
  r.timeout_sec = 3;
  return r;
}

}  // namespace

TEST(HttpClient, FileUrlNeverOpensTheFile) {
  // A FIFO makes any open visible: a reader blocks in open() until a writer appears, and a
  // non-blocking writer can only open it while a reader holds it.
  test::TempDir dir;
  auto fifo = (dir.path() / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false}, opened{false};
  std::thread watcher([&] {
    while (!done) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        opened = true;
        ::close(fd);  // lets a reader that got this far finish
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string error = error_of(request_to("file://" + fifo));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  watcher.join();
  EXPECT_EQ(error, "esquema no permitido: file");
  EXPECT_FALSE(opened);
}
