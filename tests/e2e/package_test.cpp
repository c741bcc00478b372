// The Debian package as the people who install it get it: made by cpack from this build's
// install rules, listed, taken apart with dpkg -x, its menu entry and user service checked by
// the tools that desktops and systemd trust, and the connector inside it run against the npm
// Socket.IO server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "app/settings.hpp"
#include "support/child_process.hpp"
#include "support/peer_server.hpp"
#include "support/test_support.hpp"

using namespace velarix::test;
namespace fs = std::filesystem;

namespace {

struct Result {
  int code = -1;
  std::string output;  // standard output and error
};

// A tool run to its end through the shell, bounded by `timeout`. A tool that is missing ends
// with 127 and the shell's word for it; scripts/setup.sh installs every one used here.
Result run(const std::string& command, int timeout_sec = 120) {
  Result r;
  std::string line = "timeout " + std::to_string(timeout_sec) + " " + command + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) r.output.append(buf, n);
  int status = pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The installed file with every mention of the installed connector pointing at `root`'s copy.
void write_rerooted(const fs::path& from, const fs::path& to, const fs::path& root) {
  std::string text = read_file(from);
  const std::string installed = "/usr/bin/velarix-connector";
  ASSERT_NE(text.find(installed), std::string::npos) << text;
  const std::string unpacked = (root / "usr/bin/velarix-connector").string();
  for (auto at = text.find(installed); at != std::string::npos; at = text.find(installed, at + unpacked.size()))
    text.replace(at, installed.size(), unpacked);
  std::ofstream(to, std::ios::binary) << text;
  fs::permissions(to, fs::status(from).permissions());
}

}  // namespace

TEST(Package, BuildsWithEverythingInPlaceAndTheConnectorInsideRegisters) {
  TempDir work;
  const fs::path out = work.path() / "out", root = work.path() / "root";

  // The same cpack run as scripts/package.sh, into a folder of its own.
  // Stripping and compressing a build with debug information takes minutes on a busy machine.
  Result made = run(std::string(VELARIX_CPACK) + " -G DEB --config " + quoted(VELARIX_CPACK_CONFIG) + " -B " + quoted(out), 600);
  ASSERT_EQ(made.code, 0) << made.output;
  Result arch = run("dpkg --print-architecture");
  ASSERT_EQ(arch.code, 0) << arch.output;
  fs::path deb = out / ("velarix-connector_" VELARIX_VERSION "_" + arch.output.substr(0, arch.output.find('\n')) + ".deb");
  ASSERT_TRUE(fs::exists(deb)) << made.output;

  Result listing = run("dpkg-deb -c " + quoted(deb));
  ASSERT_EQ(listing.code, 0) << listing.output;
  for (const char* file : {"usr/bin/velarix-connector", "usr/bin/velarix-effects",
                           "usr/share/applications/velarix-connector.desktop",
                           "usr/share/icons/hicolor/scalable/apps/velarix-connector.svg",
                           "usr/lib/systemd/user/velarix-connector.service",
                           "usr/share/doc/velarix-connector/README.html",
                           "usr/share/doc/velarix-connector/docs/settings.html",
                           "usr/share/doc/velarix-connector/docs/commands.html",
                           "usr/share/doc/velarix-connector/docs/server-link.html",
                           "usr/share/doc/velarix-connector/docs/gallery/index.html",
                           "usr/share/doc/velarix-connector/docs/sample-server/README.html",
                           "usr/share/doc/velarix-connector/docs/sample-server/server.js",
                           "usr/share/doc/velarix-connector/docs/sample-server/package.json",
                           "usr/share/doc/velarix-connector/copyright",
                           "usr/share/doc/velarix-connector/changelog.gz",
                           "usr/share/doc/velarix-connector/examples/settings.json"})
    EXPECT_NE(listing.output.find(" ./" + std::string(file) + "\n"), std::string::npos) << file << "\n" << listing.output;

  // The libraries come from the programs themselves (dpkg-shlibdeps), Qt and libcurl among them.
  Result fields = run("dpkg-deb -f " + quoted(deb) + " Package Version Depends");
  EXPECT_NE(fields.output.find("Package: velarix-connector\n"), std::string::npos) << fields.output;
  EXPECT_NE(fields.output.find("Version: " VELARIX_VERSION "\n"), std::string::npos) << fields.output;
  for (const char* library : {"libqt6widgets6", "libcurl4", "libpng16-16", "libstdc++6"})
    EXPECT_NE(fields.output.find(library), std::string::npos) << library << "\n" << fields.output;

  ASSERT_EQ(run("dpkg -x " + quoted(deb) + " " + quoted(root)).code, 0);
  for (const char* program : {"velarix-connector", "velarix-effects"}) {
    Result version = run(quoted(root / "usr/bin" / program) + " --version");
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.output, std::string(program) + " " VELARIX_VERSION "\n");
  }

  // The documentation as Debian expects it and as the installed pages link it.
  const fs::path doc = root / "usr/share/doc/velarix-connector";
  EXPECT_EQ(read_file(doc / "copyright").rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u);
  Result changelog = run("gzip -dc " + quoted(doc / "changelog.gz"));
  EXPECT_EQ(changelog.code, 0) << changelog.output;
  EXPECT_EQ(changelog.output.rfind("velarix-connector (" VELARIX_VERSION ") ", 0), 0u)
      << "the changelog's newest entry must be this version\n" << changelog.output;
  // gzip -n: no file name and no time stamp in the header, so every build gives the same bytes.
  std::string gz = read_file(doc / "changelog.gz");
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz[3] & 0x08, 0) << "file name stored";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "time stamp stored";
  for (const char* file : {"copyright", "changelog.gz", "examples/settings.json", "docs/gallery/000_solid.png"})
    EXPECT_EQ(fs::status(doc / file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << file;
  std::vector<std::string> problems;
  velarix::Settings example = velarix::read_settings(velarix::load_json(doc / "examples/settings.json"), "example", problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(example.server_url.rfind("http://", 0), 0u);
  EXPECT_FALSE(example.instance_id.get<std::string>().empty());
  EXPECT_FALSE(example.devices.empty());
  // The pages are HTML rendered from the Markdown, none of it left raw; every local link and
  // picture of every page leads to an installed file, and a link's #anchor to a heading there.
  int links = 0, pages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(doc)) {
    EXPECT_NE(entry.path().extension(), ".md") << fs::relative(entry.path(), doc);
    if (entry.path().extension() != ".html") continue;
    ++pages;
    std::string text = read_file(entry.path());
    EXPECT_EQ(text.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u)
        << fs::relative(entry.path(), doc);
    EXPECT_EQ(text.find("<title></title>"), std::string::npos) << fs::relative(entry.path(), doc);
    static const std::regex link(R"#((?:href|src)="([^"#:]*)(?:#([^"]*))?")#");
    for (std::sregex_iterator it(text.begin(), text.end(), link), end; it != end; ++it, ++links) {
      const std::string target = (*it)[1].str(), anchor = (*it)[2].str();
      const fs::path file = target.empty() ? entry.path() : entry.path().parent_path() / target;
      EXPECT_TRUE(fs::is_regular_file(file)) << fs::relative(entry.path(), doc) << " links " << target;
      if (!anchor.empty() && fs::is_regular_file(file)) {
        EXPECT_NE(read_file(file).find(" id=\"" + anchor + "\""), std::string::npos)
            << fs::relative(entry.path(), doc) << " links " << target << "#" << anchor;
      }
    }
  }
  EXPECT_GE(pages, 10);
  EXPECT_GT(links, 250);

  // The menu entry as desktops read it, and the unit as systemd reads it: no word from either
  // tool. The unit is checked in a copy that names the unpacked connector, since systemd also
  // checks that the program it would start is there.
  Result desktop = run("desktop-file-validate " + quoted(root / "usr/share/applications/velarix-connector.desktop"));
  EXPECT_EQ(desktop.code, 0);
  EXPECT_EQ(desktop.output, "");
  fs::create_directories(work.path() / "units");
  fs::create_directory(work.path() / "runtime");
  fs::permissions(work.path() / "runtime", fs::perms::owner_all);
  write_rerooted(root / "usr/lib/systemd/user/velarix-connector.service",
                 work.path() / "units/velarix-connector.service", root);
  Result unit = run("env XDG_RUNTIME_DIR=" + quoted(work.path() / "runtime") + " systemd-analyze --user verify " +
                    quoted(work.path() / "units/velarix-connector.service"));
  EXPECT_EQ(unit.code, 0);
  EXPECT_EQ(unit.output, "");

  // Both start the installed program by itself: it finds the user's settings without being told.
  EXPECT_NE(read_file(root / "usr/share/applications/velarix-connector.desktop").find("\nExec=/usr/bin/velarix-connector\n"),
            std::string::npos);
  EXPECT_NE(read_file(root / "usr/lib/systemd/user/velarix-connector.service")
                .find("\nExecStart=/usr/bin/velarix-connector --headless\n"),
            std::string::npos);
  // The documentation the unit names (`systemctl --user status` shows it) is an installed page.
  const std::string unit_text = read_file(root / "usr/lib/systemd/user/velarix-connector.service");
  static const std::regex documentation("\nDocumentation=file:(/[^\n]+)\n");
  std::smatch page;
  ASSERT_TRUE(std::regex_search(unit_text, page, documentation)) << unit_text;
  EXPECT_TRUE(fs::is_regular_file(root / page[1].str().substr(1))) << page[1];

  // The unpacked connector where the package puts it, under /usr (a folder of its own there, so
  // nothing installed is touched), started as the menu entry and the user service start it.
  const fs::path usr_copy = fs::path("/usr/local/lib") / ("velarix-package-test-" + std::to_string(getpid()));
  std::error_code ec;
  fs::create_directories(usr_copy, ec);
  if (!ec) fs::copy_file(root / "usr/bin/velarix-connector", usr_copy / "velarix-connector", ec);
  struct RemoveAll {
    fs::path dir;
    ~RemoveAll() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } remove_copy{usr_copy};
  if (ec) GTEST_SKIP() << "needs to write a copy under /usr/local/lib: " << ec.message();
  const std::string installed = (usr_copy / "velarix-connector").string();
  const fs::path home = work.path() / "home";
  fs::create_directory(home);
  auto user_env = environment_without({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME"},
                                      {{"HOME", home.string()}});

  // A first start from the menu, with no settings yet, says which file to write and how, and
  // creates nothing.
  ChildProcess menu({installed}, user_env, root.string());
  const std::string expected = "Sin servidor: escriba serverUrl en " + (home / ".config/velarix/settings.json").string() +
                               " (formato en docs/settings.md) o ejecute velarix-connector --init URL_DEL_SERVIDOR [--instance ID]\n";
  EXPECT_TRUE(wait_until([&] { return menu.output_has(expected); }, 10)) << menu.output();
  // No settings: the log file is all it leaves in the home folder.
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(home))
    if (!entry.is_directory()) left.push_back(fs::relative(entry.path(), home).string());
  EXPECT_EQ(left, std::vector<std::string>{".local/state/velarix/connector.log"});
  menu.signal(SIGTERM);
  EXPECT_EQ(menu.wait_for_exit(5.0), std::optional<int>(0)) << menu.output();

  // The service, once --init wrote the user's settings.
  PeerServer peer;
  ChildProcess init({installed, "--init", peer.url(), "--instance", "paquete"}, user_env, root.string());
  EXPECT_EQ(init.wait_for_exit(5.0), std::optional<int>(0)) << init.output();
  ChildProcess service({installed, "--headless"}, user_env, root.string());
  ASSERT_TRUE(peer.wait_for_event("register-connector", 1, 15.0)) << service.output();
  EXPECT_EQ(peer.events_named("register-connector")[0].payload["instanceId"], "paquete");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_for_exit(5.0), std::optional<int>(0)) << service.output();
}
