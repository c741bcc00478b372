#pragma once
// A small file that only this user may read (a key the local page asks for). What stands at its
// name is not trusted: a link is never followed, a file that others may read is not used, and a
// new file is only ever created, never opened over something already there.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velarix::os {

// The content of the private file at `path`, at most `max_bytes` + 1 bytes (one more says it is
// too large); nullopt when nothing stands at the name. Throws std::runtime_error with the reason
// in a few words when something does but is not this user's own plain file: a symbolic link, a
// folder or device, a file with more than one name, and on POSIX a file of another owner or one
// that its group or others may read or write.
std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates `path` holding `text`, flushed to the disk, readable and writable by this user alone
// (mode 0600; on Windows a protected access list naming only this user), and the folders above
// it when missing. The file appears whole or not at all: it is written under a name of its own
// and then given its name, which fails when anything stands there (never replaced, never
// followed). Empty on success, else the reason in a few words.
std::string create_private_file(const std::filesystem::path& path, const std::string& text);

// `count` bytes from the system's cryptographic random source. Throws std::runtime_error when
// the system cannot give them.
std::string random_bytes(std::size_t count);

}  // namespace velarix::os
