// The two log queues of the application: the window's event queue and standard error's writer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/console_view.hpp"
#include "app/ui_events.hpp"
#include "support/process.hpp"
#include "util/log_text.hpp"

TEST(LogQueues, AreBoundedInBytesAsWellAsLinesAndCutOverlongLines) {
  using velarix::EventQueue;
  using velarix::UiEvent;
  EventQueue q;
  // A line far past the line bound is cut on the way in, with its mark.
  q.put(UiEvent::log(std::string(1 << 20, 'y')));
  auto first = q.get_nowait();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, std::string(velarix::LOG_LINE_MAX_BYTES, 'y') + "... (1048576 bytes)");
  // Lines of the largest size fill the byte bound long before the line bound.
  const std::string big(velarix::LOG_LINE_MAX_BYTES, 'z');
  const std::size_t fit = EventQueue::CAPACITY_BYTES / big.size();
  ASSERT_LT(fit, EventQueue::CAPACITY);
  for (std::size_t i = 0; i < fit + 100; ++i) q.put(UiEvent::log(big));
  q.put(UiEvent::status(true));  // the window's rows are never lost to log lines
  EXPECT_EQ(q.take_dropped(), 100u);
  std::size_t got = 0;
  bool status = false;
  while (auto e = q.get_nowait()) e->kind == "log" ? ++got : status = true;
  EXPECT_EQ(got, fit);
  EXPECT_TRUE(status);
  // Drained, it takes lines again.
  q.put(UiEvent::log(big));
  EXPECT_TRUE(q.get_nowait());
}

TEST(LogQueues, StandardErrorUnreadHoldsAtMostTheByteBound) {
  int fds[2];
  ASSERT_TRUE(velarix::test::make_pipe(fds));
  {
    // Nobody reads the pipe. Two rounds, with time between them for the writer to move the
    // first into the pipe (64 KiB): the second fills it, and the writer waits in the system
    // for room that never comes, with the rest in the queue.
    velarix::LineWriter writer(fds[1], 1000000, 64 * 1024);
    const std::string line(1000, 'w');
    std::size_t accepted = 0;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 2000; ++i) accepted += writer.write(line);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // The pipe and the batch in hand take some; past that, 64 KiB of queue.
    EXPECT_LT(accepted, 300u);
    EXPECT_GT(writer.dropped(), 3700u);
    // Leaving the scope must still end the writer.
  }
  velarix::test::close_descriptor(fds[0]);
  velarix::test::close_descriptor(fds[1]);
}
