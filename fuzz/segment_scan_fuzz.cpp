// The segment-bounds scanner against the tree reader, on any bytes: both must give the same
// bounds, absences and failure texts for the same ids, or throw the same text.
#include <cstdint>
#include <string>
#include <vector>

#include "devices/segment_scan.hpp"
#include "fuzz_values.hpp"

using namespace velarix;
using namespace velarix::devices;

namespace {

std::string outcome(std::string_view reply, const std::vector<std::int64_t>& ids, bool scanner) {
  std::vector<SegmentLookup> out;
  SegmentScanner scratch;
  try {
    if (scanner) scan_segment_bounds(reply, ids, scratch, out);
    else tree_segment_bounds(reply, ids, out);
  } catch (const std::exception& e) {
    return std::string("throws: ") + e.what();
  }
  std::string text;
  for (const auto& s : out) {
    text += s.error + "|";
    if (s.bounds) text += std::to_string(s.bounds->start) + "," + std::to_string(s.bounds->stop) + "," +
                          std::to_string(s.bounds->length);
    text += ";";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  std::vector<std::int64_t> ids;
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) ids.push_back(in.ConsumeIntegralInRange<int>(-2, 6));
  std::string reply = in.ConsumeRemainingBytesAsString();
  if (outcome(reply, ids, true) != outcome(reply, ids, false)) fuzz::fail("segment scan: the scanner and the tree differ");
  return 0;
}
