/*
 * Finds an embedded page file by its exact name and picks a content type from the name's ending.
 */
#include "panel/page_files.hpp"

#include <algorithm>

namespace velarix::panel {

std::optional<PageFile> find_page_file(std::string_view name) {
  for (const PageFile& file : page_files())
    if (name == file.name) return file;
  return std::nullopt;
}

std::string_view page_content_type(std::string_view name) {
  // The length is checked first: for a shorter name the subtraction would wrap around and substr
  // would throw.
  auto ends = [&](std::string_view ext) { return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace velarix::panel
