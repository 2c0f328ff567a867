// The JSON reader and writer behind the peer-store file.
//
// The companion application reads and writes peers.json with a strict,
// schema-driven JSON reader, and callers compare its fault texts, so this
// reader follows the same rules to the byte: the same checks in the same
// order, the same messages ("missing field `peers`", "expected `,` or `}`",
// "invalid type: integer `1`, expected a string", ...) and the same
// positions ("... at line 7 column 1": 1-based lines, and the column of the
// last byte the reader had consumed, 0 at the start of a line).
//
// Reader is a cursor over one in-memory document; the typed walk over the
// store's shape lives in peer_store.cpp. Faults are thrown as `Fault` inside
// the pairing module and turned into values before they leave it.
// One Reader per thread; it holds no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelm_pairing::store_json {

// A reader fault. `line` is 0 while the position has not been attached yet:
// type and shape faults learn their position from the value that raised them.
struct Fault {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  // "{message} at line {line} column {column}", or the bare message.
  std::string display() const;
};

class Reader;

// Walks the members of one object. The caller asks for the next key, then
// either reads its value after `colon()` or skips it with `skip_value()`.
class MapAccess {
 public:
  explicit MapAccess(Reader& r) : r_(r) {}
  // The next key (unescaped), or nothing at the closing brace (not consumed).
  std::optional<std::string> next_key();
  // Consumes the colon between a key and its value.
  void colon();
  // Consumes the colon and skips the value, whatever it is.
  void skip_value();

 private:
  Reader& r_;
  bool first_ = true;
};

// Walks the elements of one array.
class SeqAccess {
 public:
  explicit SeqAccess(Reader& r) : r_(r) {}
  // True when an element follows (the reader stands before it); false at the
  // closing bracket (not consumed).
  bool next();

 private:
  Reader& r_;
  bool first_ = true;
};

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input) {}

  // ---- typed reads ----
  // A JSON string; anything else is "invalid type: ..., expected {expected}".
  std::string read_string(std::string_view expected = "a string");
  // Consumes a null and returns true, or returns false with nothing consumed
  // (the caller then reads the present value).
  bool read_null_or_some();
  // A struct: from an object (visit_map gets a MapAccess) or, positionally,
  // from an array (visit_seq gets a SeqAccess). Faults without a position
  // take the position reached after the closing bracket.
  template <typename T, typename VisitMap, typename VisitSeq>
  T read_struct(std::string_view expected, VisitMap&& visit_map, VisitSeq&& visit_seq);
  // An array whose elements `element` reads one at a time.
  template <typename Element>
  void read_seq(std::string_view expected, Element&& element);
  // Skips one value of any shape.
  void skip_value();
  // Only whitespace may follow the document.
  void end();

  // ---- cursor primitives ----
  std::optional<uint8_t> parse_whitespace();
  std::optional<uint8_t> peek() const;
  void eat_char() { ++idx_; }
  // The string body after its opening quote, unescaped and checked as UTF-8.
  std::string parse_str();
  // The rest of a literal ("ull" after an "n").
  void parse_ident(std::string_view rest);
  void parse_object_colon();

  // Faults at the current position / at the byte after it (the peeked one).
  Fault error(std::string_view message) const;
  Fault peek_error(std::string_view message) const;
  // Attaches the current position to a fault that has none.
  Fault fix_position(Fault f) const;
  // Builds the "invalid type" fault for the value ahead (consuming scalars, as
  // the companion's reader does), or a syntax fault when there is no value.
  Fault invalid_type(std::string_view expected);
  // A fault without position, for shape faults raised by the typed walk.
  static Fault custom(std::string message) { return Fault{std::move(message)}; }

 private:
  friend class MapAccess;
  friend class SeqAccess;
  struct Number;

  uint8_t peek_or_null() const { return idx_ < in_.size() ? static_cast<uint8_t>(in_[idx_]) : 0; }
  std::optional<uint8_t> next_char();
  uint8_t next_or_eof();
  Fault at(size_t index, std::string_view message) const;
  void end_map();
  void end_seq();
  void parse_escape(std::string& out);
  void parse_unicode_escape(std::string& out);
  uint16_t decode_hex_escape();
  void skip_to_escape();
  void ignore_str();
  void ignore_escape();
  void ignore_integer();
  void ignore_decimal();
  void ignore_exponent();
  Number parse_integer(bool positive);
  Number parse_number(bool positive, uint64_t significand);
  double parse_long_integer(bool positive, uint64_t significand);
  double parse_decimal(bool positive, uint64_t significand, int32_t exponent_before);
  double parse_decimal_overflow(bool positive, uint64_t significand, int32_t exponent);
  double parse_exponent(bool positive, uint64_t significand, int32_t starting_exp);
  double parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  double f64_from_parts(bool positive, uint64_t significand, int32_t exponent);

  std::string_view in_;
  size_t idx_ = 0;
};

// Fault texts of the reader.
namespace msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
}  // namespace msg

// Shape faults raised by the typed walk.
Fault missing_field(std::string_view name);
Fault duplicate_field(std::string_view name);
Fault invalid_length(size_t len, std::string_view expected);
Fault unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view s);

// Appends `s` as a JSON string literal: quotes, backslash escapes for '"',
// '\\' and control characters (\b \f \n \r \t, else \u00XX), everything else
// (including non-ASCII UTF-8) as it is.
void append_json_string(std::string& out, std::string_view s);

// ---- templates ----

template <typename T, typename VisitMap, typename VisitSeq>
T Reader::read_struct(std::string_view expected, VisitMap&& visit_map, VisitSeq&& visit_seq) {
  auto p = parse_whitespace();
  if (!p) throw peek_error(msg::kEofValue);
  std::optional<T> value;
  std::optional<Fault> fault;
  if (*p == '[' || *p == '{') {
    // The closing bracket is looked for even after a fault, so that a shape
    // fault is reported where the companion's reader reports it.
    eat_char();
    try {
      if (*p == '[') {
        SeqAccess seq(*this);
        value.emplace(visit_seq(seq));
      } else {
        MapAccess map(*this);
        value.emplace(visit_map(map));
      }
    } catch (Fault& f) {
      fault = std::move(f);
    }
    try {
      if (*p == '[') {
        end_seq();
      } else {
        end_map();
      }
    } catch (Fault& f) {
      if (!fault) fault = std::move(f);
    }
  } else {
    fault = invalid_type(expected);
  }
  if (fault) throw fix_position(std::move(*fault));
  return std::move(*value);
}

template <typename Element>
void Reader::read_seq(std::string_view expected, Element&& element) {
  auto p = parse_whitespace();
  if (!p) throw peek_error(msg::kEofValue);
  std::optional<Fault> fault;
  if (*p == '[') {
    eat_char();
    try {
      SeqAccess seq(*this);
      while (seq.next()) element();
    } catch (Fault& f) {
      fault = std::move(f);
    }
    try {
      end_seq();
    } catch (Fault& f) {
      if (!fault) fault = std::move(f);
    }
  } else {
    fault = invalid_type(expected);
  }
  if (fault) throw fix_position(std::move(*fault));
}

}  // namespace kelm_pairing::store_json
