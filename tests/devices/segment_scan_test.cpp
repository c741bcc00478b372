// The segment-bounds scanner against the tree reader it stands in for: on every reply, the same
// bounds, the same absences and the same failure texts, whether it reads the reply itself or
// hands it on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/segment_scan.hpp"
#include "util/json_reader.hpp"

using namespace velarix;
using namespace velarix::devices;

namespace {

std::string outcome(std::string_view reply, const std::vector<std::int64_t>& ids, bool scanner, bool* read = nullptr) {
  std::vector<SegmentLookup> out;
  SegmentScanner scratch;
  try {
    if (scanner) {
      bool itself = scan_segment_bounds(reply, ids, scratch, out);
      if (read) *read = itself;
    } else {
      tree_segment_bounds(reply, ids, out);
    }
  } catch (const std::exception& e) {
    return std::string("throws: ") + e.what();
  }
  std::string text;
  for (const auto& s : out) {
    if (!s.error.empty()) text += "error(" + s.error + ") ";
    else if (!s.bounds) text += "none ";
    else
      text += std::to_string(s.bounds->start) + "-" + std::to_string(s.bounds->stop) + "/" +
              std::to_string(s.bounds->length) + " ";
  }
  return text;
}

}  // namespace

TEST(SegmentScan, GivesWhatTheTreeGivesOnEveryKindOfReply) {
  const std::vector<std::int64_t> ids = {0, 1, 2, 7, -1};
  struct Case {
    std::string reply;
    std::string expected;  // the tree's answer, written out where it shows the rule
  } cases[] = {
      {R"({"on":true,"seg":[{"id":0,"start":0,"stop":30},{"id":1,"start":30,"stop":60,"n":"x","col":[[1,2,3]],"x":-1.5e-3}]})",
       "0-30/30 30-60/30 none none none "},
      // Ids by position when absent; null and absent bounds count as 0; stop before start is empty.
      {R"({"seg":[{"start":5,"stop":2},{"stop":null},{"id":7,"start":null,"stop":4}]})", "5-2/0 0-0/0 none 0-4/4 none "},
      // A later key replaces an earlier one, the whole list included.
      {R"({"seg":[{"id":0,"stop":1}],"seg":[{"id":1,"stop":3,"stop":9,"id":0}]})", "0-9/9 none none none none "},
      {R"({"seg":[{"id":0,"stop":1}],"seg":{}})", "none none none none none "},
      // Not an object at all, no list, an empty list.
      {R"([{"id":0,"stop":3}])", "none none none none none "},
      {R"({"seg":"x"})", "none none none none none "},
      {R"({"seg":[]})", "none none none none none "},
      {R"("text")", "none none none none none "},
      // A segment that is no object fails every id not found before it.
      {R"({"seg":[{"id":1,"stop":2},5,{"id":0}]})", ""},
      // Ids and bounds the reader converts, or refuses with its own text.
      {R"({"seg":[{"id":"2","start":1.9,"stop":"8"},{"id":1.5,"stop":true}]})", ""},
      {R"({"seg":[{"id":null}]})", ""},
      {R"({"seg":[{"id":0,"stop":[1]}]})", ""},
      {R"({"seg":[{"id":9223372036854775808}]})", ""},
      {R"({"seg":[{"id":-9223372036854775808,"stop":1},{"id":0,"start":-9223372036854775808,"stop":9223372036854775807}]})", ""},
      {R"({"seg":[{"id":0,"stop":21836}]})", ""},
      {R"({"seg":[{"id":0,"stop":21835}]})", ""},
      {R"({"seg":[{"id":-0,"stop":1e2}]})", ""},
      // Escapes: in a key the reader decides; in values they are only text.
      {R"({"seg":[{"i\u0064":1,"stop":4}],"n":"\ud800\"\\\/\b"})", ""},
      {R"({"s\u0065g":[{"id":0,"stop":4}]})", ""},
      {"{\"seg\":[{\"id\":0,\"stop\":4,\"n\":\"Sal\xc3\xb3n \xf0\x9f\x92\xa1\"}]}", ""},
      // Replies the reader refuses: the same text, column included.
      {"{\"seg\":[{\"id\":0,\"n\":\"\xc3\"}]}", ""},
      {"{\"seg\":[{\"id\":0,\"n\":\"\xed\xa0\x80\"}]}", ""},
      {"{\"seg\":[{\"id\":0,\"n\":\"a\tb\"}]}", ""},
      {R"({"seg":[{"id":0,"stop":01}]})", ""},
      {R"({"seg":[{"id":0,"stop":1.}]})", ""},
      {R"({"seg":[{"id":0,"x":1e400}]})", ""},
      {R"({"seg":[{"id":0,"x":1e-400,"y":-1E+05}]})", ""},
      {R"({"seg":[{"id":0,"stop":4}]} x)", ""},
      {R"({"seg":[{"id":0,"stop":4},]})", ""},
      {R"({"seg":[{"id":0,"stop":4}])", ""},
      {"\xef\xbb\xbf{\"seg\":[{\"id\":0,\"stop\":4}]}", ""},
      {" \r\n\t{ \"seg\" : [ { \"id\" : 0 , \"stop\" : 4 } ] } ", ""},
      {"", ""},
      {R"({"seg":[{"id":0,"x":tru}]})", ""},
      {std::string(130, '[') + std::string(130, ']'), ""},
      {std::string(99, '[') + std::string(99, ']'), ""},
  };
  for (const auto& c : cases) {
    std::string tree = outcome(c.reply, ids, false);
    if (!c.expected.empty()) {
      EXPECT_EQ(tree, c.expected) << c.reply;
    }
    EXPECT_EQ(outcome(c.reply, ids, true), tree) << c.reply;
  }
  // The forms controllers send are read by the scanner, not handed on.
  for (const auto& c : {cases[0], cases[1], cases[2], cases[8], cases[19]}) {
    bool read = false;
    outcome(c.reply, ids, true, &read);
    EXPECT_TRUE(read) << c.reply;
  }
  // An object with more members than the reader takes.
  std::string wide = "{\"seg\":[{\"id\":0,\"stop\":4";
  for (int i = 0; i < 10001; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
  wide += "}]}";
  EXPECT_EQ(outcome(wide, ids, true), "throws: JSON con demasiados campos");
}

TEST(SegmentScan, AScratchReusedAcrossRepliesForgetsTheLastOne) {
  SegmentScanner scratch;
  std::vector<SegmentLookup> out;
  const std::vector<std::int64_t> ids = {0, 1};
  scan_segment_bounds(R"({"seg":[{"stop":3},{"stop":9}]})", ids, scratch, out);
  ASSERT_TRUE(out[1].bounds);
  EXPECT_EQ(out[1].bounds->stop, 9);
  scan_segment_bounds(R"({"seg":[5]})", ids, scratch, out);
  EXPECT_EQ(out[0].error, "segmento inválido");
  EXPECT_FALSE(out[1].bounds);
  scan_segment_bounds(R"({"seg":[{"stop":2}]})", ids, scratch, out);
  ASSERT_TRUE(out[0].bounds);
  EXPECT_EQ(out[0].error, "");
  EXPECT_FALSE(out[1].bounds);
}
