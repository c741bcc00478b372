#pragma once
// A file the lab writes for the user: written whole beside its name and then renamed over it,
// so that a failed write leaves whatever the name held before, and the lab only ever removes
// what it made itself.
#include <cstdio>
#include <functional>
#include <string>

namespace velarix::tools {

// Calls `write` with a new temporary file in the target's folder, then renames it to `path`.
// `write` returns false (or throws) when it could not write; `reason` then says why, when it
// knows. A name that is a symbolic link is replaced by the new file, as editors do; a name that
// is (or links to) a device, a pipe, a folder or anything else but a plain file is refused,
// since renaming over it would take it away from whoever uses it. Ctrl+C, SIGTERM or SIGHUP
// during the write removes the temporary file and then ends the lab by that signal, as it
// would have ended anyway. Throws std::runtime_error "cannot write <path>: <reason>".
void write_file_replacing(const std::string& path, const std::function<bool(std::FILE*, std::string& reason)>& write);

}  // namespace velarix::tools
