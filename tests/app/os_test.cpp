// The operating system's part (os/) as the connector uses it, in a folder whose name is not
// ASCII: the user's files, the one-copy lock and the termination requests. Runs on both systems.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log_file.hpp"
#include "os/files.hpp"
#include "os/instance_lock.hpp"
#include "os/process.hpp"
#include "support/test_support.hpp"
#include "util/path_text.hpp"

#ifdef _WIN32
#include <windows.h>

#include "os/windows/folders.hpp"
#else
#include <unistd.h>
#endif

using namespace velarix;
using velarix::test::TempDir;
namespace fs = std::filesystem;

namespace {

std::string own_pid() {
#ifdef _WIN32
  return std::to_string(GetCurrentProcessId());
#else
  return std::to_string(getpid());
#endif
}

// "<temp>\José Núñez\Escritorio\conector", made.
fs::path accented_folder(const TempDir& dir) {
  fs::path folder = dir.path() / path_from_text("José Núñez") / "Escritorio" / "conector";
  fs::create_directories(folder);
  return folder;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(OsFiles, ReadAndReplaceInAFolderWithAccents) {
  TempDir dir;
  fs::path file = accented_folder(dir) / path_from_text("configuración.json");
  ASSERT_TRUE(os::replace_file(file, "{\"a\": \"ñ\"}\n"));
  EXPECT_EQ(os::read_regular_file(file, 1024), "{\"a\": \"ñ\"}\n");
  ASSERT_TRUE(os::replace_file(file, "{}"));
  EXPECT_EQ(os::read_regular_file(file, 1024), "{}");
  // Nothing left beside it, and one byte more than asked says it is too large.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(os::read_regular_file(file, 1), "{}");
}

TEST(OsFiles, WhatCannotBeReadOrWrittenSaysWhy) {
  TempDir dir;
  fs::path folder = accented_folder(dir);
  EXPECT_EQ(velarix::test::error_of([&] { os::read_regular_file(folder, 1024); }), "no se pudo leer (no es un archivo normal)");
  EXPECT_EQ(velarix::test::error_of([&] { os::read_regular_file(folder / "falta.json", 1024); }),
            "no se pudo leer (No such file or directory)");
  errno = 0;
  EXPECT_FALSE(os::replace_file(folder / "no" / "settings.json", "{}"));
  EXPECT_EQ(errno, ENOENT);
  // A folder at the name: the file is not written, and no temporary file stays.
  fs::create_directory(folder / "settings.json");
  EXPECT_FALSE(os::replace_file(folder / "settings.json", "{}"));
  EXPECT_TRUE(fs::is_directory(folder / "settings.json"));
  EXPECT_FALSE(fs::exists(os::temporary_path_for(folder / "settings.json")));
}

TEST(OsFiles, ReplacesFromSeveralThreadsAtOnceEachLandWhole) {
  TempDir dir;
  fs::path file = accented_folder(dir) / "settings.json";
  constexpr int THREADS = 4, ROUNDS = 50;
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t)
    writers.emplace_back([&, t] {
      std::string text = "{\"writer\": " + std::to_string(t) + ", \"pad\": \"" + std::string(4096, 'a' + t) + "\"}";
      for (int r = 0; r < ROUNDS; ++r)
        if (!os::replace_file(file, text)) failed.fetch_add(1);
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  std::string last = os::read_regular_file(file, 1 << 20);
  bool whole = false;
  for (int t = 0; t < THREADS; ++t)
    whole = whole || last == "{\"writer\": " + std::to_string(t) + ", \"pad\": \"" + std::string(4096, 'a' + t) + "\"}";
  EXPECT_TRUE(whole) << last.substr(0, 40);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(OsLock, HeldThenInUseWithTheHoldersPidInAFolderWithAccents) {
  TempDir dir;
  fs::path settings = accented_folder(dir) / "settings.json";
  write_all(settings, "{}");
  {
    os::SettingsLock first = os::lock_settings(settings);
    ASSERT_EQ(first.state(), os::SettingsLock::State::held) << first.line();
    EXPECT_EQ(read_all(fs::path(settings) += ".lock"), own_pid() + "\n");
    // Another open of the lock file is another holder, as another process would be.
    os::SettingsLock second = os::lock_settings(settings);
    EXPECT_EQ(second.state(), os::SettingsLock::State::in_use);
    EXPECT_EQ(second.holder(), own_pid());
    EXPECT_EQ(second.line(), "Otra copia del conector ya usa " + path_text(settings) + " (pid " + own_pid() +
                                 "); esta copia termina");
  }
  EXPECT_EQ(os::lock_settings(settings).state(), os::SettingsLock::State::held);  // released with its holder
}

TEST(OsLock, AFolderOrAHardLinkIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& folder);
    const char* reason;
  } cases[] = {
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "settings.json.lock"); }, "no es un archivo normal"},
      {"a hard link to the settings",
       [](const fs::path& f) { fs::create_hard_link(f / "settings.json", f / "settings.json.lock"); },
       "es un enlace duro a otro archivo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path folder = accented_folder(dir);
    write_all(folder / "settings.json", R"({"serverUrl": "http://srv"})");
    c.make(folder);
    os::SettingsLock lock = os::lock_settings(folder / "settings.json");
    EXPECT_EQ(lock.state(), os::SettingsLock::State::refused);
    EXPECT_EQ(lock.line(), "No se usa " + path_text(folder / "settings.json.lock") + " (" + c.reason +
                               "): esta copia termina; borre ese archivo para iniciar el conector");
    EXPECT_EQ(read_all(folder / "settings.json"), R"({"serverUrl": "http://srv"})");
  }
}

TEST(OsLock, APidThisCopyDidNotWriteIsNeverShownAsTheHolder) {
  // A file that is someone's notes is locked but never written; a file left read-only by an
  // earlier copy is locked through a read-only open. Either way its content is not this
  // holder's pid: Windows has no other word on the holder, POSIX asks the kernel.
  struct Case {
    const char* what;
    const char* content;
    bool read_only;
  } cases[] = {{"notes", "4127 apuntes de la sala\n", false}, {"read-only, an earlier copy's pid", "1\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path settings = accented_folder(dir) / "settings.json";
    fs::path lock_file = fs::path(settings) += ".lock";
    write_all(settings, "{}");
    write_all(lock_file, c.content);
    if (c.read_only) {
      fs::permissions(lock_file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
      if (std::ofstream(lock_file, std::ios::app).is_open()) {
        fs::permissions(lock_file, fs::perms::owner_write, fs::perm_options::add);
        std::cout << "[ SKIPPED  ] " << c.what << ": this user writes a read-only file (root, also under Wine)\n";
        continue;
      }
    }
    {
      os::SettingsLock first = os::lock_settings(settings);
      EXPECT_EQ(first.state(), os::SettingsLock::State::held) << first.line();
      os::SettingsLock second = os::lock_settings(settings);
      EXPECT_EQ(second.state(), os::SettingsLock::State::in_use);
      EXPECT_EQ(read_all(lock_file), c.content);
#ifdef _WIN32
      EXPECT_EQ(second.holder(), "desconocido");
#else
      EXPECT_EQ(second.holder(), own_pid());
#endif
    }
    fs::permissions(lock_file, fs::perms::owner_write, fs::perm_options::add);
  }
}

// The log file is shared by every copy of the user's: one copy turning it over while another
// holds it open moves it aside whole, and the other's next line goes to the new file.
TEST(OsLogFile, TwoCopiesWritingOneLogLoseNoLineWhenOneTurnsItOver) {
  TempDir dir;
  fs::path log = accented_folder(dir) / "connector.log";
  fs::path older = log;
  older += ".1";
  // About 90 lines of 30 bytes: turned over once. The first copy alone writes more than the
  // bound, the second copy's lines come between, and the second holds the file open throughout.
  const std::uintmax_t bound = 2000;
  std::vector<std::string> reports;
  auto report = [&](const std::string& line) { reports.push_back(line); };
  RotatingFile a(log, bound, report, 0.0), b(log, bound, report, 0.0);
  std::string error;
  ASSERT_TRUE(a.open(error)) << error;
  ASSERT_TRUE(b.open(error)) << error;
  std::atomic<bool> stop{false};
  int b_lines = 0;
  for (int i = 0; i < 70; ++i) {
    EXPECT_TRUE(a.put("copia a " + std::to_string(i), std::chrono::system_clock::now(), stop)) << i;
    if (i % 3 == 0) {
      EXPECT_TRUE(b.put("copia b " + std::to_string(b_lines), std::chrono::system_clock::now(), stop)) << b_lines;
      ++b_lines;
    }
  }
  EXPECT_TRUE(reports.empty()) << reports.front();
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(older), bound);
  EXPECT_LE(fs::file_size(log), bound);
  // Each copy's lines, older file first, are all there and in order.
  std::map<char, std::vector<int>> seen;
  for (const fs::path& file : {older, log}) {
    std::istringstream lines(read_all(file));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(" copia ");
      ASSERT_NE(at, std::string::npos) << line;
      seen[line[at + 7]].push_back(std::stoi(line.substr(at + 9)));
    }
  }
  auto numbers = [](int n) {
    std::vector<int> all(n);
    for (int i = 0; i < n; ++i) all[i] = i;
    return all;
  };
  EXPECT_EQ(seen['a'], numbers(70));
  EXPECT_EQ(seen['b'], numbers(b_lines));
}

// What stands at the log's names and is not a plain file of its own is refused before it is
// opened: the connector runs on with standard error alone.
TEST(OsLogFile, AFolderOrAHardLinkAtTheLogsNamesIsRefusedAndLeftAsItWas) {
  struct Case {
    const char* what;
    const char* name;
    void (*make)(const fs::path& at, const fs::path& settings);
    const char* reason;
  } cases[] = {
      {"a folder", "connector.log", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       "no es un archivo normal"},
      {"a hard link to the settings", "connector.log",
       [](const fs::path& at, const fs::path& settings) { fs::create_hard_link(settings, at); },
       "es un enlace duro a otro archivo"},
      {"a hard link to the settings as the older file", "connector.log.1",
       [](const fs::path& at, const fs::path& settings) { fs::create_hard_link(settings, at); },
       "es un enlace duro a otro archivo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path folder = accented_folder(dir);
    fs::path settings = folder / "settings.json";
    write_all(settings, "{}");
    fs::create_directory(folder / "estado");
    c.make(folder / "estado" / c.name, settings);
    LogFileOpening opened = open_rotating_log(folder / "estado" / "connector.log", LOG_FILE_MAX_BYTES, nullptr);
    EXPECT_EQ(opened.output, nullptr);
    EXPECT_EQ(opened.line, "No se usa el registro " + path_text(folder / "estado" / c.name) + " (" + c.reason +
                               "): el registro va solo a la salida de error");
    EXPECT_EQ(read_all(settings), "{}");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "estado"), fs::directory_iterator()), 1);
  }
}

// In a process of its own (the death-test child), with the requests held before any thread.
TEST(OsTermination, ARequestFromInsideTakesTheWatchersPath) {
  struct Case {
    const char* what;
    int requests;
    double deadline_sec;
    int status;  // 3: on_request alone, 4: overdue by a second request, 5: overdue by the deadline
  } cases[] = {{"one request, the close ends the process", 1, 30.0, 3},
               {"a second request", 2, 30.0, 4},
               {"the deadline passes", 1, 0.2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          os::hold_termination_requests();
          bool ends_on_request = c.status == 3;
          os::TerminationWatcher watcher(
              c.deadline_sec, [ends_on_request] { if (ends_on_request) std::_Exit(3); },
              [](bool second) { std::_Exit(second ? 4 : 5); });
          for (int i = 0; i < c.requests; ++i) {
            os::request_termination();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          std::this_thread::sleep_for(std::chrono::seconds(10));
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(c.status), "");
  }
}

#ifdef _WIN32
TEST(OsWindowsFolders, InstalledUnderProgramFilesOrTheUsersProgramsWhateverTheCase) {
  const fs::path local = path_from_text("C:\\Users\\José Núñez\\AppData\\Local");
  const fs::path program_files = "C:\\Program Files";
  struct Case {
    const char* exe_dir;
    bool installed;
  } cases[] = {
      {"C:\\Program Files\\Velarix", true},
      {"c:\\PROGRAM FILES\\velarix\\", true},
      {"C:/Program Files/Velarix", true},
      {"C:\\Users\\José Núñez\\AppData\\Local\\Programs\\Velarix", true},
      {"C:\\USERS\\JOSÉ NÚÑEZ\\appdata\\local\\programs\\Velarix", true},
      {"C:\\Program Files (x86)\\Velarix", false},
      {"C:\\Users\\José Núñez\\AppData\\Local\\Velarix", false},
      {"C:\\Users\\José Núñez\\Escritorio\\conector", false},
      {"D:\\Program Files\\Velarix", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe_dir);
    EXPECT_EQ(os::windows::is_installed_copy(path_from_text(c.exe_dir), local, program_files), c.installed);
  }
  // Unset or relative variables name no folder.
  EXPECT_FALSE(os::windows::is_installed_copy("C:\\Program Files\\Velarix", {}, {}));
  EXPECT_FALSE(os::windows::is_installed_copy("Programs\\Velarix", "", "Programs"));
}

TEST(OsWindowsFolders, SettingsAndLogFoldersComeFromAbsoluteVariablesOnly) {
  const fs::path local = path_from_text("C:\\Users\\José Núñez\\AppData\\Local");
  EXPECT_EQ(path_text(os::windows::log_file_path(local)), "C:\\Users\\José Núñez\\AppData\\Local\\Velarix\\connector.log");
  EXPECT_EQ(os::windows::log_file_path("AppData\\Local"), fs::path());
  EXPECT_EQ(os::windows::log_file_path({}), fs::path());
  EXPECT_EQ(os::windows::user_config_dir(path_from_text("C:\\Users\\José Núñez\\AppData\\Roaming")),
            path_from_text("C:\\Users\\José Núñez\\AppData\\Roaming"));
  EXPECT_EQ(os::windows::user_config_dir("Roaming"), fs::path());
}
#endif
