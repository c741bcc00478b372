/*
 * Checks how the connector's settings are located, read, migrated and written, mostly with real
 * files in a temporary folder. load_config takes a folder or a SettingsLocation and returns the
 * parsed JSON with a list of problem lines; read_settings turns such JSON into typed values and
 * appends lines of its own. write_server_settings goes the other way: it merges the server's
 * address into what the file holds and returns an empty string on success. Written files are
 * compared byte for byte, so indentation, key order and escapes are part of what is promised.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "app/settings.hpp"
#include "os/files.hpp"
#include "os/paths.hpp"
#include "support/test_support.hpp"

using velarix::Json;
using velarix::test::TempDir;

// With both files present nothing is merged or migrated: the legacy file is neither read into the
// result nor deleted.
TEST(Settings, SettingsFileWinsAndLegacyFileIsLeftAlone) {
  TempDir dir;
  dir.write("settings.json", R"({"serverUrl":"http://a"})");
  dir.write("config.json", R"({"serverUrl":"http://b"})");
  auto loaded = velarix::load_config(dir.path());
  EXPECT_EQ(loaded.cfg["serverUrl"], "http://a");
  EXPECT_TRUE(loaded.problems.empty());
  EXPECT_EQ(dir.read("config.json"), R"({"serverUrl":"http://b"})");
}

TEST(Settings, LegacyFileIsMigratedOnceWithTwoSpaceIndentKeyOrderAndEscapes) {
  TempDir dir;
  dir.write("config.json", R"({"serverUrl": "http://srv///", "instanceId": "sal\u00f3n", "devices": [{"id": 1, "url": "10.0.0.2"}], "extra": {}})");
  auto loaded = velarix::load_config(dir.path());
  EXPECT_FALSE(dir.exists("config.json"));
  ASSERT_TRUE(dir.exists("settings.json"));
  // The trailing slashes of serverUrl survive, since migration copies values as they are and
  // read_settings trims them later. The empty object stays on one line and no newline ends the
  // file.
  EXPECT_EQ(dir.read("settings.json"),
            "{\n"
            "  \"serverUrl\": \"http://srv///\",\n"
            "  \"instanceId\": \"sal\\u00f3n\",\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"id\": 1,\n"
            "      \"url\": \"10.0.0.2\"\n"
            "    }\n"
            "  ],\n"
            "  \"extra\": {}\n"
            "}");
  // In memory the escape has become the two UTF-8 bytes C3 B3; only the file keeps to ASCII.
  EXPECT_EQ(loaded.cfg["instanceId"], "sal\xC3\xB3n");
  EXPECT_FALSE(std::filesystem::exists(velarix::os::temporary_path_for(dir.path() / "settings.json")));
}

TEST(Settings, FailedMigrationWriteKeepsLegacyFileAndUsesItsValue) {
  TempDir dir;
  dir.write("config.json", R"({"serverUrl":"http://b"})");
  // A folder where the temporary file should go makes the write fail.
  const auto tmp = velarix::os::temporary_path_for(dir.path() / "settings.json");
  std::filesystem::create_directory(tmp);
  // With something inside, the folder cannot be cleared by a plain remove of the temporary path,
  // so the write stays blocked.
  std::filesystem::create_directory(tmp / "x");
  auto loaded = velarix::load_config(dir.path());
  EXPECT_EQ(loaded.cfg["serverUrl"], "http://b");
  // The settings were read in full, so a migration that could not be saved is not reported as a
  // problem with them.
  EXPECT_TRUE(loaded.problems.empty());
  // The legacy file is still the only copy on disk; it may go only once settings.json has been
  // written.
  EXPECT_TRUE(dir.exists("config.json"));
}

TEST(Settings, NeitherFileGivesEmptySettings) {
  TempDir dir;
  auto loaded = velarix::load_config(dir.path());
  // The result is an empty object and not a JSON null, so callers can look up keys without a check
  // first.
  EXPECT_EQ(loaded.cfg, Json::object());
  EXPECT_TRUE(loaded.problems.empty());
}

TEST(Settings, BadFilesAreReportedAndNeverTouched) {
  // The two deep cases differ. The brackets are balanced, so that text is refused for its depth
  // alone; the braces are not valid JSON at all, yet the line must still blame the depth, which
  // means depth is judged before grammar.
  struct Case {
    const char* file;
    std::string content;
    const char* problem;
  } cases[] = {
      {"settings.json", "{\"serverUrl\": ", "no es JSON válido"},
      {"settings.json", "[1, 2]", "no es un objeto JSON"},
      {"config.json", "not json", "no es JSON válido"},
      {"config.json", "\"text\"", "no es un objeto JSON"},
      // Nested far too deep: read it and the process would die in the copy or the migration.
      {"settings.json", "{\"instanceId\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
       "no es JSON válido (JSON demasiado anidado)"},
      {"config.json", "{\"a\": " + std::string(200000, '{') + "}", "no es JSON válido (JSON demasiado anidado)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(c.file, c.content);
    auto loaded = velarix::load_config(dir.path());
    // Only the first 40 characters go into a failure message, as the deep cases run to hundreds of
    // thousands.
    EXPECT_EQ(loaded.cfg, Json::object()) << c.content.substr(0, 40);
    ASSERT_EQ(loaded.problems.size(), 1u) << c.content.substr(0, 40);
    EXPECT_NE(loaded.problems[0].find(c.problem), std::string::npos) << loaded.problems[0];
    EXPECT_NE(loaded.problems[0].find((dir.path() / c.file).string()), std::string::npos) << loaded.problems[0];
    EXPECT_EQ(dir.read(c.file), c.content);
    // A bad config.json must not lead to a settings.json: that new file would win on the next
    // start and hide the one the user has to mend.
    EXPECT_EQ(dir.exists("settings.json"), std::string(c.file) == "settings.json");
  }
}

TEST(Settings, KeysWithWrongTypesFallBackWithOneLineEach) {
  // A null counts as a key left out and costs no line, while a value of another type costs one.
  // The device list is taken whole or not at all: one good entry followed by "kitchen" gives 0
  // devices and 1 problem, not 1 device.
  struct Case {
    const char* cfg;
    const char* server_url;
    std::size_t devices;
    std::size_t problems;
  } cases[] = {
      {R"({"serverUrl":"http://x///","devices":[{"id":1},{"id":2}]})", "http://x", 2, 0},
      {R"({"serverUrl":null,"devices":null})", "", 0, 0},
      {R"({"serverUrl":""})", "", 0, 0},
      {R"({"serverUrl":42})", "", 0, 1},
      {R"({"serverUrl":"http://x","devices":{"id":1}})", "http://x", 0, 1},
      {R"({"devices":[{"id":1},"kitchen"]})", "", 0, 1},
      {R"({"serverUrl":["a"],"devices":"x"})", "", 0, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems;
    // The path is only text for the messages here; the values come from the JSON passed in.
    auto s = velarix::read_settings(Json::parse(c.cfg), "/x/settings.json", problems);
    EXPECT_EQ(s.server_url, c.server_url) << c.cfg;
    EXPECT_EQ(s.devices.size(), c.devices) << c.cfg;
    EXPECT_EQ(problems.size(), c.problems) << c.cfg;
    for (const auto& p : problems) EXPECT_EQ(p.rfind("Error en /x/settings.json: ", 0), 0u) << p;
  }
}

// The hints name the settings page where a package put it: beside the program (the Windows
// installer) or under share/doc (the Debian package); a copy built from source names its tree's.
TEST(Settings, TheFormatPageIsTheInstalledOneWhereThereIsOne) {
  TempDir dir;
  const std::filesystem::path beside = dir.path() / "Velarix", usr = dir.path() / "usr";
  // The build folder asked about last is not created, so the fallback has to work for a folder
  // that does not exist.
  for (const auto& folder : {beside / "docs", usr / "share" / "doc" / "velarix-connector" / "docs", usr / "bin"})
    std::filesystem::create_directories(folder);
  dir.write("Velarix/docs/settings.html", "<h1>settings</h1>");
  dir.write("usr/share/doc/velarix-connector/docs/settings.html", "<h1>settings</h1>");
  EXPECT_EQ(velarix::settings_format_page(beside), (beside / "docs" / "settings.html").string());
  // From usr/bin the search goes up one level and then down into share/doc.
  EXPECT_EQ(velarix::settings_format_page(usr / "bin"),
            (usr / "share" / "doc" / "velarix-connector" / "docs" / "settings.html").string());
  // With no page found the answer is a relative path, unlike the full paths above.
  EXPECT_EQ(velarix::settings_format_page(dir.path() / "build"), "docs/settings.md");
}

// Every slash at the end goes, not just one, while those inside a path stay. Text made only of
// slashes comes out empty, the same as no server.
TEST(Settings, NormalizeUrl) {
  EXPECT_EQ(velarix::normalize_url(""), "");
  EXPECT_EQ(velarix::normalize_url("http://srv///"), "http://srv");
  EXPECT_EQ(velarix::normalize_url("///"), "");
  EXPECT_EQ(velarix::normalize_url("http://srv/a/"), "http://srv/a");
}

// ---- a settings file named on the command line (--settings)

TEST(Settings, NamedFileTakesTheLegacyFileOfItsFolderAndIsReportedWhenMissing) {
  struct Case {
    const char* name;
    bool config_json;  // a legacy config.json in the folder
    bool named;        // given with --settings (else: settings.json beside the executable)
    bool missing_line;
  } cases[] = {
      {"sala.json", true, true, false},       // migrated into the named file
      {"sala.json", false, true, true},       // nothing to read: one line, nothing created
      {"settings.json", false, false, false}, // beside the executable: silent, as always
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(c.config_json ? " with config.json" : "") + (c.named ? " named" : ""));
    TempDir dir;
    if (c.config_json) dir.write("config.json", R"({"serverUrl":"http://b","instanceId":"sala"})");
    // Built directly, not through named_file, so that each case can set the named flag by itself;
    // that flag decides whether a missing file is reported.
    velarix::SettingsLocation where{dir.path() / c.name, c.named};
    auto loaded = velarix::load_config(where);
    if (c.config_json) {
      EXPECT_EQ(loaded.cfg["instanceId"], "sala");
      EXPECT_FALSE(dir.exists("config.json"));
      EXPECT_EQ(dir.read(c.name), "{\n  \"serverUrl\": \"http://b\",\n  \"instanceId\": \"sala\"\n}");
      EXPECT_FALSE(dir.exists("settings.json"));  // the named file, not the usual name
    } else {
      EXPECT_EQ(loaded.cfg, Json::object());
      // An empty folder shows that reading leaves nothing behind, neither an empty settings file
      // nor a temporary one.
      EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
    if (c.missing_line) {
      ASSERT_EQ(loaded.problems.size(), 1u);
      EXPECT_EQ(loaded.problems[0], "No existe " + (dir.path() / c.name).string() +
                                        ": se usa una configuración vacía (formato en docs/settings.md)");
    } else {
      // The streamed text is evaluated only when the check fails, so problems[0] is not touched
      // while the list is empty.
      EXPECT_TRUE(loaded.problems.empty()) << loaded.problems[0];
    }
  }
}

TEST(Settings, NamedFileInAMissingFolderCreatesNothing) {
  TempDir dir;
  // The parent folder does not exist either, so resolving the name has to cope with a folder it
  // cannot find.
  auto where = velarix::SettingsLocation::named_file(dir.path() / "velarix" / "settings.json");
  auto loaded = velarix::load_config(where);
  ASSERT_EQ(loaded.problems.size(), 1u);
  EXPECT_EQ(loaded.problems[0].rfind("No existe " + (dir.path() / "velarix" / "settings.json").string() + ": ", 0), 0u);
  // Loading must not create the folder; write_server_settings does that when there is something to
  // save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "velarix"));
}

TEST(Settings, NamedFileIsMadeAbsoluteWithItsFolderResolved) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  auto cwd = std::filesystem::current_path();
  // The current folder belongs to the whole process. It is put back right after the one call that
  // needs it, so a relative name has to be resolved inside named_file and not at some later use.
  std::filesystem::current_path(dir.path());
  // The system follows link into real before applying "..", which leads back to the temporary
  // folder, and the second link leads to real again. The file s.json does not exist, so only its
  // folder can be resolved.
  auto relative = velarix::SettingsLocation::named_file("link/../link/s.json");
  std::filesystem::current_path(cwd);
  // The same lock file and the same config.json for every way of naming the folder.
  auto canonical = std::filesystem::canonical(dir.path() / "real");
  EXPECT_EQ(relative.file, canonical / "s.json");
  EXPECT_EQ(velarix::SettingsLocation::named_file(dir.path() / "link" / "s.json").file, canonical / "s.json");
  EXPECT_TRUE(relative.named);
}

// ---- where the settings live without --settings

TEST(Settings, AnInstalledCopyUsesTheUsersFolderUnlessItCarriesItsSettings) {
  TempDir dir;  // stands for the executable's folder where a file has to be found
  struct Case {
    const char* what;
    std::filesystem::path exe_dir;
    const char* beside;  // a file put in exe_dir, or null
    std::filesystem::path config_dir;
    std::filesystem::path expected;
  } cases[] = {
      {"installed", "/usr/bin", nullptr, "/home/ana/.config", "/home/ana/.config/velarix/settings.json"},
      {"installed into /usr/local", "/usr/local/bin", nullptr, "/x", "/x/velarix/settings.json"},
      {"a copy in a folder of its own", dir.path(), nullptr, "/home/ana/.config", dir.path() / "settings.json"},
      {"a folder that only starts like /usr", "/usrx/bin", nullptr, "/x", "/usrx/bin/settings.json"},
      {"no home folder known", "/usr/bin", nullptr, "", "/usr/bin/settings.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The user's folder is chosen only for an executable under /usr and only if that folder is
    // known: an empty config_dir, which user_config_dir gives when there is no usable home, leads
    // back to the executable's folder.
    auto where = velarix::SettingsLocation::default_location(c.exe_dir, c.config_dir);
    EXPECT_EQ(where.file, c.expected);
    // A default location is not a named one, so a first start without a file stays silent.
    EXPECT_FALSE(where.named);
  }
  // A portable copy keeps its file wherever it lies, /usr included: the rule only looks for one.
  EXPECT_TRUE(velarix::os::is_installed_copy("/usr/bin"));
  // The match is on whole path components: /usr itself counts, /usrx does not.
  EXPECT_TRUE(velarix::os::is_installed_copy("/usr"));
  EXPECT_FALSE(velarix::os::is_installed_copy("/usrx/bin"));
  EXPECT_FALSE(velarix::os::is_installed_copy("/opt/velarix"));
  // A legacy config.json counts as carried settings too. The location returned is still
  // settings.json, the file load_config then migrates it into.
  for (const char* file : {"settings.json", "config.json"}) {
    SCOPED_TRACE(file);
    TempDir beside;
    beside.write(file, "{}");
    EXPECT_EQ(velarix::SettingsLocation::default_location(beside.path(), "/home/ana/.config").file,
              beside.path() / "settings.json");
  }
}

// ---- the first run's write

TEST(Settings, ServerUrlsThatCanBeWritten) {
  // The scheme is matched without regard to case, and a user part, port or path is accepted.
  for (const char* good : {"http://srv", "https://192.168.1.10:3000/", "HTTP://Srv", "http://ana:pw@srv/panel"})
    EXPECT_TRUE(velarix::is_server_url(good)) << good;
  for (const char* bad : {"", "srv:3000", "192.168.1.10", "ftp://srv", "http://", "https://", "http:///x", "http://a b",
                          "file:///etc/passwd", " http://srv"})
    EXPECT_FALSE(velarix::is_server_url(bad)) << bad;
  // As people type a server: without a scheme it gets http://; a scheme of its own is kept (and
  // judged by is_server_url).
  const std::pair<const char*, const char*> typed[] = {
      {"192.168.1.10:3000", "http://192.168.1.10:3000"}, {"srv/panel", "http://srv/panel"},
      {"https://srv", "https://srv"}, {"HTTP://Srv", "HTTP://Srv"}, {"ftp://srv", "ftp://srv"}, {"", ""}};
  for (const auto& [text, completed] : typed) EXPECT_EQ(velarix::complete_server_url(text), completed) << text;
}

TEST(Settings, TheServerIsWrittenKeepingTheOtherKeysInTheirOrder) {
  // A key already present is changed in its place and a new one goes to the end. So serverUrl
  // stays third in the file with devices, but comes after instanceId where only that was there.
  // Without an instance, instanceId is neither added nor altered.
  struct Case {
    const char* what;
    const char* file;  // what is there before, or null
    const char* content;
    std::optional<std::string> instance;
    std::string expected;
  } cases[] = {
      {"no file yet", nullptr, "", "sal\xC3\xB3n", "{\n  \"serverUrl\": \"http://srv:3000\",\n  \"instanceId\": \"sal\\u00f3n\"\n}"},
      {"no instance given", nullptr, "", std::nullopt, "{\n  \"serverUrl\": \"http://srv:3000\"\n}"},
      {"a file with devices", "settings.json", R"({"devices": [{"id": 1}], "instanceId": "a", "serverUrl": "", "x": "\u00f1"})",
       "b",
       "{\n  \"devices\": [\n    {\n      \"id\": 1\n    }\n  ],\n  \"instanceId\": \"b\",\n  \"serverUrl\": \"http://srv:3000\",\n"
       "  \"x\": \"\\u00f1\"\n}"},
      {"its own instance kept", "settings.json", R"({"instanceId": "a"})", std::nullopt,
       "{\n  \"instanceId\": \"a\",\n  \"serverUrl\": \"http://srv:3000\"\n}"},
      {"a legacy file migrated", "config.json", R"({"instanceId": "viejo", "devices": []})", std::nullopt,
       "{\n  \"instanceId\": \"viejo\",\n  \"devices\": [],\n  \"serverUrl\": \"http://srv:3000\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.file) dir.write(c.file, c.content);
    // When there is no file yet the velarix folder is missing too, so the write has to create it.
    auto file = dir.path() / "velarix" / "settings.json";
    if (c.file) file = dir.path() / "settings.json";
    EXPECT_EQ(velarix::write_server_settings(file, "http://srv:3000", c.instance), "");
    EXPECT_EQ(velarix::test::read_file(file), c.expected);
    // For the legacy case this shows that the write migrates first and then adds the server; in
    // the others the file was never there.
    EXPECT_FALSE(dir.exists("config.json"));
    EXPECT_FALSE(std::filesystem::exists(velarix::os::temporary_path_for(file)));
  }
}

TEST(Settings, AFileThatCannotBeReadIsNeverReplacedByTheServerWrite) {
  TempDir dir;
  // The text is cut short on purpose. Treating it as empty settings would write a file with the
  // server alone and lose the devices.
  dir.write("settings.json", R"({"devices": [)");
  std::string problem = velarix::write_server_settings(dir.path() / "settings.json", "http://srv", "a");
  // The reason found while reading is quoted inside the refusal, so the user sees both what was
  // not done and why.
  EXPECT_EQ(problem.rfind("No se escribe " + (dir.path() / "settings.json").string() + " para no perder lo que tiene (Error en ", 0), 0u)
      << problem;
  EXPECT_EQ(dir.read("settings.json"), R"({"devices": [)");
}

TEST(Settings, TheTemporaryFileIsNeverWrittenThroughALink) {
  // The temporary name is known to whoever can write in the folder: a link put there must not
  // turn the write into one of another file.
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    TempDir dir;
    dir.write("otro.txt", "no tocar");
    const auto tmp = velarix::os::temporary_path_for(dir.path() / "settings.json");
    // Opened through the link, otro.txt would be overwritten in one case and nuevo.txt created in
    // the other.
    std::filesystem::create_symlink(dir.path() / (dangling ? "nuevo.txt" : "otro.txt"), tmp);
    // The write still succeeds: a link in the way is replaced, not taken as an error.
    EXPECT_EQ(velarix::write_server_settings(dir.path() / "settings.json", "http://srv", std::nullopt), "");
    EXPECT_EQ(dir.read("otro.txt"), "no tocar");
    EXPECT_FALSE(dir.exists("nuevo.txt"));
    EXPECT_EQ(dir.read("settings.json"), "{\n  \"serverUrl\": \"http://srv\"\n}");
    // symlink_status looks at the link itself. A plain exists follows it and would report a
    // dangling link as absent even if it were still there.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
  }
}
