// The page's settings keys and its key file, on both systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "os/private_file.hpp"
#include "panel/panel_settings.hpp"
#include "support/test_support.hpp"

namespace velarix::panel {
namespace {

namespace fs = std::filesystem;

// Checks how the page's settings are read from JSON and how its key file is made, reused, replaced
// or given up on. The settings tests are a table of inputs with the values and message each must
// give. The key tests work through files in a temporary folder, where one load leaves behind what
// the next one finds. The last tests cover comparing keys and the private file functions beneath
// the loader.
TEST(PanelSettings, KeysWithTheirDefaultsAndWrongValuesSaid) {
  struct Case {
    const char* json;
    bool enabled;
    int port;
    const char* problem;  // "" when none
  };
  // Null counts as absent and gives no message, while a wrong type or range falls back to the
  // default with one. 1024 and 65535 are the accepted ends. Some values would slip through a
  // careless conversion: 30000.5 cut to an integer is a valid port, and 18446744073709551615 is
  // 2^64-1, which wraps to -1 when narrowed to int.
  const Case cases[] = {
      {R"({})", true, 28462, ""},
      {R"({"panelEnabled":false})", false, 28462, ""},
      {R"({"panelEnabled":true,"panelPort":30000})", true, 30000, ""},
      {R"({"panelEnabled":null,"panelPort":null})", true, 28462, ""},
      {R"({"panelPort":1024})", true, 1024, ""},
      {R"({"panelPort":65535})", true, 65535, ""},
      {R"({"panelEnabled":"no"})", true, 28462,
       "Error en /s.json: panelEnabled no es true ni false; el panel queda activo"},
      {R"({"panelEnabled":0})", true, 28462, "Error en /s.json: panelEnabled no es true ni false; el panel queda activo"},
      {R"({"panelPort":80})", true, 28462, "Error en /s.json: panelPort no es un puerto entre 1024 y 65535; se usa 28462"},
      {R"({"panelPort":65536})", true, 28462, "Error en /s.json: panelPort no es un puerto entre 1024 y 65535; se usa 28462"},
      {R"({"panelPort":-30000})", true, 28462, "Error en /s.json: panelPort no es un puerto entre 1024 y 65535; se usa 28462"},
      {R"({"panelPort":18446744073709551615})", true, 28462,
       "Error en /s.json: panelPort no es un puerto entre 1024 y 65535; se usa 28462"},
      {R"({"panelPort":30000.5})", true, 28462, "Error en /s.json: panelPort no es un puerto entre 1024 y 65535; se usa 28462"},
      {R"({"panelPort":"30000"})", true, 28462, "Error en /s.json: panelPort no es un puerto entre 1024 y 65535; se usa 28462"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    PanelSettings s = read_panel_settings(Json::parse(c.json), "/s.json", problems);
    EXPECT_EQ(s.enabled, c.enabled) << c.json;
    EXPECT_EQ(s.port, c.port) << c.json;
    if (*c.problem)
      EXPECT_EQ(problems, std::vector<std::string>{c.problem}) << c.json;
    else
      EXPECT_TRUE(problems.empty()) << c.json;
  }
}

// The first load creates the folders, the key and the file; the second must return the stored key
// and report nothing created. The file holds 65 bytes, 64 hex digits and a newline, so reading it
// back has to drop the newline for both secrets to be equal.
TEST(PanelSecret, MadeOnceKeptAndUsedAgain) {
  test::TempDir dir;
  fs::path file = dir.path() / "estado" / "velarix" / PANEL_SECRET_FILE;  // folders made as needed
  SecretLoad first = load_or_create_secret(file);
  ASSERT_EQ(first.error, "");
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.secret.size(), 64u);
  EXPECT_EQ(first.secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(test::read_file(file), first.secret + "\n");
  SecretLoad again = load_or_create_secret(file);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.secret, first.secret);
  // Another start elsewhere makes another key.
  EXPECT_NE(load_or_create_secret(dir.path() / "otra").secret, first.secret);
}

TEST(PanelSecret, AFileThatHoldsNoKeyIsReplaced) {
  test::TempDir dir;
  fs::path file = dir.path() / PANEL_SECRET_FILE;
  // The contents fail in different ways: wrong length, or the right length with characters outside
  // lowercase hex. 64 capital A's would be valid hex elsewhere, but not here.
  for (const std::string& content : {std::string(""), std::string("corta"), std::string(64, 'G'), std::string(5000, 'a'),
                                     std::string(64, 'A')}) {
    // Creation refuses a name already in use, so the key from the previous round has to go first.
    fs::remove(file);
    ASSERT_EQ(os::create_private_file(file, content), "");
    SecretLoad loaded = load_or_create_secret(file);
    EXPECT_TRUE(loaded.created) << content.substr(0, 10);
    EXPECT_EQ(test::read_file(file), loaded.secret + "\n");
  }
}

// The folder is not empty, so a plain remove fails on it. The loader must then report an error
// with no key, and must not clear the folder recursively: what is inside has to survive. An empty
// path is an error as well.
TEST(PanelSecret, AFolderAtItsNameLeavesThePageWithoutAKey) {
  test::TempDir dir;
  fs::create_directories(dir.path() / PANEL_SECRET_FILE / "dentro");
  SecretLoad loaded = load_or_create_secret(dir.path() / PANEL_SECRET_FILE);
  EXPECT_EQ(loaded.secret, "");
  EXPECT_NE(loaded.error.find("no se puede usar ni borrar"), std::string::npos) << loaded.error;
  EXPECT_TRUE(fs::exists(dir.path() / PANEL_SECRET_FILE / "dentro"));
  EXPECT_NE(load_or_create_secret({}).error, "");
}

// Two copies that start together: one key, whichever wrote first.
TEST(PanelSecret, TwoCopiesStartingTogetherAgreeOnOneKey) {
  // One round may not make the two loads overlap, so the race is tried 20 times, each in a fresh
  // folder.
  for (int round = 0; round < 20; ++round) {
    test::TempDir dir;
    fs::path file = dir.path() / PANEL_SECRET_FILE;
    SecretLoad a, b;
    std::thread other([&] { b = load_or_create_secret(file); });
    a = load_or_create_secret(file);
    // The other thread writes b, so b may only be read after the join.
    other.join();
    ASSERT_EQ(a.secret, b.secret) << a.error << " / " << b.error;
    ASSERT_EQ(a.secret.size(), 64u);
  }
}

// The near misses are one character short, one too long with the whole key as its prefix, and the
// same length with only the last character changed.
TEST(PanelSecret, MatchesOnlyTheWholeKey) {
  const std::string key(64, 'b');
  EXPECT_TRUE(secret_matches(key, key));
  EXPECT_FALSE(secret_matches(key.substr(1), key));
  EXPECT_FALSE(secret_matches(key + "b", key));
  EXPECT_FALSE(secret_matches(std::string(63, 'b') + "c", key));
  EXPECT_FALSE(secret_matches("", ""));  // no key: nothing matches
}

TEST(PrivateFile, CreatesOnlyWhereNothingIs) {
  test::TempDir dir;
  fs::path file = dir.path() / "f";
  // A missing file is an empty result, not a thrown error, so a caller can tell it from a file
  // that was refused.
  EXPECT_EQ(os::read_private_file(file, 100), std::nullopt);
  EXPECT_EQ(os::create_private_file(file, "uno"), "");
  EXPECT_NE(os::create_private_file(file, "dos"), "");
  EXPECT_EQ(os::read_private_file(file, 100), "uno");
  // The refused one left nothing behind: it was written under a name of its own first.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Two bytes for a bound of one tell the caller that the file is larger than allowed, without
  // reading all of it.
  EXPECT_EQ(os::read_private_file(file, 1)->size(), 2u);  // at most one byte more than asked
  EXPECT_EQ(os::random_bytes(32).size(), 32u);
  // Two draws of 256 random bits are practically never equal, so this does not fail by chance.
  EXPECT_NE(os::random_bytes(32), os::random_bytes(32));
}

}  // namespace
}  // namespace velarix::panel
