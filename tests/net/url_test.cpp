#include <gtest/gtest.h>

#include <string>

#include "net/url.hpp"

using velarix::net::display_url;

// What a URL may show of itself in the log, the window and the messages: a URL is often
// pasted with its credentials or a token in it, and the log file is readable by others.
TEST(DisplayUrl, MasksThePasswordAndEveryQueryAndFragmentValue) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      // nothing to hide
      {"http://srv:3000", "http://srv:3000"},
      {"https://srv.example/panel/", "https://srv.example/panel/"},
      {"http://ana@srv", "http://ana@srv"},
      {"http://[::1]:3000/x", "http://[::1]:3000/x"},
      // the password
      {"https://ana:s3cr3t@srv:3000", "https://ana:***@srv:3000"},
      {"http://ana:p@ss:w@rd@srv/", "http://ana:***@srv/"},
      {"http://ana:@srv", "http://ana:***@srv"},
      {"http://u:pw@[::1]:3000/", "http://u:***@[::1]:3000/"},
      {"ana:pw@srv", "ana:***@srv"},
      // the query's values, each with its name kept
      {"http://u:S3cret@h/panel?token=T0KEN123", "http://u:***@h/panel?token=***"},
      {"http://h/panel?sala=3&token=abc", "http://h/panel?sala=***&token=***"},
      {"http://h?token=abc", "http://h?token=***"},
      {"http://h/?T0KEN123", "http://h/?***"},
      {"http://h/?a=&b", "http://h/?a=&***"},
      {"http://h/?", "http://h/?"},
      {"http://h/?&&a=1&", "http://h/?&&a=***&"},
      {"http://h/?a=1=2", "http://h/?a=***"},
      {"http://h/?a=1;b=2", "http://h/?a=***"},
      // an "@" or ":" after the host is no password
      {"http://srv/login?next=a:b@c", "http://srv/login?next=***"},
      {"http://srv?next=a:b@c", "http://srv?next=***"},
      {"http://srv/a:b@c", "http://srv/a:b@c"},
      // the fragment's values too (a token handed over after "#")
      {"http://h/#access_token=xyz&x=1", "http://h/#access_token=***&x=***"},
      {"http://h/p?t=1#frag", "http://h/p?t=***#***"},
      {"http://h/p#", "http://h/p#"},
      // odd texts
      {"", ""},
      {"http://", "http://"},
      {"?", "?"},
      {"#x=1?y=2", "#x=***"},
      {"://@", "://@"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_url(c.url), c.shown) << c.url;
}

// The URL comes from the settings file or the command line: a line break in it would forge a log
// line, an escape sequence would rewrite the terminal. Escaped as every outside value is, and
// bounded as one.
TEST(DisplayUrl, EscapesControlCharactersAndIsBounded) {
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"http://h/a\nFalsa linea", "http://h/a\\nFalsa linea"},
      {"http://h/\x1b[2J\x1b]0;titulo\x07", "http://h/\\x1b[2J\\x1b]0;titulo\\x07"},
      {"http://h/\r\t\x7f", "http://h/\\r\\t\\x7f"},
      {"http://h/\xc2\x85\xe2\x80\xa8", "http://h/\\x85\\u2028"},
      {"http://u:p\nw@h/x", "http://u:***@h/x"},
      {"http://h\n:p@x/", "http://h\\n:***@x/"},
      {"http://h/?t=a\nb", "http://h/?t=***"},
      {"http://h/sal\xc3\xb3n", "http://h/sal\xc3\xb3n"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_url(c.url), c.shown) << c.url;

  std::string shown = display_url("http://h/" + std::string(5000, 'a') + "?t=T0KEN");
  EXPECT_EQ(shown, "http://h/" + std::string(247, 'a') + "... (5015 bytes)");
}
