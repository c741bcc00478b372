// The page embedded in the program: small, whole, and fit for the strict policy it is served
// with (its scripts and styles only from its own files, nothing from the network).
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "panel/page_files.hpp"

namespace velarix::panel {
namespace {

std::string file(const char* name) {
  std::optional<PageFile> f = find_page_file(name);
  return f ? std::string(f->bytes()) : std::string();
}

TEST(Page, IsSmallAndWhole) {
  std::size_t total = 0;
  std::set<std::string> names;
  for (const PageFile& f : page_files()) {
    total += f.size;
    names.insert(f.name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"favicon.svg", "index.html", "panel.css", "panel.js"}));
  EXPECT_LT(total, 64u * 1024u);
  EXPECT_EQ(file("index.html").rfind("<!DOCTYPE html>", 0), 0u);
}

TEST(Page, LoadsOnlyItsOwnFilesAndNoInlineCode) {
  std::string html = file("index.html");
  // Every address the page names is one of its own files or a place on the page.
  std::regex address(R"re((src|href|action)="([^"]*)")re");
  int seen = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), address); it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[2];
    ++seen;
    if (target.rfind("#", 0) == 0) continue;
    ASSERT_EQ(target.rfind("/", 0), 0u) << target;
    EXPECT_NE(target.rfind("//", 0), 0u) << target;
    EXPECT_TRUE(find_page_file(target.substr(1))) << target;
  }
  EXPECT_GE(seen, 3);
  // The policy allows no inline script or style: a script without a source, an on... attribute
  // or a style attribute would be refused by the browser.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<script(?![^>]*\ssrc=))"))) << "inline script";
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << "event attribute";
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\sstyle\s*=)", std::regex::icase))) << "style attribute";
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  // Nothing from elsewhere in the style sheet or the script either.
  std::string css = file("panel.css");
  EXPECT_EQ(css.find("url("), std::string::npos);
  EXPECT_EQ(css.find("@import"), std::string::npos);
  std::string js = file("panel.js");
  EXPECT_FALSE(std::regex_search(js, std::regex(R"(https?:)"))) << "an address in the script";
  EXPECT_EQ(js.find("eval("), std::string::npos);
  EXPECT_EQ(js.find("innerHTML"), std::string::npos);  // texts from outside go in as text only
}

}  // namespace
}  // namespace velarix::panel
