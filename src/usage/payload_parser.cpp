// A single-pass JSON reader for the tool's payloads. It builds the same value the library's own
// reader builds (positive integers unsigned, negative ones signed, others double; the last of
// duplicate keys wins) at several times the speed, which matters for multi-megabyte payloads read
// on every refresh.
#include "usage/payload_parser.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/utf8.h"

namespace usage {
namespace {

using Json = nlohmann::json;

// Deeper documents are refused rather than risking the worker's stack.
constexpr int kMaxDepth = 1000;

// Recursive-descent reader over a borrowed range of text that need not end in a null byte. Each
// method starts at p_, moves it past what it consumed and checks against end_ before reading. A
// false return abandons the whole document, so p_ and the partly built output are not restored on
// failure.
class Reader {
 public:
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool document(Json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    // Only whitespace may follow the single top-level value; "{} x" is refused here.
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Matches the word only, not what follows it. "truex" passes here and is refused by the caller,
  // which finds 'x' where a comma, a closing bracket or the end belongs.
  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // Picks the reader from the first character alone. Only objects and arrays add to the depth, so
  // 1000 nested containers are accepted and the next one is refused.
  bool value(Json& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return literal("true", 4) ? (out = true, true) : false;
      case 'f':
        return literal("false", 5) ? (out = false, true) : false;
      case 'n':
        return literal("null", 4) ? (out = nullptr, true) : false;
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string key;
    while (true) {
      skip_ws();
      if (p_ >= end_ || *p_ != '"') return false;
      // string() appends to its argument, so the reused buffer must be emptied before each key.
      key.clear();
      if (!string(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      // For a repeated key this returns the existing entry, and value() then overwrites it:
      // {"a":1,"a":2} ends as a = 2. Parsing straight into the map's entry also avoids building a
      // value and moving it in.
      auto it = obj.try_emplace(key).first;
      if (!value(it->second, depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        // The next round insists on an opening quote, so a trailing comma as in {"a":1,} is
        // refused.
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_ws();
      // The element is added as null and filled in place. The reference stays valid during the
      // nested call because that call grows only its own containers, not this array. For "[1,]"
      // the slot is added, then value() fails on ']'.
      arr.emplace_back();
      if (!value(arr.back(), depth)) return false;
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // Encodes one code point in one to four bytes, six bits per continuation byte. For example, 0xE9
  // becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29. Surrogates must be excluded or combined by the
  // caller.
  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads exactly four hex digits, in either case, shifting in four bits for each: "00e9" gives
  // 0xE9.
  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // One well-formed UTF-8 sequence starting at p_ (non-ASCII lead byte), copied to s.
  bool utf8_sequence(std::string& s) {
    std::size_t n = runtime::utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    if (n == 0) return false;
    s.append(p_, n);
    p_ += n;
    return true;
  }

  // Expects p_ on the opening quote and leaves it just past the closing one. Runs of plain ASCII
  // are appended in one go; the loop stops only for a quote, a backslash, a control character or a
  // non-ASCII byte.
  bool string(std::string& s) {
    ++p_;  // opening quote
    while (true) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      s.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ >= end_) return false;
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control characters are not allowed inside a JSON string; a newline has to arrive as
      // \n.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!utf8_sequence(s)) return false;
        continue;
      }
      ++p_;  // backslash
      if (p_ >= end_) return false;
      switch (*p_++) {
        case '"':
          s.push_back('"');
          break;
        case '\\':
          s.push_back('\\');
          break;
        case '/':
          s.push_back('/');
          break;
        case 'b':
          s.push_back('\b');
          break;
        case 'f':
          s.push_back('\f');
          break;
        case 'n':
          s.push_back('\n');
          break;
        case 'r':
          s.push_back('\r');
          break;
        case 't':
          s.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(s, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // Walks the JSON number grammar first and converts afterwards, so forms the grammar lacks, such
  // as "+1", ".5" or "1.", never reach the conversion.
  bool number(Json& out) {
    const char* start = p_;
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_) return false;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
    // refuses the stray 1.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    // Integers too large for 64 bits are not an error; they fall through to the double below.
    // 18446744073709551615 stays unsigned, while one more becomes a double.
    if (integral) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double d;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc() && r.ptr == p_) {
      out = d;
      return true;
    }
    // Out of range: underflow reads as the C library's tiny value or zero; overflow is refused,
    // both as the library's reader does.
    d = std::strtod(std::string(start, p_).c_str(), nullptr);
    // 1e400 arrives here as infinity and is refused, while 1e-400 becomes 0 and is kept.
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// The text must stay alive only for this call, since strings are copied into the result. Empty or
// blank text gives nothing, and a failure partway through discards everything read so far.
std::optional<nlohmann::json> read_payload_json(std::string_view text) {
  Json out;
  Reader reader(text.data(), text.data() + text.size());
  if (!reader.document(out)) return std::nullopt;
  return out;
}

}  // namespace usage
