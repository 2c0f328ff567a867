/*
 * Tests the relay message codec against hand-built CBOR bytes. The small builders below assemble
 * exact inputs and expected outputs. The tests pin four things: the shortest-head encoding the
 * encoder writes, the size limits checked only on the encode side, the many layouts the decoder
 * accepts, and the error wording it reports. `decode_error` turns a decode into a comparable
 * string, so a decode that wrongly succeeds still shows up as a mismatch.
 */
#include "relay/message.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kelm_relay::message {
namespace {

using M = RelayMessage;

// ---- Small CBOR builders for hand-made inputs ----

Bytes head(uint8_t major, uint64_t v) {
  // Writes a CBOR head whose major type sits in the top three bits. For example, head(0, 24) gives
  // {0x18, 0x18} and head(0, 300) gives {0x19, 0x01, 0x2c}. Any value above 0xffff always takes
  // the nine-byte form, because the four-byte form is never produced here.
  Bytes out;
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (v < 24) {
    out.push_back(static_cast<uint8_t>(m | v));
  } else if (v <= 0xff) {
    out = {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(v)};
  } else if (v <= 0xffff) {
    out = {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  } else {
    out.push_back(static_cast<uint8_t>(m | 27));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A text string is a major-3 head carrying the byte length, followed by the raw bytes, so
// text("to") is three bytes long.
Bytes text(std::string_view s) { return cat({head(3, s.size()), Bytes(s.begin(), s.end())}); }
Bytes bstr(const Bytes& b) { return cat({head(2, b.size()), b}); }
Bytes uint(uint64_t v) { return head(0, v); }
Bytes map(uint64_t n) { return head(5, n); }
Bytes arr(uint64_t n) { return head(4, n); }
Bytes type(std::string_view tag) { return cat({text("type"), text(tag)}); }

// Spaces only separate groups; every other run is read two characters at a time, so each group
// needs an even number of hex digits.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The cast wraps modulo 256, so seq(100, 7) holds 7 through 106 and seq(16, 200) wraps past 255
// back to 0.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Returns "decoded: " plus the debug form on success. That way an input meant to fail still gives
// a readable string mismatch instead of crashing on `error()`.
std::string decode_error(const Bytes& in) {
  auto r = M::decode(in);
  if (r) return "decoded: " + r->debug();
  // Every decode failure must be classed as a CBOR error, whatever its wording.
  EXPECT_TRUE(r.error().is<error::Cbor>());
  return r.error().display();
}

// ---- Encoding ----

TEST(RelayMessageEncode, DoziAttachIsTheTwentyOneByteMap) {
  const Bytes expected = from_hex("a1 64 74797065 6e 646f7a692d6174746163682d7631");
  // The byte count alone fixes the layout: a one-entry map with the key and the tag both as short
  // text strings.
  ASSERT_EQ(expected.size(), 21u);
  auto enc = M(M::DoziAttach{}).encode();
  ASSERT_TRUE(enc);
  EXPECT_EQ(*enc, expected);
  auto dec = M::decode(expected);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->is<M::DoziAttach>());
}

TEST(RelayMessageEncode, ExactBytesOfLinkAndAckMessages) {
  const Bytes to = seq(32);
  const Bytes payload = seq(100, 7);
  // DoziTunnel: "type" first, then to and payload, shortest heads.
  auto tunnel = M(M::DoziTunnel{to, payload}).encode();
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(*tunnel, cat({map(3), type("dozi-tunnel-v1"), text("to"), from_hex("5820"), to, text("payload"),
                          from_hex("5864"), payload}));
  // The overhead is 68 bytes. The map head is 1, the type entry is 5 + 15 = 20, "to" is 3, its
  // two-byte head is 2, the 32 key bytes make 32, "payload" is 8, and its two-byte head is 2.
  EXPECT_EQ(tunnel->size(), payload.size() + 68);

  // Ack ids are arrays of small integers, never byte strings.
  auto ack = M(M::Ack{{{1, 2}, {0x17, 0x18, 0xff}}}).encode();
  ASSERT_TRUE(ack);
  // Each id below 24 fits in a single byte. 0x18 and 0xff each need a two-byte head, as in head().
  EXPECT_EQ(*ack, cat({map(2), type("ack-v1"), text("ids"), from_hex("82 82 01 02 83 17 1818 18ff")}));

  // FetchResult ends with true; an envelope is a four-entry map.
  auto fetch = M(M::FetchResult{{WireEnvelope{{1}, {2}, {3}, 1000}}, true}).encode();
  ASSERT_TRUE(fetch);
  // created_at 1000 is above 255, so it takes the three-byte head; has_more true is the one-byte
  // simple value.
  EXPECT_EQ(*fetch, cat({map(3), type("fetch-result-v1"), text("envelopes"), arr(1), map(4), text("id"),
                         from_hex("4101"), text("from"), from_hex("4102"), text("envelope"), from_hex("4103"),
                         text("created_at"), from_hex("1903e8"), text("has_more"), from_hex("f5")}));
}

TEST(RelayMessageEncode, IntegersUseTheShortestHead) {
  const struct {
    uint32_t value;
    const char* tail;
  } cases[] = {
      {0, "00"},           {23, "17"},         {24, "1818"},       {255, "18ff"},
      {256, "190100"},     {65535, "19ffff"},  {65536, "1a00010000"}, {4294967295u, "1affffffff"},
  };
  for (const auto& c : cases) {
    // Each Fetch limit must land at exactly the width its value needs, checked at every boundary
    // from 23/24 through the 32-bit maximum.
    auto enc = M(M::Fetch{c.value}).encode();
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, cat({map(2), type("fetch-v1"), text("limit"), from_hex(c.tail)})) << c.value;
  }
  auto big = M(M::FetchResult{{WireEnvelope{{}, {}, {}, UINT64_MAX}}, false}).encode();
  ASSERT_TRUE(big);
  const Bytes tail = from_hex("1b ffffffffffffffff 68 6861735f6d6f7265 f4");
  // Reverse iterators compare only the end of the encoding: the nine-byte head for UINT64_MAX,
  // then the has_more key and false.
  EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), big->rbegin()));
}

TEST(RelayMessageEncode, OnlyDeliverAndDoziTunnelAreSizeChecked) {
  const struct {
    M message;
    std::string error;  // empty: encodes
  } cases[] = {
      {M::DoziTunnel{seq(32), Bytes(4096)}, ""},
      {M::DoziTunnel{seq(32), Bytes(4097)}, "envelope too large: 4097 bytes (max 4096)"},
      {M::Deliver{seq(32), Bytes(1'052'672)}, ""},
      {M::Deliver{seq(32), Bytes(1'052'673)}, "envelope too large: 1052673 bytes (max 1052672)"},
      {M::DoziInbound{seq(32), Bytes(70'000)}, ""},
      {M::Error{"big", std::string(70'000, 'x')}, ""},
  };
  for (const auto& c : cases) {
    // The leading 9 is a sentinel byte. encode_into appends after it, so a success is decoded from
    // offset 1, and a refusal must leave exactly {9}.
    Bytes out = {9};
    auto r = c.message.encode_into(out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.message.name() << ": " << r.error().display();
      auto back = M::decode(ByteSpan(out).subspan(1));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, c.message);
    } else {
      ASSERT_FALSE(r);
      // The limits are 4096 payload bytes for DoziTunnel and 1052672 for Deliver, and one byte
      // over each is refused. DoziInbound and Error carry 70000 bytes and still encode.
      ASSERT_TRUE(r.error().is<error::EnvelopeTooLarge>());
      EXPECT_EQ(r.error().display(), c.error);
      EXPECT_EQ(out, Bytes{9}) << "nothing may be written";
    }
  }
}

TEST(RelayMessageEncode, TextThatIsNotUtf8IsRefused) {
  // A lone 0xff byte can never occur in UTF-8, so the encoder refuses the `msg` field and names
  // it.
  auto r = M(M::Error{"code", std::string("bad \xff text")}).encode();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cbor: encode: text field `msg` is not valid UTF-8");
}

TEST(RelayMessageCodec, EveryVariantRoundTrips) {
  // The cases include edge values: the u32 and u64 maxima, a default WireEnvelope, an empty
  // envelope list, an empty ack id, an empty version string, an empty payload, and a 31-byte key.
  const M messages[] = {
      M::Deliver{seq(32), seq(300)},
      M::DeliverResult{seq(16)},
      M::Fetch{UINT32_MAX},
      M::FetchResult{{WireEnvelope{seq(16), seq(32), seq(40), UINT64_MAX}, WireEnvelope{}}, true},
      M::FetchResult{{}, false},
      M::Ack{{seq(16, 200), {}, {0}}},
      M::AckResult{7},
      M::Error{"bad-request", "caf\xc3\xa9 \"quoted\"\n"},
      M::Hello{"1.2", 1'052'672},
      M::DoziAttach{},
      M::DoziAttachAck{"", 4096},
      M::DoziTunnel{seq(32), {}},
      M::DoziInbound{seq(31), seq(4096)},
      M::DoziUnreachable{seq(32)},
  };
  for (const M& m : messages) {
    auto enc = m.encode();
    ASSERT_TRUE(enc) << m;
    auto dec = M::decode(*enc);
    ASSERT_TRUE(dec) << m << ": " << dec.error().display();
    EXPECT_EQ(*dec, m);
  }
}

// ---- Decoding what other encoders may write ----

TEST(RelayMessageDecode, AcceptsOtherLayoutsOfTheSameMessage) {
  // Every input below must decode to this same message. Unknown entries are skipped, key order is
  // free, the array form is positional after the tag, byte fields may arrive as text or integer
  // arrays, and trailing bytes after the message are ignored.
  const M inbound = M::DoziInbound{{1, 2, 3}, {4, 5}};
  const Bytes from = {1, 2, 3};
  const Bytes payload = {4, 5};
  const struct {
    const char* what;
    Bytes input;
  } cases[] = {
      {"payload before type, unknown keys",
       cat({map(4), text("payload"), bstr(payload), text("extra"), arr(2), uint(1), map(0), type("dozi-inbound-v1"),
            text("from"), bstr(from)})},
      {"byte string tag and keys",
       cat({map(3), bstr(Bytes{'t', 'y', 'p', 'e'}), bstr(Bytes{'d', 'o', 'z', 'i', '-', 'i', 'n', 'b', 'o', 'u', 'n',
                                                           'd', '-', 'v', '1'}),
            text("from"), bstr(from), text("payload"), bstr(payload)})},
      {"array form", cat({arr(3), text("dozi-inbound-v1"), bstr(from), bstr(payload)})},
      {"byte fields as text and integer arrays",
       cat({map(3), type("dozi-inbound-v1"), text("from"), text("\x01\x02\x03"), text("payload"), arr(2), uint(4),
            uint(5)})},
      {"indefinite lengths, tags and long heads",
       cat({from_hex("bf"), type("dozi-inbound-v1"), text("from"), from_hex("5f 41 01 42 0203 ff"), text("payload"),
            from_hex("c2 5a 00000002 0405"), from_hex("ff")})},
      {"non-string key and trailing bytes",
       cat({map(4), uint(7), uint(8), type("dozi-inbound-v1"), text("from"), bstr(from), text("payload"),
            bstr(payload), from_hex("ffff")})},
  };
  for (const auto& c : cases) {
    auto r = M::decode(c.input);
    ASSERT_TRUE(r) << c.what << ": " << r.error().display();
    EXPECT_EQ(*r, inbound) << c.what;
  }
}

TEST(RelayMessageDecode, AckIdsMustBeIntegerArrays) {
  // On decode, ids must also be integer arrays; the byte-string form accepted for other byte
  // fields is refused here.
  auto ok = M::decode(cat({map(2), type("ack-v1"), text("ids"), arr(1), arr(2), uint(1), uint(2)}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, M(M::Ack{{{1, 2}}}));
  EXPECT_EQ(decode_error(cat({map(2), type("ack-v1"), text("ids"), arr(1), bstr({1, 2})})),
            "cbor: decode: invalid type: byte array, expected a sequence");
}

TEST(RelayMessageDecode, ReportsFaultsInSerdeWording) {
  const Bytes k32 = seq(32);
  std::string all_tags;
  // Builds the expected list in the form "`a`, `b`, ...", following the order of wire_tags().
  for (auto t : wire_tags()) all_tags += (all_tags.empty() ? "`" : ", `") + std::string(t) + "`";
  const struct {
    const char* what;
    Bytes input;
    std::string description;
  } cases[] = {
      {"unknown tag", cat({map(1), type("dozi-attach-v2")}),
       "unknown variant `dozi-attach-v2`, expected one of " + all_tags},
      {"no type", cat({map(1), text("to"), bstr(k32)}), "missing field `type`"},
      {"empty array", arr(0), "missing field `type`"},
      {"type twice", cat({map(2), type("dozi-attach-v1"), type("dozi-attach-v1")}), "duplicate field `type`"},
      {"tag not a string", cat({map(1), text("type"), uint(8)}),
       "invalid type: integer `8`, expected variant identifier"},
      {"missing field", cat({map(2), type("dozi-tunnel-v1"), text("to"), bstr(k32)}), "missing field `payload`"},
      {"duplicate field",
       cat({map(4), type("dozi-tunnel-v1"), text("to"), bstr(k32), text("to"), bstr(k32), text("payload"), bstr({})}),
       "duplicate field `to`"},
      {"array too short", cat({arr(2), text("dozi-tunnel-v1"), bstr(k32)}),
       "invalid length 1, expected struct variant RelayMessage::DoziTunnel with 2 elements"},
      {"array too long", cat({arr(3), text("dozi-unreachable-v1"), bstr(k32), uint(1)}),
       "invalid length 2, expected 1 elements in sequence"},
      {"envelope array too short",
       cat({map(3), type("fetch-result-v1"), text("envelopes"), arr(1), arr(3), bstr({}), bstr({}), bstr({}),
            text("has_more"), from_hex("f4")}),
       "invalid length 3, expected struct WireEnvelope with 4 elements"},
      {"envelope missing field",
       cat({map(3), type("fetch-result-v1"), text("envelopes"), arr(1), map(3), text("id"), bstr({}), text("from"),
            bstr({}), text("envelope"), bstr({}), text("has_more"), from_hex("f4")}),
       "missing field `created_at`"},
      {"u32 overflow", cat({map(2), type("fetch-v1"), text("limit"), uint(4294967296)}),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", cat({map(2), type("fetch-v1"), text("limit"), from_hex("20")}),
       "invalid value: integer `-1`, expected u32"},
      {"byte over 255", cat({map(2), type("dozi-unreachable-v1"), text("to"), arr(1), uint(256)}),
       "invalid value: integer `256`, expected u8"},
      {"bytes as text field", cat({map(3), type("error-v1"), text("code"), bstr({}), text("msg"), text("")}),
       "invalid type: byte array, expected a string"},
      {"int as bool",
       cat({map(3), type("fetch-result-v1"), text("envelopes"), arr(0), text("has_more"), uint(1)}),
       "invalid type: integer `1`, expected a boolean"},
      {"map as bytes", cat({map(2), type("dozi-unreachable-v1"), text("to"), map(0)}),
       "invalid type: map, expected byte array"},
      {"not a map", text("hi"), "invalid type: string \"hi\", expected internally tagged enum RelayMessage"},
      {"empty input", {}, "unexpected end of input"},
      {"truncated byte string", cat({map(2), type("dozi-unreachable-v1"), text("to"), from_hex("5820 0102")}),
       "unexpected end of input"},
      {"huge declared length", cat({map(2), type("dozi-unreachable-v1"), text("to"), from_hex("5b ffffffffffffffff")}),
       "unexpected end of input"},
      {"reserved additional info", cat({map(2), type("dozi-attach-v1"), text("x"), from_hex("1c")}),
       "syntax error at offset 23"},
      {"stray break", cat({map(2), type("dozi-attach-v1"), text("x"), from_hex("ff")}), "syntax error at offset 23"},
      {"invalid utf-8", cat({map(2), type("dozi-attach-v1"), text("x"), from_hex("62 c328")}),
       "invalid UTF-8 in text string at offset 23"},
  };
  // Every description is prefixed with the "cbor: decode: " wording that decode_error returns.
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error(c.input), "cbor: decode: " + c.description) << c.what;
  }
}

TEST(RelayMessageDecode, NestingDeeperThan256IsRejected) {
  // The message map is level 1, so 255 nested arrays in an unknown field
  // reach level 256.
  auto nested = [](size_t levels) {
    // The offset cases count from here: map(2) is 1 byte, the type entry is 20, and text("x") is
    // 2. That puts the bad byte at offset 23.
    Bytes b = cat({map(2), type("dozi-attach-v1"), text("x")});
    // 0x81 is arr(1), a one-element array, so each byte opens one more level; the final 0x00 is
    // uint(0), which closes them all.
    b.insert(b.end(), levels, 0x81);
    b.push_back(0x00);
    return b;
  };
  EXPECT_TRUE(M::decode(nested(255)));
  // One level more than the passing case hits the limit, and the very deep input fails the same
  // way.
  EXPECT_EQ(decode_error(nested(256)), "cbor: decode: recursion limit exceeded");
  EXPECT_EQ(decode_error(nested(100'000)), "cbor: decode: recursion limit exceeded");
}

TEST(RelayMessageDebug, RendersLikeTheDerivedDebugFormat) {
  const struct {
    M message;
    const char* text;
  } cases[] = {
      {M::DoziAttach{}, "DoziAttach"},
      {M::Hello{"1", 5}, "Hello { version: \"1\", max_envelope_bytes: 5 }"},
      {M::DoziTunnel{{1, 2}, {}}, "DoziTunnel { to: [1, 2], payload: [] }"},
      {M::Ack{{{1, 2}}}, "Ack { ids: [[1, 2]] }"},
      {M::Error{"c", "say \"hi\"\\\n\x01"}, "Error { code: \"c\", msg: \"say \\\"hi\\\"\\\\\\n\\u{1}\" }"},
      {M::FetchResult{{WireEnvelope{{1}, {2}, {3}, 5}}, true},
       "FetchResult { envelopes: [WireEnvelope { id: [1], from: [2], envelope: [3], created_at: 5 }], has_more: true "
       "}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.debug(), c.text);
}

}  // namespace
}  // namespace kelm_relay::message
