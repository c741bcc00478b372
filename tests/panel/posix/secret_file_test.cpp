// The key file on POSIX: only this user may read it, and what stands at its name is never
// followed or trusted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "os/private_file.hpp"
#include "panel/panel_settings.hpp"
#include "support/test_support.hpp"

namespace velarix::panel {
namespace {

namespace fs = std::filesystem;

// Puts files of different kinds and modes at the key file's name, then checks how the private
// reader refuses them and how loading a key replaces them. One helper plants a file with an exact
// mode, and the other measures the result without following a link. Each table case runs the same
// sequence: clear, plant, read, load, inspect.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The umask cuts the mode given to open, so with 027 a 0644 would arrive as 0640; fchmod then sets
// it exactly.
void write_with_mode(const fs::path& p, const std::string& text, mode_t mode) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  fchmod(fd, mode);
  close(fd);
}

TEST(PosixSecretFile, IsMadeForThisUserAloneWhateverTheUmask) {
  test::TempDir dir;
  // With nothing masked, 0600 can only come from the mode the loader itself asks for. The umask
  // belongs to the whole process, so it is put back before an assertion can leave the test.
  mode_t old = umask(0);
  SecretLoad loaded = load_or_create_secret(dir.path() / PANEL_SECRET_FILE);
  umask(old);
  ASSERT_EQ(loaded.error, "");
  EXPECT_EQ(mode_of(dir.path() / PANEL_SECRET_FILE), 0600);
}

TEST(PosixSecretFile, WhatOthersMayReadOrALinkIsReplacedNeverFollowed) {
  test::TempDir dir;
  fs::path file = dir.path() / PANEL_SECRET_FILE;
  const std::string known(64, 'a');
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string refusal;
  };
  fs::path elsewhere = dir.path() / "ajeno";
  const Case cases[] = {
      {"readable by the group", [&] { write_with_mode(file, known, 0640); }, "otros usuarios pueden leerlo"},
      {"readable by all", [&] { write_with_mode(file, known, 0644); }, "otros usuarios pueden leerlo"},
      {"a link to a key", [&] {
         write_with_mode(elsewhere, known, 0600);
         fs::create_symlink(elsewhere, file);
       }, "es un enlace simbólico"},
      {"a dangling link", [&] { fs::create_symlink(dir.path() / "no-existe", file); }, "es un enlace simbólico"},
      {"a second name of a key", [&] {
         write_with_mode(elsewhere, known, 0600);
         fs::create_hard_link(elsewhere, file);
       }, "tiene más de un nombre"},
      {"a FIFO", [&] { mkfifo(file.c_str(), 0600); }, "no es un archivo normal"},
  };
  for (const Case& c : cases) {
    // Removes a link itself, not what it names. Making links and FIFOs needs a free name, and the
    // previous case left a new key here.
    fs::remove(file);
    fs::remove(elsewhere);
    c.make();
    // Read before loading, since the load replaces the refused file.
    EXPECT_EQ(test::error_of([&] { os::read_private_file(file, 100); }), c.refusal) << c.name;
    SecretLoad loaded = load_or_create_secret(file);
    ASSERT_EQ(loaded.error, "") << c.name;
    EXPECT_TRUE(loaded.created) << c.name;
    EXPECT_NE(loaded.secret, known) << c.name;
    // A new plain file of this user's alone; what a link named is left as it was.
    EXPECT_FALSE(fs::is_symlink(file)) << c.name;
    EXPECT_EQ(mode_of(file), 0600) << c.name;
    EXPECT_EQ(fs::hard_link_count(file), 1u) << c.name;
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(test::read_file(elsewhere), known) << c.name;
    }
    // Creating through the dangling link would have made this file.
    EXPECT_FALSE(fs::exists(dir.path() / "no-existe")) << c.name;
  }
}

}  // namespace
}  // namespace velarix::panel
