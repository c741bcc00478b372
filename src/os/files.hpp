#pragma once
// Reading and replacing the user's files safely: what stands at a name is not trusted.
#include <cstddef>
#include <filesystem>
#include <string>

namespace velarix::os {

// The file's bytes, at most `max_bytes` + 1 of them (one more says it is too large). Only a
// regular file is read: a FIFO would block the open and the reads for ever, a device such as
// /dev/zero would never end. Throws std::runtime_error "no se pudo leer (<why>)".
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Writes `text` to a temporary file beside `path` (temporary_path_for), flushed to the disk, and
// renames it over `path`, keeping the permissions `path` had. False when it could not (errno
// says why), with `path` as it was and no temporary file left. Two processes, or two threads,
// replacing the same file at once each write their own temporary file: the file is then one
// writer's whole text, and a writer told true had its rename done.
bool replace_file(const std::filesystem::path& path, const std::string& text);

// `<path>.tmp-<this process's id>`: the name replace_file writes before its rename. Whatever
// stands there (a file left by a crashed process of the same id, a link someone put there) is
// removed, never written through.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

}  // namespace velarix::os
