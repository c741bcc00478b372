// The page served from a made-up venue, to look at it by hand or to take its pictures:
//   build/tests/panel_demo [PORT]
// prints the address to open (with the key) and runs until its standard input ends (Ctrl+D).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "fake_source.hpp"
#include "panel/panel_server.hpp"

int main(int argc, char** argv) {
  using namespace velarix;
  test::FakeSource source;
  test::fill_demo(source);
  panel::PanelOptions options;
  options.port = argc > 1 ? std::stoi(argv[1]) : 0;
  options.secret = "d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0d3e0";
  panel::PanelServer panel(source, options, [](std::string line) { std::cerr << line << std::endl; });
  if (!panel.start()) return 1;
  std::cout << panel.address_with_secret() << std::endl;
  std::atomic<bool> done{false};
  std::thread strips([&] {
    for (int step = 1; !done; ++step) {
      test::step_demo(source, step);
      if (step % 50 == 0) source.log.push({0, "Paso " + std::to_string(step) + " de la demostración"});
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  done = true;
  strips.join();
  panel.stop();
  return 0;
}
