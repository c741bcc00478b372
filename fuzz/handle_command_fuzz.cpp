// `_handle_command` of the whole application fed any JSON a server could send as a
// "connector-command" (one command, or a list of up to eight run in order), with a loopback
// WLED device behind it. The real actions run: HTTP calls, DDP datagrams, game updates and
// local effects, with the engines and the effects thread running in the background. No
// command may crash the process, hang it, or let an exception out of the dispatcher.
//
// Fuzzed commands name any address, so the target first moves itself into a network
// namespace of its own with nothing but a loopback interface: whatever a command names, no
// packet can leave the machine. It refuses to run when that namespace cannot be made (it
// needs root, as scripts/fuzz.sh runs it in CI and on the developers' machines).
#include <httplib.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app/connector_app.hpp"
#include "app/headless_host.hpp"
#include "effects/kit.hpp"
#include "effects/render_loop.hpp"
#include "fuzz_values.hpp"
#include "util/clock.hpp"
#include "util/json_reader.hpp"

using namespace velarix;

namespace {

// The fake device listens here; in a namespace of our own every port is free.
constexpr int DEVICE_PORT = 18080;
constexpr std::size_t MAX_COMMANDS = 8;

void isolate_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr,
                 "handle_command: no private network namespace (%s); refusing to send fuzzed commands "
                 "anywhere but a private loopback (run as root)\n",
                 std::strerror(errno));
    std::exit(1);
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) fuzz::fail("loopback interface missing");
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) fuzz::fail("loopback interface cannot be brought up");
  ::close(fd);
}

class SilentView final : public UiView {
 public:
  void set_status(bool) override {}
  void set_quality(const std::string&, std::optional<double>) override {}
  void set_server_url(const std::string&) override {}
  void add_log(const std::string&) override {}
};

struct World {
  httplib::Server device;
  std::thread device_thread;
  std::filesystem::path dir;
  HeadlessHost host;
  SilentView view;
  std::unique_ptr<ConnectorApp> app;

  World() {
    device.Get("/json/state", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"on":true,"bri":128,"seg":[{"id":0,"start":0,"stop":30,"col":[[255,0,0]],"fx":0,"on":true},)"
                      R"({"id":1,"start":30,"stop":60,"col":[[0,0,255]],"fx":9,"on":true}]})",
                      "application/json");
    });
    device.Get("/json/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ver":"0.14.0","leds":{"count":60}})", "application/json");
    });
    device.Get("/json/effects", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"(["Solid","Blink","Breathe"])", "application/json");
    });
    device.Post("/json/state", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"success":true})", "application/json");
    });
    device.Get("/cm", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"POWER":"ON"})", "application/json");
    });
    if (!device.bind_to_port("127.0.0.1", DEVICE_PORT)) fuzz::fail("fake device cannot listen");
    device_thread = std::thread([this] { device.listen_after_bind(); });

    std::string pattern = (std::filesystem::temp_directory_path() / "velarix-fuzz-app-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fuzz::fail("no temporary folder");
    dir = pattern;
    const std::string url = "127.0.0.1:" + std::to_string(DEVICE_PORT);
    std::ofstream(dir / "settings.json") << R"({"instanceId":"fuzz","devices":[)"
                                         << R"({"id":"w","url":")" << url << R"("},)"
                                         << R"({"id":7,"deviceId":"t","url":"http://)" << url << R"(/"},)"
                                         << R"({"id":"x","url":"127.0.0.1:1"},)"
                                         << R"({"deviceId":"g","url":")" << url << R"("}]})";
    // No serverUrl: nothing connects, and results go nowhere (the emit fails and is dropped).
    app = std::make_unique<ConnectorApp>(host, view, dir);
  }
};

World* world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolate_network();
  world = new World();  // lives for the whole run: the engines' threads use it
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  Json payload;
  try {
    payload = read_json(std::string_view(reinterpret_cast<const char*>(bytes), size));
  } catch (const JsonError&) {
    return 0;  // the codec drops such a packet before it is a command
  }
  ConnectorApp& app = *world->app;
  if (payload.is_array()) {
    for (std::size_t i = 0; i < payload.size() && i < MAX_COMMANDS; ++i) app.dispatcher()._handle_command(payload[i]);
  } else {
    app.dispatcher()._handle_command(payload);
  }
  // Local effects start a render thread per device; a long run with fuzzed URLs would gather
  // thousands of them, so each input leaves none behind. Before they go, each device draws
  // one pass of them here, so the rendering is reached however soon its thread would have.
  effects::Random rng;
  for (const auto& device : app.active_effects().snapshot()) {
    effects::render_device_pass(app.drivers(), [&app](std::string line) { app.log(std::move(line)); },
                                devices::device_address(device.device_url),
                                device.segments, system_clock().now(), rng);
    for (const auto& [segment, entry] : device.segments) app.active_effects().remove(device.device_url, segment, [] {});
  }
  while (app.events().get_nowait()) {
  }
  return 0;
}
