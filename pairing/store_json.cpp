/*
 * Parses JSON text from an in-memory buffer with a Reader that moves an index (idx_) through in_,
 * and reports problems as thrown Fault values whose messages and positions follow the companion's
 * wording. Callers walk objects and arrays through MapAccess and SeqAccess, which deal with commas
 * and ends, while the Reader reads strings, numbers, null and whole values that are skipped.
 * Numbers are kept as unsigned, signed or double, picked while parsing. invalid_type parses the
 * value it meets so it can describe it in the fault. The writing side gives valid_utf8,
 * append_json_string and the float and debug text used in messages.
 */
#include "pairing/store_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace kelm_pairing::store_json {
namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit; decode_hex_escape relies on the negative value
// to flag a bad escape.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// a * 10 + b would exceed `max`.
template <typename T>
bool overflows(T a, T b, T max) {
  // With max = UINT64_MAX, max / 10 is 1844674407370955161 and max % 10 is 5, so a =
  // 1844674407370955161 overflows with b = 6 but not with b = 5.
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// Encodes cp as one to four UTF-8 bytes with no range or surrogate check, for example U+00E9
// becomes 0xC3 0xA9; callers pass only scalar values.
void push_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point of valid UTF-8 at s[i], advancing i.
uint32_t next_code_point(std::string_view s, size_t& i) {
  // Does no bounds or continuation check, so s must be valid UTF-8; debug_form receives only
  // parse_str output, which has already passed valid_utf8.
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // In valid input a lead byte below 0xE0 starts a two-byte sequence.
  if (c < 0xE0) {
    uint32_t cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return cp;
  }
  if (c < 0xF0) {
    uint32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    i += 3;
    return cp;
  }
  uint32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
  i += 4;
  return cp;
}

// Non-ASCII characters that the companion's debug form of a string writes as
// \u{...}: controls, format characters, separators other than the space,
// private use, and the common combining marks. (Its full rule also covers
// unassigned code points and every combining mark; these are the ones a store
// plausibly holds.)
bool escaped_in_debug_form(uint32_t c) {
  // Inclusive ranges, sorted and scanned one by one.
  static constexpr std::pair<uint32_t, uint32_t> kRanges[] = {
      {0x7F, 0xA0},       {0xAD, 0xAD},       {0x300, 0x36F},     {0x483, 0x489},
      {0x591, 0x5BD},     {0x5BF, 0x5BF},     {0x5C1, 0x5C2},     {0x5C4, 0x5C5},
      {0x5C7, 0x5C7},     {0x600, 0x605},     {0x610, 0x61A},     {0x61C, 0x61C},
      {0x64B, 0x65F},     {0x670, 0x670},     {0x6D6, 0x6DD},     {0x6DF, 0x6E4},
      {0x6E7, 0x6E8},     {0x6EA, 0x6ED},     {0x70F, 0x70F},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x20D0, 0x20F0},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (auto [lo, hi] : kRanges) {
    if (c >= lo && c <= hi) return true;
  }
  return false;
}

// The debug form of a string: quoted, with \" \\ \0 \t \r \n and \u{..}.
std::string debug_form(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = next_code_point(s, i);
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x20 || escaped_in_debug_form(c)) {
      // The doubled braces are literal braces in fmt, leaving {:x} as the hex field.
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      push_utf8(out, c);
    }
  }
  out += "\"";
  return out;
}

// A double in the shortest form that reads back exactly, laid out like the
// companion's float printer: "1.5", "100.0", "0.001", "1e20", "1.5e-7".
std::string float_text(double v) {
  // Zero is handled first so that its sign survives and the digit logic below never sees a zero
  // value.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the shortest scientific text that reads back exactly, for
  // example 1.5e-7 prints as 1.5e-07, and atoi turns the exponent text -07 into -7.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // A whole number of at most 16 digits: 100 gives digits 1 with k = 2, hence 100.0.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Entry i is 10^i for i from 0 to 308, parsed by strtod from decimal text so that each entry is
// the correctly rounded double; the table is built once, on first use.
const std::array<double, 309>& pow10_table() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) t[static_cast<size_t>(i)] = std::strtod(fmt::format("1e{}", i).c_str(), nullptr);
    return t;
  }();
  return table;
}

}  // namespace

// kind says which field holds the value: U64 for non-negative integers, I64 for negative integers
// that fit, F64 for everything else.
struct Reader::Number {
  enum class Kind { U64, I64, F64 } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  // Describes the number for an invalid-type fault, for example integer `-3` or floating point
  // `1.5`.
  std::string unexpected() const {
    switch (kind) {
      case Kind::U64: return fmt::format("integer `{}`", u);
      case Kind::I64: return fmt::format("integer `{}`", i);
      case Kind::F64: break;
    }
    return fmt::format("floating point `{}`", float_text(f));
  }
};

std::string Fault::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Fault missing_field(std::string_view name) { return Fault{fmt::format("missing field `{}`", name)}; }
Fault duplicate_field(std::string_view name) { return Fault{fmt::format("duplicate field `{}`", name)}; }
Fault invalid_length(size_t len, std::string_view expected) {
  return Fault{fmt::format("invalid length {}, expected {}", len, expected)};
}
// Joins the choices as `a` for one, `a` or `b` for two, and one of `a`, `b`, `c` for three or
// more.
Fault unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  std::string list;
  size_t n = expected.size();
  size_t k = 0;
  for (auto name : expected) {
    if (k > 0) list += (n == 2) ? " or " : ", ";
    list += fmt::format("`{}`", name);
    ++k;
  }
  if (n > 2) list = "one of " + list;
  return Fault{fmt::format("unknown variant `{}`, expected {}", variant, list)};
}

// Rejects truncated sequences (cont checks the bound), the overlong lead bytes 0xC0, 0xC1 and 0xF5
// and above, overlong three- and four-byte forms, surrogates, and values above U+10FFFF, for
// example E0 80 80.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  while (i < s.size()) {
    uint8_t c = b(i);
    if (c < 0x80) {
      ++i;
    } else if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(i + 1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      uint8_t c1 = b(i + 1);
      if (c == 0xE0 && c1 < 0xA0) return false;   // overlong
      if (c == 0xED && c1 >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
      uint8_t c1 = b(i + 1);
      if (c == 0xF0 && c1 < 0x90) return false;  // overlong
      if (c == 0xF4 && c1 >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// ---- positions and faults ----

Fault Reader::at(size_t index, std::string_view message) const {
  std::string_view before = in_.substr(0, index);
  size_t nl = before.rfind('\n');
  size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  size_t line = 1;
  for (size_t k = 0; k < line_start; ++k) {
    if (in_[k] == '\n') ++line;
  }
  return Fault{std::string(message), line, index - line_start};
}

Fault Reader::error(std::string_view message) const { return at(idx_, message); }

// Reports one past the current byte, clamped to the input size, as if the byte under the cursor
// had already been read.
Fault Reader::peek_error(std::string_view message) const {
  return at(std::min(in_.size(), idx_ + 1), message);
}

// Leaves a fault that already has a position untouched; otherwise stamps it with the current
// index, which is after any value invalid_type has consumed.
Fault Reader::fix_position(Fault f) const {
  if (f.line != 0) return f;
  Fault p = error(f.message);
  return p;
}

// ---- cursor ----

std::optional<uint8_t> Reader::peek() const {
  // Returns the current byte without moving the cursor, or nullopt at the end of input.
  if (idx_ < in_.size()) return static_cast<uint8_t>(in_[idx_]);
  return std::nullopt;
}

std::optional<uint8_t> Reader::next_char() {
  if (idx_ < in_.size()) return static_cast<uint8_t>(in_[idx_++]);
  return std::nullopt;
}

// Used only inside strings and escapes, so running out of input is reported with kEofString.
uint8_t Reader::next_or_eof() {
  auto c = next_char();
  if (!c) throw error(msg::kEofString);
  return *c;
}

// Consumes only space, newline, tab and carriage return, and returns the next byte without
// consuming it, or nullopt at the end of input.
std::optional<uint8_t> Reader::parse_whitespace() {
  while (auto c = peek()) {
    if (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r') return c;
    eat_char();
  }
  return std::nullopt;
}

// The caller has already consumed the first letter; because next_char advances before the
// comparison, the fault position is after the mismatched byte.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next_char();
    if (!c) throw error(msg::kEofValue);
    if (*c != static_cast<uint8_t>(expected)) throw error(msg::kExpectedIdent);
  }
}

void Reader::parse_object_colon() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(msg::kEofObject);
  if (*c != ':') throw peek_error(msg::kExpectedColon);
  eat_char();
}

// Called once the caller has taken the members it wants; a comma here is reported as a trailing
// comma and any other byte as trailing characters.
void Reader::end_map() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(msg::kEofObject);
  if (*c == '}') {
    eat_char();
    return;
  }
  throw peek_error(*c == ',' ? msg::kTrailingComma : msg::kTrailingCharacters);
}

// After a comma it looks at the next non-blank byte so that [1,] is reported as a trailing comma
// and [1,2] with leftover elements as trailing characters; after is nullopt at the end of input
// and then is not equal to ].
void Reader::end_seq() {
  auto c = parse_whitespace();
  if (!c) throw peek_error(msg::kEofList);
  if (*c == ']') {
    eat_char();
    return;
  }
  if (*c == ',') {
    eat_char();
    auto after = parse_whitespace();
    throw peek_error(after == ']' ? msg::kTrailingComma : msg::kTrailingCharacters);
  }
  throw peek_error(msg::kTrailingCharacters);
}

// Only whitespace may follow the top-level value; an empty remainder is accepted.
void Reader::end() {
  if (parse_whitespace()) throw peek_error(msg::kTrailingCharacters);
}

// ---- strings ----

void Reader::skip_to_escape() {
  // Stops at a quote, a backslash or a control byte; non-ASCII bytes are passed over here and
  // checked when the string closes.
  while (idx_ < in_.size()) {
    auto c = static_cast<uint8_t>(in_[idx_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    ++idx_;
  }
}

// The opening quote has already been consumed; runs of plain bytes are copied in chunks between
// escapes, and the decoded string is checked for valid UTF-8 once, after the closing quote.
std::string Reader::parse_str() {
  std::string out;
  size_t start = idx_;
  for (;;) {
    skip_to_escape();
    if (idx_ == in_.size()) throw error(msg::kEofString);
    auto c = static_cast<uint8_t>(in_[idx_]);
    if (c == '"') {
      out.append(in_.substr(start, idx_ - start));
      ++idx_;
      if (!valid_utf8(out)) throw error(msg::kInvalidCodePoint);
      return out;
    }
    if (c == '\\') {
      out.append(in_.substr(start, idx_ - start));
      ++idx_;
      parse_escape(out);
      start = idx_;
    } else {
      ++idx_;
      // The cursor is moved past the control byte first, so the fault points just after it.
      throw error(msg::kControlCharacter);
    }
  }
}

void Reader::parse_escape(std::string& out) {
  switch (next_or_eof()) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': parse_unicode_escape(out); break;
    default: throw error(msg::kInvalidEscape);
  }
}

uint16_t Reader::decode_hex_escape() {
  // With fewer than four bytes left, the cursor jumps to the end so that the fault is reported as
  // end of input inside the string.
  if (in_.size() - idx_ < 4) {
    idx_ = in_.size();
    throw error(msg::kEofString);
  }
  int v = 0;
  bool ok = true;
  // All four bytes are read before the check, so a bad digit is reported after the whole escape; h
  // & 0xF only masks a -1 whose result is thrown away.
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<uint8_t>(in_[idx_ + k]));
    if (h < 0) ok = false;
    v = (v << 4) | (h & 0xF);
  }
  idx_ += 4;
  if (!ok) throw error(msg::kInvalidEscape);
  return static_cast<uint16_t>(v);
}

void Reader::parse_unicode_escape(std::string& out) {
  uint16_t n = decode_hex_escape();
  // A trailing surrogate with no leading one before it is rejected.
  if (n >= 0xDC00 && n <= 0xDFFF) throw error(msg::kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    // Each expected byte is consumed before it is compared, so a mismatch is reported after the
    // wrong byte.
    auto c = peek();
    if (!c) throw error(msg::kEofString);
    eat_char();
    if (*c != static_cast<uint8_t>(expected)) throw error(msg::kUnexpectedEndOfHexEscape);
  }
  uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(msg::kLoneSurrogate);
  push_utf8(out, ((static_cast<uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
}

// Checks the same escape grammar as parse_str but builds no output and does no UTF-8 check.
void Reader::ignore_str() {
  for (;;) {
    skip_to_escape();
    if (idx_ == in_.size()) throw error(msg::kEofString);
    auto c = static_cast<uint8_t>(in_[idx_]);
    if (c == '"') {
      ++idx_;
      return;
    }
    if (c == '\\') {
      ++idx_;
      ignore_escape();
    } else {
      throw error(msg::kControlCharacter);
    }
  }
}

void Reader::ignore_escape() {
  switch (next_or_eof()) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return;
    // The four hex digits are still checked, though their value is discarded.
    case 'u': decode_hex_escape(); return;
    default: throw error(msg::kInvalidEscape);
  }
}

// ---- numbers ----

Reader::Number Reader::parse_integer(bool positive) {
  // A leading minus has already been consumed by the caller; a zero followed by another digit, as
  // in 01, is rejected, and digits are summed in uint64_t until the next digit would overflow, at
  // which point the number continues as a double.
  auto next = next_char();
  if (!next) throw error(msg::kEofValue);
  if (*next == '0') {
    if (is_digit(peek_or_null())) throw peek_error(msg::kInvalidNumber);
    return parse_number(positive, 0);
  }
  if (*next >= '1' && *next <= '9') {
    uint64_t significand = *next - '0';
    for (;;) {
      uint8_t c = peek_or_null();
      if (!is_digit(c)) return parse_number(positive, significand);
      uint64_t digit = c - '0';
      if (overflows<uint64_t>(significand, digit, UINT64_MAX)) {
        Number n{Number::Kind::F64};
        n.f = parse_long_integer(positive, significand);
        return n;
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }
  throw error(msg::kInvalidNumber);
}

// Negation is done in unsigned arithmetic: -9223372036854775808 gives INT64_MIN and stays I64,
// while -0 and -9223372036854775809 wrap to a non-negative value and become doubles.
Reader::Number Reader::parse_number(bool positive, uint64_t significand) {
  uint8_t c = peek_or_null();
  Number n{Number::Kind::F64};
  if (c == '.') {
    n.f = parse_decimal(positive, significand, 0);
  } else if (c == 'e' || c == 'E') {
    n.f = parse_exponent(positive, significand, 0);
  } else if (positive) {
    n.kind = Number::Kind::U64;
    n.u = significand;
  } else {
    auto neg = static_cast<int64_t>(uint64_t{0} - significand);
    if (neg >= 0) {
      n.f = -static_cast<double>(significand);  // -0, or below the signed range
    } else {
      n.kind = Number::Kind::I64;
      n.i = neg;
    }
  }
  return n;
}

// Extra integer digits are dropped, each adding one to the exponent; 18446744073709551616 keeps
// 1844674407370955161 and gets exponent 1.
double Reader::parse_long_integer(bool positive, uint64_t significand) {
  int32_t exponent = 0;
  for (;;) {
    uint8_t c = peek_or_null();
    if (is_digit(c)) {
      eat_char();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

// Consumes the point; each kept fraction digit lowers the exponent by one, so 1.25 gives
// significand 125 and exponent -2, and at least one digit must follow the point.
double Reader::parse_decimal(bool positive, uint64_t significand, int32_t exponent_before) {
  eat_char();
  int32_t exponent_after = 0;
  for (uint8_t c = peek_or_null(); is_digit(c); c = peek_or_null()) {
    uint64_t digit = c - '0';
    if (overflows<uint64_t>(significand, digit, UINT64_MAX)) {
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
    }
    eat_char();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  if (exponent_after == 0) {
    throw peek_error(peek() ? msg::kInvalidNumber : msg::kEofValue);
  }
  int32_t exponent = exponent_before + exponent_after;
  uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Fraction digits past the uint64_t limit are consumed and dropped without changing the exponent.
double Reader::parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent) {
  while (is_digit(peek_or_null())) eat_char();
  uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Consumes the e, an optional sign and at least one digit; 1.5e3 arrives with significand 15 and
// starting exponent -1, ends at exponent 2, and gives 1500.
double Reader::parse_exponent(bool positive, uint64_t significand, int32_t starting_exp) {
  eat_char();
  bool positive_exp = true;
  uint8_t sign = peek_or_null();
  if (sign == '+' || sign == '-') {
    eat_char();
    positive_exp = sign == '+';
  }
  auto next = next_char();
  if (!next) throw error(msg::kEofValue);
  if (!is_digit(*next)) throw error(msg::kInvalidNumber);
  int32_t exp = *next - '0';
  for (uint8_t c = peek_or_null(); is_digit(c); c = peek_or_null()) {
    eat_char();
    int32_t digit = c - '0';
    if (overflows<int32_t>(exp, digit, INT32_MAX)) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  // The sum is formed in 64 bits and clamped, so a starting exponent plus a large written one
  // cannot wrap the 32-bit value.
  int64_t final_exp = positive_exp ? int64_t{starting_exp} + exp : int64_t{starting_exp} - exp;
  final_exp = std::clamp<int64_t>(final_exp, INT32_MIN, INT32_MAX);
  return f64_from_parts(positive, significand, static_cast<int32_t>(final_exp));
}

// A non-zero significand with a huge positive exponent is out of range; a huge negative exponent,
// or a zero significand, gives zero with the number's sign.
double Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  if (!zero_significand && positive_exp) throw error(msg::kNumberOutOfRange);
  while (is_digit(peek_or_null())) eat_char();
  return positive ? 0.0 : -0.0;
}

// Values with an exponent up to 308 in size take one multiply or divide by the table; more
// negative exponents are first divided by 1e308 in steps of 308, for example -400 divides by 1e308
// and then by 1e92, and beyond 308 a positive exponent fails unless the value is zero.
double Reader::f64_from_parts(bool positive, uint64_t significand, int32_t exponent) {
  const auto& pow10 = pow10_table();
  double f = static_cast<double>(significand);
  for (;;) {
    int64_t magnitude = exponent < 0 ? -int64_t{exponent} : int64_t{exponent};
    if (exponent != INT32_MIN && magnitude < static_cast<int64_t>(pow10.size())) {
      double p = pow10[static_cast<size_t>(magnitude)];
      if (exponent >= 0) {
        f *= p;
        // An infinite product means the value is too large for a double.
        if (std::isinf(f)) throw error(msg::kNumberOutOfRange);
      } else {
        f /= p;
      }
      break;
    }
    // A zero significand is zero for any exponent, for example 0e999999.
    if (f == 0) break;
    if (exponent >= 0) throw error(msg::kNumberOutOfRange);
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// Checks the same number grammar as parse_integer without computing a value; any leading minus has
// already been consumed by the caller.
void Reader::ignore_integer() {
  uint8_t c = next_char().value_or(0);
  if (c == '0') {
    if (is_digit(peek_or_null())) throw peek_error(msg::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    throw error(msg::kInvalidNumber);
  }
  c = peek_or_null();
  if (c == '.') {
    ignore_decimal();
  } else if (c == 'e' || c == 'E') {
    ignore_exponent();
  }
}

// At least one digit must follow the point, as in parse_decimal.
void Reader::ignore_decimal() {
  eat_char();
  bool digits = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    digits = true;
  }
  if (!digits) throw peek_error(msg::kInvalidNumber);
  uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') ignore_exponent();
}

void Reader::ignore_exponent() {
  eat_char();
  uint8_t c = peek_or_null();
  if (c == '+' || c == '-') eat_char();
  if (!is_digit(next_char().value_or(0))) throw error(msg::kInvalidNumber);
  while (is_digit(peek_or_null())) eat_char();
}

// ---- values ----

Fault Reader::invalid_type(std::string_view expected) {
  std::string unexpected;
  try {
    switch (peek_or_null()) {
      case 'n':
        eat_char();
        parse_ident("ull");
        unexpected = "null";
        break;
      case 't':
        eat_char();
        parse_ident("rue");
        unexpected = "boolean `true`";
        break;
      case 'f':
        eat_char();
        parse_ident("alse");
        unexpected = "boolean `false`";
        break;
      case '-':
        eat_char();
        unexpected = parse_integer(false).unexpected();
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        unexpected = parse_integer(true).unexpected();
        break;
      case '"':
        eat_char();
        unexpected = "string " + debug_form(parse_str());
        break;
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      // No value can start here, so the fault is about a missing value, not a wrong type.
      default: return peek_error(msg::kExpectedValue);
    }
  } catch (Fault& f) {
    return f;
  }
  return fix_position(Fault{fmt::format("invalid type: {}, expected {}", unexpected, expected)});
}

// Any value that is not a string yields an invalid-type fault that uses expected as its wording.
std::string Reader::read_string(std::string_view expected) {
  auto c = parse_whitespace();
  if (!c) throw peek_error(msg::kEofValue);
  if (*c != '"') throw invalid_type(expected);
  eat_char();
  return parse_str();
}

// Consumes null and returns true; otherwise only leading whitespace is consumed and the value is
// left for the caller; at end of input the comparison is false.
bool Reader::read_null_or_some() {
  if (parse_whitespace() == 'n') {
    eat_char();
    parse_ident("ull");
    return true;
  }
  return false;
}

// Skips one value with an explicit stack of open brackets, so that deeply
// nested unknown members cannot exhaust the call stack.
void Reader::skip_value() {
  // stack holds the brackets of the outer open containers, and enclosing holds the innermost one
  // while a value inside it is read; for [1,{}] the { pushes [, the } pops it back, and the ] ends
  // the skip.
  std::string stack;
  std::optional<char> enclosing;
  for (;;) {
    auto p = parse_whitespace();
    if (!p) throw peek_error(msg::kEofValue);
    std::optional<char> frame;
    switch (*p) {
      case 'n': eat_char(); parse_ident("ull"); break;
      case 't': eat_char(); parse_ident("rue"); break;
      case 'f': eat_char(); parse_ident("alse"); break;
      case '-': eat_char(); ignore_integer(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        ignore_integer();
        break;
      case '"': eat_char(); ignore_str(); break;
      case '[':
      case '{':
        // Opening a nested container saves the current one on the stack.
        if (enclosing) stack.push_back(*enclosing);
        enclosing.reset();
        eat_char();
        frame = static_cast<char>(*p);
        break;
      default: throw peek_error(msg::kExpectedValue);
    }

    bool accept_comma;
    char current;
    // A container that has just opened accepts no comma: only its closer or a first element may
    // come next.
    if (frame) {
      accept_comma = false;
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!stack.empty()) {
      accept_comma = true;
      current = stack.back();
      stack.pop_back();
    } else {
      return;
    }

    // Consumes closers until a comma or the next value appears; when the outermost container
    // closes, the whole value has been skipped.
    for (;;) {
      auto c = parse_whitespace();
      if (!c) throw peek_error(current == '[' ? msg::kEofList : msg::kEofObject);
      if (*c == ',' && accept_comma) {
        eat_char();
        break;
      }
      bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
      if (!closes) {
        if (accept_comma) {
          throw peek_error(current == '[' ? msg::kExpectedListCommaOrEnd : msg::kExpectedObjectCommaOrEnd);
        }
        // A byte that does not close the new container starts its first element, which the next
        // loop pass reads.
        break;
      }
      eat_char();
      if (stack.empty()) return;
      current = stack.back();
      stack.pop_back();
      accept_comma = true;
    }

    // Inside an object, each member after a comma or an opening brace needs a string key and a
    // colon before its value.
    if (current == '{') {
      auto c = parse_whitespace();
      if (!c) throw peek_error(msg::kEofObject);
      if (*c != '"') throw peek_error(msg::kKeyMustBeString);
      eat_char();
      ignore_str();
      c = parse_whitespace();
      if (!c) throw peek_error(msg::kEofObject);
      if (*c != ':') throw peek_error(msg::kExpectedColon);
      eat_char();
    }
    // The container becomes the innermost context for the next value.
    enclosing = current;
  }
}

// ---- objects and arrays ----

std::optional<std::string> MapAccess::next_key() {
  // The first call takes a key with no leading comma and each later call needs one; at } it
  // returns nullopt without consuming it, and a comma before } is reported as a trailing comma.
  auto c = r_.parse_whitespace();
  if (!c) throw r_.peek_error(msg::kEofObject);
  if (*c == '}') return std::nullopt;
  if (*c == ',' && !first_) {
    r_.eat_char();
    c = r_.parse_whitespace();
  } else if (first_) {
    first_ = false;
  } else {
    throw r_.peek_error(msg::kExpectedObjectCommaOrEnd);
  }
  if (!c) throw r_.peek_error(msg::kEofValue);
  if (*c == '"') {
    r_.eat_char();
    return r_.parse_str();
  }
  throw r_.peek_error(*c == '}' ? msg::kTrailingComma : msg::kKeyMustBeString);
}

// Must be called after next_key, before the caller reads the member's value.
void MapAccess::colon() { r_.parse_object_colon(); }

// Used in place of colon() and a read for members the caller does not want.
void MapAccess::skip_value() {
  r_.parse_object_colon();
  r_.skip_value();
}

// Returns true when an element starts at the cursor and must be read by the caller; at ] it
// returns false without consuming it, and a comma before ] is reported as a trailing comma.
bool SeqAccess::next() {
  auto c = r_.parse_whitespace();
  if (!c) throw r_.peek_error(msg::kEofList);
  if (*c == ']') return false;
  if (*c == ',' && !first_) {
    r_.eat_char();
    c = r_.parse_whitespace();
  } else if (first_) {
    first_ = false;
  } else {
    throw r_.peek_error(msg::kExpectedListCommaOrEnd);
  }
  if (!c) throw r_.peek_error(msg::kEofValue);
  if (*c == ']') throw r_.peek_error(msg::kTrailingComma);
  return true;
}

}  // namespace kelm_pairing::store_json
