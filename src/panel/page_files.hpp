#pragma once
// The page's files (src/panel/page/), embedded in the program when it is built: the page needs
// nothing from the disk or the network.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace velarix::panel {

struct PageFile {
  const char* name;            // "index.html", "panel.js", ...
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Defined in the source file that the build writes from src/panel/page/.
std::span<const PageFile> page_files();

std::optional<PageFile> find_page_file(std::string_view name);
// By the name's extension: "text/html; charset=utf-8", ...
std::string_view page_content_type(std::string_view name);

}  // namespace velarix::panel
