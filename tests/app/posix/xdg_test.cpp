// The users' configuration folder by the XDG rules, from the environment's values.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/posix/xdg.hpp"

// An absolute first value wins whatever the home is. Unset, empty or relative, it gives way to the
// home plus .config, and a home with the same defects gives an empty path, not a relative one.
TEST(Settings, TheUsersConfigurationFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {nullptr, "/home/ana", "/home/ana/.config"},
      {"/srv/conf", "/home/ana", "/srv/conf"},
      {"", "/home/ana", "/home/ana/.config"},
      {"conf", "/home/ana", "/home/ana/.config"},  // relative: ignored
      {nullptr, "", ""},
      {nullptr, "ana", ""},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // A std::string cannot be built from a null pointer.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    EXPECT_EQ(velarix::os::user_config_dir(c.xdg, c.home), std::filesystem::path(c.expected));
  }
}
