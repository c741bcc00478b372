#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

namespace velarix::os {

// Two copies on the same settings would register the same instance twice, answer every command
// twice and send every frame twice. The first copy holds an advisory lock on a file beside the
// settings, `<settings file>.lock`, holding its pid; the kernel releases the lock when the process
// ends, however it ends, so a copy that crashed never blocks the next one. The lock file stays
// when the process ends: deleting it would race with a copy that has just opened it, and two
// copies could then hold locks on two different files.
//
// The lock file's name is known to anyone who can write in the settings folder, so what is found
// there is not trusted: a link (symbolic or hard) or anything but a plain file is refused, never
// followed, and only a file that a connector created, holding nothing but a pid, is ever written.
// A file this user may not write (left by a copy run once as root) is still locked, read-only.

class SettingsLock {
 public:
  enum class State {
    held,       // this process holds the lock until it ends
    in_use,     // another process holds it: `line` says which
    refused,    // the lock file is a link or not a plain file, left untouched: `line` says which
    unchecked,  // no lock: `line` says why it could not be taken, or is empty when there are
                // no settings to share (neither the settings file nor a config.json exists)
  };

  SettingsLock() = default;
  SettingsLock(SettingsLock&& other) noexcept;
  SettingsLock& operator=(SettingsLock&& other) noexcept;
  // Releases the lock; the program never gets here, as it ends with _Exit, but tests do.
  ~SettingsLock();

  State state() const { return state_; }
  const std::string& line() const { return line_; }
  // In use: the other copy's pid, as the line gives it ("desconocido" when it could not be told).
  const std::string& holder() const { return holder_; }

 private:
  friend SettingsLock lock_settings(const std::filesystem::path& settings_file);
  State state_ = State::unchecked;
  std::string line_;
  std::string holder_;
  std::intptr_t handle_ = -1;  // the platform's descriptor or handle; -1 when none
};

// Takes the lock for `settings_file` (on `<settings_file>.lock`) without waiting. Call it before
// any thread starts, so that a second copy leaves before it could reach a server or a device;
// the descriptor is not inherited by child processes, and kept for as long as the returned
// object lives.
SettingsLock lock_settings(const std::filesystem::path& settings_file);

}  // namespace velarix::os
