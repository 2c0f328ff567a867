// CBOR codec for the relay message set. A focused codec rather than a general
// CBOR library: the writer emits exactly one fixed shape (definite lengths,
// shortest heads, "type" first, fields in declaration order) straight from the
// message, with one buffer reservation; the reader needs per-field rules a
// generic document model does not give (byte fields in three forms, `ids`
// only as integer arrays, "type" anywhere, duplicate/missing field texts, a
// nesting limit) and reports them in one consistent wording.
#include "relay/message.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include <fmt/format.h>

#include "common/overloaded.hpp"

namespace kelm_relay::message {

namespace {

using M = RelayMessage;

// Wire tags, indexed by variant alternative. The order must match RelayMessage::Variant exactly,
// because tag() and variant_at use the same index.
constexpr std::array<std::string_view, 13> kTags = {
    "deliver-v1", "deliver-result-v1", "fetch-v1",           "fetch-result-v1", "ack-v1",
    "ack-result-v1", "error-v1",       "hello-v1",           "dozi-attach-v1",  "dozi-attach-ack-v1",
    "dozi-tunnel-v1", "dozi-inbound-v1", "dozi-unreachable-v1",
};
// Display names, in the same order as kTags. debug() and the array-form length messages use them.
constexpr std::array<std::string_view, 13> kNames = {
    "Deliver", "DeliverResult", "Fetch",      "FetchResult", "Ack",         "AckResult",       "Error",
    "Hello",   "DoziAttach",    "DoziAttachAck", "DoziTunnel", "DoziInbound", "DoziUnreachable",
};
// This checks only that the counts agree. Nothing checks that the two orders match.
static_assert(std::variant_size_v<M::Variant> == kTags.size());

// CBOR major types: the top three bits of each head byte.
constexpr uint8_t kMajorUint = 0;
constexpr uint8_t kMajorNeg = 1;
constexpr uint8_t kMajorBytes = 2;
constexpr uint8_t kMajorText = 3;
constexpr uint8_t kMajorArray = 4;
constexpr uint8_t kMajorMap = 5;
constexpr uint8_t kMajorTag = 6;
constexpr uint8_t kMajorSimple = 7;
// Ends an indefinite-length array, map or string: major 7 with additional info 31.
constexpr uint8_t kBreak = 0xff;
// The smallest reservation encode_into makes, even when the counted size is smaller.
constexpr size_t kInitialCapacity = 256;

// ---- Field descriptors -------------------------------------------------------
//
// Each record type lists its fields once, in wire order; the writer, the
// reader and the debug rendering all walk that list.

template <bool C, typename T>
using Ptr = std::conditional_t<C, const T*, T*>;
// One pointer per field type the codec knows. C picks const pointers for writing and debug output,
// and mutable ones for decoding. Each visitor over it must handle all seven kinds.
template <bool C>
using FieldPtr = std::variant<Ptr<C, Bytes>, Ptr<C, std::string>, Ptr<C, uint32_t>, Ptr<C, uint64_t>, Ptr<C, bool>,
                              Ptr<C, std::vector<Bytes>>, Ptr<C, std::vector<WireEnvelope>>>;
template <bool C>
struct FieldRef {
  // The CBOR map key, and the name shown in debug output.
  std::string_view name;
  FieldPtr<C> ptr;
};

// Gives a record's fields in wire order. The writer, the decoder and debug rendering all use this
// one list, so adding a field here changes all three. Passing a const record yields const pointers
// through FieldRef<true>.
template <typename R>
auto fields(R& m) {
  using T = std::remove_const_t<R>;
  using F = FieldRef<std::is_const_v<R>>;
  if constexpr (std::is_same_v<T, M::Deliver>) {
    return std::array{F{"to", &m.to}, F{"envelope", &m.envelope}};
  } else if constexpr (std::is_same_v<T, M::DeliverResult>) {
    return std::array{F{"id", &m.id}};
  } else if constexpr (std::is_same_v<T, M::Fetch>) {
    return std::array{F{"limit", &m.limit}};
  } else if constexpr (std::is_same_v<T, M::FetchResult>) {
    return std::array{F{"envelopes", &m.envelopes}, F{"has_more", &m.has_more}};
  } else if constexpr (std::is_same_v<T, M::Ack>) {
    return std::array{F{"ids", &m.ids}};
  } else if constexpr (std::is_same_v<T, M::AckResult>) {
    return std::array{F{"deleted", &m.deleted}};
  } else if constexpr (std::is_same_v<T, M::Error>) {
    return std::array{F{"code", &m.code}, F{"msg", &m.msg}};
  } else if constexpr (std::is_same_v<T, M::Hello>) {
    return std::array{F{"version", &m.version}, F{"max_envelope_bytes", &m.max_envelope_bytes}};
  } else if constexpr (std::is_same_v<T, M::DoziAttach>) {
    // DoziAttach has no fields. It encodes as a map with only "type", and its debug text is the
    // bare name.
    return std::array<F, 0>{};
  } else if constexpr (std::is_same_v<T, M::DoziAttachAck>) {
    return std::array{F{"version", &m.version}, F{"max_payload_bytes", &m.max_payload_bytes}};
  } else if constexpr (std::is_same_v<T, M::DoziTunnel>) {
    return std::array{F{"to", &m.to}, F{"payload", &m.payload}};
  } else if constexpr (std::is_same_v<T, M::DoziInbound>) {
    return std::array{F{"from", &m.from}, F{"payload", &m.payload}};
  } else if constexpr (std::is_same_v<T, M::DoziUnreachable>) {
    return std::array{F{"to", &m.to}};
  } else {
    // WireEnvelope is the only non-message record. It appears only inside FetchResult's envelopes
    // and has no tag.
    static_assert(std::is_same_v<T, WireEnvelope>);
    return std::array{F{"id", &m.id}, F{"from", &m.from}, F{"envelope", &m.envelope}, F{"created_at", &m.created_at}};
  }
}

using vonu_dozi_common::Overloaded;

// ---- UTF-8 -------------------------------------------------------------------

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not
// one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t utf8_seq_len(std::string_view s, size_t i) {
  // Reads the byte as unsigned, so a comparison such as < 0x80 works when char is signed.
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  // The lead byte sets the length and the smallest code point allowed for that length. cp keeps
  // the lead byte's payload bits.
  if ((b & 0xe0) == 0xc0) {
    n = 2, min = 0x80, cp = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3, min = 0x800, cp = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string is invalid, not read past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    // Each continuation byte must be 10xxxxxx. Its six low bits are shifted into cp.
    if ((at(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3f);
  }
  // This rejects overlong forms, surrogates and values above U+10FFFF. For example, C0 80 decodes
  // to cp 0, which is below min 0x80, so it gives 0. ED A0 80 decodes to 0xD800, a surrogate, so
  // it also gives 0.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII bytes take a fast path without calling utf8_seq_len.
    if (static_cast<uint8_t>(s[i]) < 0x80) {  // keys and tags are ASCII
      ++i;
      continue;
    }
    const size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Invalid sequences become U+FFFD, one per offending byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_seq_len(s, i);
    // A byte that starts no valid sequence becomes one U+FFFD. The scan then moves on by one byte,
    // so a three-byte invalid run gives three replacements.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A view over the same bytes, not a copy. It stays valid only while the source does.
std::string_view as_sv(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
ByteSpan as_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// ---- Debug rendering ---------------------------------------------------------

void debug_str(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Prints each byte as a decimal number. For example, {1, 255} prints as [1, 255].
void debug_bytes(std::string& out, const Bytes& b) {
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}", b[i]);
  }
  out += ']';
}

template <typename R>
void debug_record(std::string& out, std::string_view name, const R& r);

void debug_value(std::string& out, const FieldPtr<true>& p) {
  std::visit(Overloaded{
                 [&](const Bytes* v) { debug_bytes(out, *v); },
                 [&](const std::string* v) { debug_str(out, *v); },
                 [&](const uint32_t* v) { fmt::format_to(std::back_inserter(out), "{}", *v); },
                 [&](const uint64_t* v) { fmt::format_to(std::back_inserter(out), "{}", *v); },
                 [&](const bool* v) { out += *v ? "true" : "false"; },
                 [&](const std::vector<Bytes>* v) {
                   out += '[';
                   for (size_t i = 0; i < v->size(); ++i) {
                     if (i != 0) out += ", ";
                     debug_bytes(out, (*v)[i]);
                   }
                   out += ']';
                 },
                 [&](const std::vector<WireEnvelope>* v) {
                   out += '[';
                   for (size_t i = 0; i < v->size(); ++i) {
                     if (i != 0) out += ", ";
                     debug_record(out, "WireEnvelope", (*v)[i]);
                   }
                   out += ']';
                 },
             },
             p);
}

// Prints "Name { a: ..., b: ... }", or only "Name" for a record with no fields.
template <typename R>
void debug_record(std::string& out, std::string_view name, const R& r) {
  out += name;
  const auto fs = fields(r);
  if (fs.empty()) return;
  out += " { ";
  for (size_t i = 0; i < fs.size(); ++i) {
    if (i != 0) out += ", ";
    out += fs[i].name;
    out += ": ";
    debug_value(out, fs[i].ptr);
  }
  out += " }";
}

// ---- Writer ------------------------------------------------------------------

constexpr size_t head_len(uint64_t v) {
  // Size in bytes of a CBOR head holding v: 1 below 24, then 2, 3, 5 or 9 for a 1-, 2-, 4- or
  // 8-byte argument. For example, 24 → 2, 256 → 3 and 65536 → 5.
  return v < 24 ? 1 : v <= 0xff ? 2 : v <= 0xffff ? 3 : v <= 0xffffffff ? 5 : 9;
}

// Counts the bytes a message will take, so the output is reserved once.
struct Counter {
  // Counter has the same head/raw/byte interface as Appender, so the put_* templates run once to
  // measure and once to write. Its sizes must match what Appender emits, or the single reservation
  // comes out wrong.
  size_t n = 0;
  void head(uint8_t, uint64_t v) { n += head_len(v); }
  void raw(ByteSpan b) { n += b.size(); }
  void byte(uint8_t) { ++n; }
};

struct Appender {
  Bytes& out;
  void head(uint8_t major, uint64_t v) {
    // The major type goes in the top three bits. The additional info goes in the low five bits.
    const uint8_t m = static_cast<uint8_t>(major << 5);
    if (v < 24) {
      out.push_back(static_cast<uint8_t>(m | v));
      return;
    }
    const size_t n = head_len(v) - 1;
    // Additional info 24, 25, 26 or 27 means a 1-, 2-, 4- or 8-byte big-endian argument follows.
    // For example, a text of length 500 gives head_len 3, n = 2 and ai 25, so the bytes are 0x79
    // 0x01 0xF4.
    const uint8_t ai = n == 1 ? 24 : n == 2 ? 25 : n == 4 ? 26 : 27;
    out.push_back(static_cast<uint8_t>(m | ai));
    // Writes the argument's bytes from most to least significant.
    for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void raw(ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
  void byte(uint8_t b) { out.push_back(b); }
};

template <typename S>
void put_text(S& s, std::string_view t) {
  s.head(kMajorText, t.size());
  s.raw(as_span(t));
}

template <typename S>
void put_bytes(S& s, ByteSpan b) {
  s.head(kMajorBytes, b.size());
  s.raw(b);
}

template <typename S, typename R>
void put_map(S& s, std::string_view tag, const R& r);

template <typename S>
void put_value(S& s, const FieldPtr<true>& p) {
  std::visit(Overloaded{
                 [&](const Bytes* v) { put_bytes(s, *v); },
                 [&](const std::string* v) { put_text(s, *v); },
                 [&](const uint32_t* v) { s.head(kMajorUint, *v); },
                 [&](const uint64_t* v) { s.head(kMajorUint, *v); },
                 [&](const bool* v) { s.byte(*v ? 0xf5 : 0xf4); },
                 [&](const std::vector<Bytes>* v) {
                   // Ids are written as arrays of unsigned integers, one head per byte, and never
                   // as byte strings. Bytes of 24 and above take two output bytes each.
                   s.head(kMajorArray, v->size());
                   for (const Bytes& id : *v) {
                     s.head(kMajorArray, id.size());
                     for (uint8_t b : id) s.head(kMajorUint, b);
                   }
                 },
                 [&](const std::vector<WireEnvelope>* v) {
                   s.head(kMajorArray, v->size());
                   // Envelopes are written as maps with an empty tag, so they have no "type"
                   // entry.
                   for (const WireEnvelope& e : *v) put_map(s, {}, e);
                 },
             },
             p);
}

// A record as a definite-length map; a message's map starts with "type".
template <typename S, typename R>
void put_map(S& s, std::string_view tag, const R& r) {
  const auto fs = fields(r);
  // The map count includes the "type" entry when there is a tag. For example, Deliver has two
  // fields plus "type", so its map holds 3 entries.
  s.head(kMajorMap, fs.size() + (tag.empty() ? 0 : 1));
  if (!tag.empty()) {
    put_text(s, "type");
    put_text(s, tag);
  }
  for (const auto& f : fs) {
    put_text(s, f.name);
    put_value(s, f.ptr);
  }
}

// ---- Reader ------------------------------------------------------------------

template <size_t... I>
M::Variant variant_at(size_t index, std::index_sequence<I...>) {
  using Make = M::Variant (*)();
  // One function per alternative, each building a value-initialized alternative by index. The
  // index must be below kTags.size(); read_tag guarantees this before either message path calls
  // it.
  static constexpr Make table[] = {[]() -> M::Variant { return M::Variant(std::in_place_index<I>); }...};
  return table[index]();
}

std::string length_expectation(std::string_view what, size_t n) {
  // For example, ("struct WireEnvelope", 4) gives "struct WireEnvelope with 4 elements", and n ==
  // 1 drops the "s".
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

// Decodes one message. Every read is bounds-checked; the first failure is
// kept as the description and every later call returns false.
//
// A message is read in two passes over its bytes: the first checks that the
// whole item is well formed and within the nesting limit and finds the
// "type" entry wherever it stands; the second fills the chosen variant's
// fields. Nothing is copied except into the result.
class Decoder {
 public:
  explicit Decoder(ByteSpan in) : in_(in) {}

  const std::string& error() const { return err_; }

  bool message(M::Variant& out) {
    Head h;
    // The outermost item is nesting level 1. Tags in front of it raise the level.
    size_t depth = 1;
    if (!outer_head(h, depth)) return false;
    if (h.major == kMajorMap) return map_message(h, depth, out);
    if (h.major == kMajorArray) return array_message(h, depth, out);
    // For example, a top-level integer 1 gives "invalid type: integer `1`, expected internally
    // tagged enum RelayMessage".
    return invalid_type(h, "internally tagged enum RelayMessage");
  }

 private:
  struct Head {
    uint8_t major = 0;
    uint8_t ai = 0;
    uint64_t arg = 0;
    bool indefinite = false;
    // Offset of the head byte. Syntax and UTF-8 faults report it.
    size_t at = 0;
  };
  // Position in a definite or indefinite array or map.
  struct Seq {
    bool indefinite;
    // Elements (or map entries) still to come. It is used only when the sequence is not
    // indefinite.
    uint64_t left;
  };

  bool fail(std::string text) {
    // Only the first fault is kept. Later faults, raised while unwinding, return false without
    // overwriting it.
    if (err_.empty()) err_ = std::move(text);
    return false;
  }
  bool eof() { return fail("unexpected end of input"); }
  bool syntax(size_t at) { return fail(fmt::format("syntax error at offset {}", at)); }
  size_t remaining() const { return in_.size() - pos_; }

  bool head(Head& h) {
    if (pos_ >= in_.size()) return eof();
    h = Head{};
    h.at = pos_;
    const uint8_t b = in_[pos_++];
    h.major = b >> 5;
    h.ai = b & 0x1f;
    if (h.ai < 24) {
      h.arg = h.ai;
    } else if (h.ai <= 27) {
      // Additional info 24..27 gives an argument of 1, 2, 4 or 8 bytes (1 << 0..3), read
      // big-endian.
      const size_t n = size_t{1} << (h.ai - 24);
      if (remaining() < n) return eof();
      for (size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_++];
      // A one-byte simple value below 32 is not well formed.
      if (h.major == kMajorSimple && h.ai == 24 && h.arg < 32) return syntax(h.at);
    } else if (h.ai == 31) {
      if (h.major == kMajorBytes || h.major == kMajorText || h.major == kMajorArray || h.major == kMajorMap) {
        h.indefinite = true;
      } else if (h.major != kMajorSimple) {
        return syntax(h.at);
      }
      // Major 7 with 31 is a break; callers that do not expect one reject it.
    } else {
      // Additional info 28..30 is reserved, so it is always a syntax fault.
      return syntax(h.at);
    }
    return true;
  }

  // Head of a value, with any tags in front of it passed over.
  bool value_head(Head& h) {
    // Tags are passed over with no limit on their number. Nesting is checked only during the first
    // pass.
    do {
      if (!head(h)) return false;
    } while (h.major == kMajorTag);
    return true;
  }

  // Head of the outermost item; tags count towards the nesting limit.
  bool outer_head(Head& h, size_t& depth) {
    for (;;) {
      if (!head(h)) return false;
      if (h.major != kMajorTag) break;
      // The depth is checked before each increment, so a chain of tags longer than kMaxNesting
      // fails with the recursion message rather than running on.
      if (depth > kMaxNesting) return recursion();
      ++depth;
    }
    if ((h.major == kMajorArray || h.major == kMajorMap) && depth > kMaxNesting) return recursion();
    return true;
  }

  bool recursion() { return fail("recursion limit exceeded"); }

  static Seq seq_of(const Head& h) { return Seq{h.indefinite, h.indefinite ? 0 : h.arg}; }

  // Whether the sequence has another element (an indefinite one ends at a
  // break byte, which is consumed). Running out of input shows at the next
  // head read.
  bool has_next(Seq& s) {
    if (s.indefinite) {
      // For an indefinite sequence at end of input, this returns true. The following head read
      // then reports "unexpected end of input".
      if (pos_ < in_.size() && in_[pos_] == kBreak) {
        ++pos_;
        return false;
      }
      return true;
    }
    if (s.left == 0) return false;
    --s.left;
    return true;
  }

  bool take(uint64_t n, ByteSpan& out) {
    // The requested length is checked against the bytes left before any view is made. A length
    // near 2^64 fails here rather than wrapping.
    if (n > remaining()) return eof();
    out = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }

  // The contents of a byte or text string whose head is `h`. A definite
  // string is a view into the input; the chunks of an indefinite one are
  // joined in `scratch`. Text must be valid UTF-8.
  bool read_str(const Head& h, std::string& scratch, ByteSpan& view) {
    if (!h.indefinite) {
      if (!take(h.arg, view)) return false;
      // A definite string is handed back as a view into the input, with no copy.
      if (h.major == kMajorText && !valid_utf8(as_sv(view))) return bad_utf8(h.at);
      return true;
    }
    // Each chunk of an indefinite string must be a definite string of the same major type. Text
    // chunks are checked one by one, so a chunk boundary cannot split a UTF-8 sequence.
    scratch.clear();
    for (;;) {
      if (pos_ >= in_.size()) return eof();
      if (in_[pos_] == kBreak) {
        ++pos_;
        break;
      }
      Head c;
      if (!head(c)) return false;
      if (c.major != h.major || c.indefinite) return syntax(c.at);
      ByteSpan chunk;
      if (!take(c.arg, chunk)) return false;
      if (h.major == kMajorText && !valid_utf8(as_sv(chunk))) return bad_utf8(c.at);
      scratch.append(as_sv(chunk));
    }
    // The view points into scratch, so it is valid only until the caller reuses that buffer.
    view = as_span(scratch);
    return true;
  }

  bool bad_utf8(size_t at) { return fail(fmt::format("invalid UTF-8 in text string at offset {}", at)); }

  // Checks the item whose head `h` was just read, at nesting level `depth`.
  bool skip_body(const Head& h, size_t depth) {
    switch (h.major) {
      case kMajorUint:
      case kMajorNeg:
        return true;
      case kMajorBytes:
      case kMajorText: {
        std::string scratch;
        ByteSpan view;
        return read_str(h, scratch, view);
      }
      case kMajorArray:
      case kMajorMap: {
        if (depth > kMaxNesting) return recursion();
        Seq s = seq_of(h);
        // A map entry is a key followed by a value, so each map entry takes two nested skips.
        const int per_entry = h.major == kMajorMap ? 2 : 1;
        while (has_next(s)) {
          for (int k = 0; k < per_entry; ++k) {
            if (!skip(depth + 1)) return false;
          }
        }
        return true;
      }
      case kMajorTag:
        if (depth > kMaxNesting) return recursion();
        return skip(depth + 1);
      default:
        // Additional info 31 under major 7 is the break byte. It is accepted only inside has_next
        // or read_str.
        if (h.ai == 31) return syntax(h.at);  // a break outside an indefinite item
        return true;
    }
  }

  bool skip(size_t depth) {
    Head h;
    return head(h) && skip_body(h, depth);
  }

  // serde-style name of an unexpected value; consumes a string's contents.
  std::string unexpected(const Head& h) {
    switch (h.major) {
      case kMajorUint:
        return fmt::format("integer `{}`", h.arg);
      case kMajorNeg:
        // A negative integer encodes -1 - arg. At arg = 2^64 - 1, arg + 1 would overflow, so the
        // text is written out directly.
        return h.arg == std::numeric_limits<uint64_t>::max() ? "integer `-18446744073709551616`"
                                                              : fmt::format("integer `-{}`", h.arg + 1);
      case kMajorBytes:
        return "byte array";
      case kMajorText: {
        std::string scratch;
        ByteSpan view;
        // Reading the string may fail, for example on invalid UTF-8. That fault is kept and the
        // bare word "string" is returned.
        if (!read_str(h, scratch, view)) return "string";
        std::string out = "string ";
        debug_str(out, as_sv(view));
        return out;
      }
      case kMajorArray:
        return "sequence";
      case kMajorMap:
        return "map";
      default:
        break;
    }
    switch (h.ai) {
      case 20: return "boolean `false`";
      case 21: return "boolean `true`";
      case 22: return "null";
      case 23: return "undefined";
      case 25: {
        const auto half = static_cast<uint16_t>(h.arg);
        const int exp = (half >> 10) & 0x1f;
        const int mant = half & 0x3ff;
        // Half-precision decoding. Exponent 0 is subnormal (mant·2^-24); exponent 31 is infinity
        // or NaN; otherwise the value is (mant+1024)·2^(exp-25). For example, 0x3c00 has exp 15
        // and mant 0, giving 1024·2^-10 = 1.0.
        double v = exp == 0 ? std::ldexp(mant, -24)
                   : exp != 31 ? std::ldexp(mant + 1024, exp - 25)
                   : mant == 0 ? std::numeric_limits<double>::infinity()
                               : std::numeric_limits<double>::quiet_NaN();
        return fmt::format("floating point `{}`", (half & 0x8000) ? -v : v);
      }
      case 26: {
        float f;
        const auto bits = static_cast<uint32_t>(h.arg);
        std::memcpy(&f, &bits, sizeof f);
        return fmt::format("floating point `{}`", f);
      }
      case 27: {
        double d;
        std::memcpy(&d, &h.arg, sizeof d);
        return fmt::format("floating point `{}`", d);
      }
      // This covers simple values other than 20..23 and float widths, including the break byte
      // (arg 0).
      default:
        return fmt::format("simple value {}", h.arg);
    }
  }

  bool invalid_type(const Head& h, std::string_view expected) {
    std::string what = unexpected(h);
    // Building the description may already have failed, such as a string with bad UTF-8. In that
    // case the earlier fault stands.
    if (!err_.empty()) return false;
    return fail(fmt::format("invalid type: {}, expected {}", what, expected));
  }
  bool invalid_value(const Head& h, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", unexpected(h), expected));
  }

  // ---- Typed values (second pass) ----

  bool read_u8_elements(const Head& h, Bytes& out) {
    out.clear();
    // The reservation is capped by the bytes left, because each element needs at least one input
    // byte. A huge declared length therefore cannot force a huge allocation.
    if (!h.indefinite) out.reserve(static_cast<size_t>(std::min<uint64_t>(h.arg, remaining())));
    Seq s = seq_of(h);
    while (has_next(s)) {
      Head e;
      if (!value_head(e)) return false;
      if (e.major == kMajorUint) {
        // An integer above 255 is "invalid value"; a negative integer is always "invalid value".
        // Other kinds are "invalid type". For example, 256 gives "invalid value: integer `256`,
        // expected u8".
        if (e.arg > 0xff) return invalid_value(e, "u8");
        out.push_back(static_cast<uint8_t>(e.arg));
      } else if (e.major == kMajorNeg) {
        return invalid_value(e, "u8");
      } else {
        return invalid_type(e, "u8");
      }
    }
    return true;
  }

  bool read_byte_field(Bytes& out) {
    Head h;
    if (!value_head(h)) return false;
    // A byte field accepts a byte string, a text string or an array of u8 integers. Strings are
    // copied out of scratch_ right away, before scratch_ is reused.
    if (h.major == kMajorBytes || h.major == kMajorText) {
      ByteSpan view;
      if (!read_str(h, scratch_, view)) return false;
      out.assign(view.begin(), view.end());
      return true;
    }
    if (h.major == kMajorArray) return read_u8_elements(h, out);
    return invalid_type(h, "byte array");
  }

  bool read_uint(uint64_t max, std::string_view expected, uint64_t& out) {
    Head h;
    if (!value_head(h)) return false;
    if (h.major == kMajorUint) {
      // For u32, max is 4294967295, so 4294967296 gives "invalid value: integer `4294967296`,
      // expected u32".
      if (h.arg > max) return invalid_value(h, expected);
      out = h.arg;
      return true;
    }
    if (h.major == kMajorNeg) return invalid_value(h, expected);
    return invalid_type(h, expected);
  }

  bool read_text(std::string& out) {
    Head h;
    if (!value_head(h)) return false;
    // Only text is accepted here. A byte string gives "invalid type: byte array, expected a
    // string".
    if (h.major != kMajorText) return invalid_type(h, "a string");
    ByteSpan view;
    if (!read_str(h, scratch_, view)) return false;
    out.assign(as_sv(view));
    return true;
  }

  bool read_bool(bool& out) {
    Head h;
    if (!value_head(h)) return false;
    // Simple values 20 and 21 are false and true. Null and any other value are invalid types.
    if (h.major == kMajorSimple && (h.ai == 20 || h.ai == 21)) {
      out = h.ai == 21;
      return true;
    }
    return invalid_type(h, "a boolean");
  }

  bool read_ids(std::vector<Bytes>& out) {
    Head h;
    if (!value_head(h)) return false;
    if (h.major != kMajorArray) return invalid_type(h, "a sequence");
    out.clear();
    Seq s = seq_of(h);
    while (has_next(s)) {
      Head e;
      if (!value_head(e)) return false;
      // Each id must itself be an array of u8 integers. Byte strings are rejected here, unlike in
      // byte fields.
      if (e.major != kMajorArray) return invalid_type(e, "a sequence");
      Bytes id;
      if (!read_u8_elements(e, id)) return false;
      out.push_back(std::move(id));
    }
    return true;
  }

  bool read_envelopes(std::vector<WireEnvelope>& out) {
    Head h;
    if (!value_head(h)) return false;
    if (h.major != kMajorArray) return invalid_type(h, "a sequence");
    out.clear();
    Seq s = seq_of(h);
    while (has_next(s)) {
      Head e;
      if (!value_head(e)) return false;
      WireEnvelope env;
      auto fs = fields(env);
      // An envelope may be a map matched by field name or an array read positionally. It must have
      // exactly four fields either way.
      if (e.major == kMajorMap) {
        Seq entries = seq_of(e);
        if (!map_fields(entries, fs)) return false;
      } else if (e.major == kMajorArray) {
        Seq elems = seq_of(e);
        if (!seq_fields(elems, fs, length_expectation("struct WireEnvelope", fs.size()))) return false;
      } else {
        return invalid_type(e, "struct WireEnvelope");
      }
      out.push_back(std::move(env));
    }
    return true;
  }

  bool read_value(const FieldPtr<false>& p) {
    return std::visit(Overloaded{
                          [&](Bytes* v) { return read_byte_field(*v); },
                          [&](std::string* v) { return read_text(*v); },
                          [&](uint32_t* v) {
                            uint64_t x = 0;
                            if (!read_uint(std::numeric_limits<uint32_t>::max(), "u32", x)) return false;
                            *v = static_cast<uint32_t>(x);
                            return true;
                          },
                          [&](uint64_t* v) { return read_uint(std::numeric_limits<uint64_t>::max(), "u64", *v); },
                          [&](bool* v) { return read_bool(*v); },
                          [&](std::vector<Bytes>* v) { return read_ids(*v); },
                          [&](std::vector<WireEnvelope>* v) { return read_envelopes(*v); },
                      },
                      p);
  }

  // Map entries matched to fields by name; unknown keys (and keys that are
  // not strings) are passed over.
  template <size_t N>
  bool map_fields(Seq& entries, std::array<FieldRef<false>, N>& fs) {
    std::array<bool, N> seen{};
    std::string key_scratch;
    while (has_next(entries)) {
      Head kh;
      if (!value_head(kh)) return false;
      // index == N means "no field matched". This covers unknown names and keys that are not
      // strings; their values are then skipped.
      size_t index = N;
      std::string_view name;
      if (kh.major == kMajorBytes || kh.major == kMajorText) {
        ByteSpan view;
        if (!read_str(kh, key_scratch, view)) return false;
        name = as_sv(view);
        for (size_t i = 0; i < N; ++i) {
          if (fs[i].name == name) index = i;
        }
      } else if (!skip_body(kh, 1)) {
        return false;
      }
      if (index == N) {
        if (!skip(1)) return false;
        continue;
      }
      // Only known fields are checked for repeats. A repeated unknown key, including the message's
      // own "type" in the second pass, is skipped without a fault.
      if (seen[index]) return fail(fmt::format("duplicate field `{}`", fs[index].name));
      seen[index] = true;
      if (!read_value(fs[index].ptr)) return false;
    }
    // Missing fields are reported in declaration order after all entries are read. For example, a
    // Deliver map with only "to" gives "missing field `envelope`".
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i]) return fail(fmt::format("missing field `{}`", fs[i].name));
    }
    return true;
  }

  // Array elements taken as the fields in order.
  template <size_t N>
  bool seq_fields(Seq& elems, std::array<FieldRef<false>, N>& fs, const std::string& expectation) {
    for (size_t i = 0; i < N; ++i) {
      // Too few elements reports how many were present. For example, a WireEnvelope array of 3
      // gives "invalid length 3, expected struct WireEnvelope with 4 elements".
      if (!has_next(elems)) return fail(fmt::format("invalid length {}, expected {}", i, expectation));
      if (!read_value(fs[i].ptr)) return false;
    }
    uint64_t extra = 0;
    // Surplus elements are all skipped and counted first. For example, 3 elements for 2 fields
    // gives "invalid length 3, expected 2 elements in sequence".
    while (has_next(elems)) {
      if (!skip(1)) return false;
      ++extra;
    }
    if (extra != 0) return fail(fmt::format("invalid length {}, expected {} elements in sequence", N + extra, N));
    return true;
  }

  // ---- The message (first pass, then the fields) ----

  // Reads a wire tag value and gives its variant index.
  bool read_tag(size_t depth, size_t& index) {
    Head h;
    for (;;) {
      if (!head(h)) return false;
      if (h.major != kMajorTag) break;
      if (depth > kMaxNesting) return recursion();
      ++depth;
    }
    // The tag may be a text or byte string. A byte-string tag is compared byte for byte with the
    // wire tags.
    if (h.major != kMajorText && h.major != kMajorBytes) return invalid_type(h, "variant identifier");
    std::string scratch;
    ByteSpan view;
    if (!read_str(h, scratch, view)) return false;
    const std::string_view tag = as_sv(view);
    for (size_t i = 0; i < kTags.size(); ++i) {
      if (kTags[i] == tag) {
        index = i;
        return true;
      }
    }
    std::string expected;
    for (size_t i = 0; i < kTags.size(); ++i) {
      if (i != 0) expected += ", ";
      fmt::format_to(std::back_inserter(expected), "`{}`", kTags[i]);
    }
    // A byte-string tag may not be UTF-8, so it is shown with U+FFFD replacements. The message
    // lists all 13 wire tags.
    return fail(fmt::format("unknown variant `{}`, expected one of {}", utf8_lossy(tag), expected));
  }

  // Whether the key at the current position is "type" (text or bytes); the
  // key is consumed and checked either way.
  bool read_key(size_t depth, bool& is_type) {
    const size_t start = pos_;
    // A full skip first checks the key, whatever its type, within the nesting limit. The code then
    // rewinds to compare it with "type" and finally moves to just past the key.
    if (!skip(depth)) return false;
    const size_t end = pos_;
    pos_ = start;
    Head h;
    is_type = false;
    if (value_head(h) && (h.major == kMajorText || h.major == kMajorBytes)) {
      std::string scratch;
      ByteSpan view;
      if (read_str(h, scratch, view)) is_type = as_sv(view) == "type";
    }
    pos_ = end;
    return true;
  }

  bool map_message(const Head& h, size_t depth, M::Variant& out) {
    // The position after the map head is saved so the second pass can read the same entries again.
    const size_t body = pos_;
    Seq entries = seq_of(h);
    bool have_tag = false;
    size_t index = 0;
    while (has_next(entries)) {
      bool is_type = false;
      if (!read_key(depth + 1, is_type)) return false;
      if (!is_type) {
        // A value that is not the tag is checked but not decoded in this pass.
        if (!skip(depth + 1)) return false;
        continue;
      }
      // A second "type" entry is a fault even when both tags are the same.
      if (have_tag) return fail("duplicate field `type`");
      if (!read_tag(depth + 1, index)) return false;
      have_tag = true;
    }
    if (!have_tag) return fail("missing field `type`");

    // Second pass. The entries are counted again from the head, and the chosen alternative's
    // fields are filled by name. The "type" entry is passed over as an unknown key.
    pos_ = body;
    entries = seq_of(h);
    out = variant_at(index, std::make_index_sequence<kTags.size()>());
    return std::visit(
        [&](auto& m) {
          auto fs = fields(m);
          return map_fields(entries, fs);
        },
        out);
  }

  bool array_message(const Head& h, size_t depth, M::Variant& out) {
    Seq elems = seq_of(h);
    // An empty array has no tag, so it reports the same fault as a map without "type".
    if (!has_next(elems)) return fail("missing field `type`");
    size_t index = 0;
    if (!read_tag(depth + 1, index)) return false;
    const size_t body = pos_;
    // The element count left after the tag is copied, so the second pass can restart from the
    // first field.
    const Seq rest = elems;
    while (has_next(elems)) {
      if (!skip(depth + 1)) return false;
    }

    pos_ = body;
    elems = rest;
    out = variant_at(index, std::make_index_sequence<kTags.size()>());
    return std::visit(
        [&](auto& m) {
          auto fs = fields(m);
          // The length message names the variant. For example, Hello with one element gives
          // "invalid length 1, expected struct variant RelayMessage::Hello with 2 elements".
          return seq_fields(elems, fs,
                            length_expectation(fmt::format("struct variant RelayMessage::{}", kNames[index]),
                                               fs.size()));
        },
        out);
  }

  ByteSpan in_;
  size_t pos_ = 0;
  std::string err_;
  // Holds joined indefinite strings for read_byte_field and read_text. A view into it lasts only
  // until the next such read.
  std::string scratch_;
};

}  // namespace

// A view of the static tag table, so it stays valid for the whole program.
std::span<const std::string_view> wire_tags() { return kTags; }

std::string_view RelayMessage::tag() const { return kTags[v_.index()]; }
std::string_view RelayMessage::name() const { return kNames[v_.index()]; }

std::expected<void, error::Error> RelayMessage::encode_into(Bytes& out) const {
  return std::visit(
      [&](const auto& m) -> std::expected<void, error::Error> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Deliver>) {
          // The size limits are checked before anything is written, so out is left as it was when
          // encoding fails.
          if (m.envelope.size() > kMaxEnvelopeBytes) {
            return std::unexpected(error::Error(error::EnvelopeTooLarge{m.envelope.size(), kMaxEnvelopeBytes}));
          }
        } else if constexpr (std::is_same_v<T, DoziTunnel>) {
          if (m.payload.size() > kMaxTunnelPayloadBytes) {
            return std::unexpected(error::Error(error::EnvelopeTooLarge{m.payload.size(), kMaxTunnelPayloadBytes}));
          }
        }
        // A CBOR text string must hold UTF-8; writing anything else would
        // produce an item every conforming reader rejects.
        for (const auto& f : fields(m)) {
          if (const auto* s = std::get_if<const std::string*>(&f.ptr); s && !valid_utf8(**s)) {
            return std::unexpected(
                error::Error::cbor(fmt::format("encode: text field `{}` is not valid UTF-8", f.name)));
          }
        }
        // One reservation: the exact size, and never less than the 256
        // bytes every link message but a large tunnel payload fits in.
        Counter counter;
        put_map(counter, kTags[v_.index()], m);
        // Encoded bytes are appended after whatever out already holds. The reservation covers the
        // existing bytes plus the counted size.
        out.reserve(std::max(out.size() + counter.n, kInitialCapacity));
        Appender appender{out};
        put_map(appender, kTags[v_.index()], m);
        return {};
      },
      v_);
}

std::expected<Bytes, error::Error> RelayMessage::encode() const {
  Bytes out;
  if (auto r = encode_into(out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<RelayMessage, error::Error> RelayMessage::decode(ByteSpan input) {
  Decoder d(input);
  RelayMessage m;
  // Only the first fault is reported, with "decode: " in front of it.
  if (!d.message(m.v_)) return std::unexpected(error::Error::cbor("decode: " + d.error()));
  return m;
}

std::string RelayMessage::debug() const {
  std::string out;
  // Uses the variant's display name, such as "Deliver", rather than its wire tag.
  std::visit([&](const auto& m) { debug_record(out, name(), m); }, v_);
  return out;
}

std::string debug(const WireEnvelope& envelope) {
  std::string out;
  debug_record(out, "WireEnvelope", envelope);
  return out;
}

// Streams the same text that debug() returns.
std::ostream& operator<<(std::ostream& os, const RelayMessage& m) { return os << m.debug(); }

}  // namespace kelm_relay::message
