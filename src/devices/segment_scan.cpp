#include "devices/segment_scan.hpp"

#include <cctype>
#include <stdexcept>

#include "devices/ddp.hpp"
#include "util/json_reader.hpp"

namespace velarix::devices {

namespace {

// The scanner gives up and the tree reader decides. Thrown only for unusual replies.
struct Unusual {};

// Well inside the reader's limits (128 levels, 10,000 members), so near them the reader
// decides with its own texts.
constexpr int SCAN_MAX_DEPTH = 100;
constexpr std::size_t SCAN_MAX_MEMBERS = 9000;
// A number with more digits before its point than this, or an exponent of three digits or
// more, might not fit a double, which the reader refuses: such text goes to the reader.
constexpr int SCAN_MAX_INT_DIGITS = 290;

using Kind = SegmentScanner::Kind;
using Element = SegmentScanner::Element;

class Scan {
 public:
  Scan(std::string_view text, SegmentScanner& scratch) : p_(text.data()), end_(text.data() + text.size()), s_(scratch) {}

  void run() {
    s_.elements.clear();
    skip_ws();
    if (p_ < end_ && *p_ == '{') top_object();
    else value(1);
    skip_ws();
    if (p_ != end_) throw Unusual{};
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  char peek() {
    if (p_ >= end_) throw Unusual{};
    return *p_;
  }
  void expect(char c) {
    if (peek() != c) throw Unusual{};
    ++p_;
  }
  void literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) throw Unusual{};
    p_ += word.size();
  }

  // A string; returns its raw text between the quotes, and whether it held an escape.
  std::string_view string(bool& escaped) {
    expect('"');
    const char* begin = p_;
    escaped = false;
    for (;;) {
      if (p_ >= end_) throw Unusual{};
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) throw Unusual{};
      if (c == '\\') {
        escaped = true;
        if (++p_ >= end_) throw Unusual{};
        switch (*p_) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++p_; break;
          case 'u':
            // Any four hex digits: a lone surrogate reads as U+FFFD in the reader, a pair as its
            // character.
            ++p_;
            for (int k = 0; k < 4; ++k, ++p_)
              if (p_ >= end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) throw Unusual{};
            break;
          default: throw Unusual{};
        }
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      utf8();
    }
    std::string_view raw(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    return raw;
  }

  // One multi-byte UTF-8 character, as strictly as the reader takes it: no overlong forms, no
  // surrogates, nothing past U+10FFFF.
  void utf8() {
    auto byte = [&](std::size_t k) -> unsigned {
      if (p_ + k >= end_) throw Unusual{};
      return static_cast<unsigned char>(p_[k]);
    };
    auto in = [](unsigned c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    unsigned c = byte(0);
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (in(c, 0xC2, 0xDF)) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) n = 2;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (in(c, 0xF1, 0xF3)) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else throw Unusual{};
    if (!in(byte(1), lo, hi)) throw Unusual{};
    for (std::size_t k = 2; k <= n; ++k)
      if (!in(byte(k), 0x80, 0xBF)) throw Unusual{};
    p_ += n + 1;
  }

  // A number; `integer` is set when it is a plain integer that fits 64 bits.
  void number(Kind& kind, std::int64_t& integer) {
    const char* begin = p_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++p_;
    }
    int digits = 0;
    if (peek() == '0') {
      ++p_;
      digits = 1;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++digits;
    } else {
      throw Unusual{};
    }
    if (digits > SCAN_MAX_INT_DIGITS) throw Unusual{};
    bool plain = true;
    if (p_ < end_ && *p_ == '.') {
      plain = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') throw Unusual{};
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      plain = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      int exponent_digits = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_, ++exponent_digits;
      if (exponent_digits == 0 || exponent_digits > 2) throw Unusual{};
    }
    kind = Kind::other;
    if (!plain || digits > 19) return;
    // Accumulated negatively, so that INT64_MIN fits.
    std::int64_t v = 0;
    for (const char* q = begin + (negative ? 1 : 0); q < p_; ++q) {
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, *q - '0', &v)) return;
    }
    if (!negative) {
      // -0 reads as 0 too; INT64_MIN has no positive twin (the reader keeps it unsigned).
      if (v == INT64_MIN) return;
      v = -v;
    }
    kind = Kind::integer;
    integer = v;
  }

  // Any value; `kind`/`integer` tell what it was when asked for.
  void value(int depth, Kind* kind = nullptr, std::int64_t* integer = nullptr) {
    Kind k = Kind::other;
    std::int64_t i = 0;
    switch (peek()) {
      case '{': object(depth + 1); break;
      case '[': array(depth + 1); break;
      case '"': {
        bool escaped;
        string(escaped);
        break;
      }
      case 't': literal("true"); break;
      case 'f': literal("false"); break;
      case 'n':
        literal("null");
        k = Kind::null;
        break;
      default: number(k, i);
    }
    if (kind) *kind = k;
    if (integer) *integer = i;
  }

  // An object's members, each handed to `member(key)` once its ':' is read. With
  // `plain_keys`, a key with an escape is left to the reader.
  template <class Member>
  void members(bool plain_keys, Member&& member) {
    expect('{');
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return;
    }
    for (std::size_t n = 1;; ++n) {
      if (n > SCAN_MAX_MEMBERS) throw Unusual{};
      bool escaped;
      skip_ws();
      std::string_view key = string(escaped);
      if (plain_keys && escaped) throw Unusual{};
      skip_ws();
      expect(':');
      skip_ws();
      member(key);
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }

  // An array's items, each handed to `item()` at its first character.
  template <class Item>
  void items(Item&& item) {
    expect('[');
    skip_ws();
    if (peek() == ']') {
      ++p_;
      return;
    }
    for (;;) {
      skip_ws();
      item();
      skip_ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect(']');
      return;
    }
  }

  void object(int depth) {
    if (depth > SCAN_MAX_DEPTH) throw Unusual{};
    members(false, [&](std::string_view) { value(depth); });
  }

  void array(int depth) {
    if (depth > SCAN_MAX_DEPTH) throw Unusual{};
    items([&] { value(depth); });
  }

  // The state itself: only its "seg" matters; a later "seg" replaces an earlier one, as in the
  // reader.
  void top_object() {
    members(true, [&](std::string_view key) {
      if (key != "seg") return value(1);
      s_.elements.clear();
      has_list_ = peek() == '[';
      if (has_list_) segment_list();
      else value(1);
    });
  }

  void segment_list() {
    items([&] {
      Element& e = s_.elements.emplace_back();
      if (peek() == '{') {
        e.object = true;
        segment(e);
      } else {
        value(2);
      }
    });
  }

  void segment(Element& e) {
    members(true, [&](std::string_view key) {
      if (key == "id") value(3, &e.id, &e.id_value);
      else if (key == "start") value(3, &e.start, &e.start_value);
      else if (key == "stop") value(3, &e.stop, &e.stop_value);
      else value(3);
    });
  }

 public:
  bool has_list_ = false;

 private:
  const char* p_;
  const char* end_;
  SegmentScanner& s_;
};

// A bound as segment_bounds reads it: absent or null is 0; anything but an integer is left to
// the reader.
std::int64_t bound(Kind kind, std::int64_t value) {
  if (kind == Kind::absent || kind == Kind::null) return 0;
  if (kind == Kind::integer) return value;
  throw Unusual{};
}

void answer(const SegmentScanner& s, bool has_list, std::int64_t wanted, SegmentLookup& out) {
  out.bounds.reset();
  out.error.clear();
  if (!has_list) return;
  for (std::size_t i = 0; i < s.elements.size(); ++i) {
    const Element& e = s.elements[i];
    if (!e.object) {
      out.error = "segmento inválido";
      return;
    }
    std::int64_t id;
    if (e.id == Kind::absent) id = static_cast<std::int64_t>(i);
    else if (e.id == Kind::integer) id = e.id_value;
    else throw Unusual{};
    if (id != wanted) continue;
    SegmentBounds b;
    b.start = bound(e.start, e.start_value);
    b.stop = bound(e.stop, e.stop_value);
    std::int64_t length;
    if (__builtin_sub_overflow(b.stop, b.start, &length)) {
      out.error = "segmento fuera de rango";
      return;
    }
    b.length = length > 0 ? length : 0;
    if (b.length > DDP_MAX_LEDS) {
      out.error = too_many_leds(b.length);
      return;
    }
    out.bounds = b;
    return;
  }
}

}  // namespace

void tree_segment_bounds(std::string_view reply, std::span<const std::int64_t> ids, std::vector<SegmentLookup>& out) {
  out = lookup_segments(read_json(reply), ids);
}

bool scan_segment_bounds(std::string_view reply, std::span<const std::int64_t> ids, SegmentScanner& scratch,
                         std::vector<SegmentLookup>& out) {
  try {
    Scan scan(reply, scratch);
    scan.run();
    out.resize(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) answer(scratch, scan.has_list_, ids[i], out[i]);
    return true;
  } catch (const Unusual&) {
    tree_segment_bounds(reply, ids, out);
    return false;
  }
}

}  // namespace velarix::devices
