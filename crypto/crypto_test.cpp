// Known-answer tests of the crypto wrapper against the public vectors of the
// standards it implements, plus the behaviours the protocol code relies on:
// all-zero X25519 results instead of errors, authentication failures that
// leave no plaintext behind, and a random source tests can replace.
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vonu_dozi_crypto {
namespace {

// Reads two hex digits at a time. A trailing odd digit is dropped because the loop needs i + 1 <
// size, so "abc" gives the single byte 0xab. A non-hex pair makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies the decoded bytes into a zeroed key. An input shorter than 64 digits leaves the remaining
// bytes zero.
Key32 key_hex(std::string_view hex) {
  Bytes b = from_hex(hex);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Lowercase, high nibble first, two characters per byte: 0x5f becomes "5f". This is the form the
// expected vectors are written in.
std::string to_hex(ByteSpan b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Views the characters as bytes without copying. The span is valid only while the string's storage
// lives; literals last for the whole run.
ByteSpan text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Gives the bytes 0, 1, ..., n-1, wrapping at 256. For example, seq(3) is 00 01 02.
Bytes seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// The deterministic byte sequence of the RFC 7693 self-test (Appendix E).
Bytes selftest_seq(size_t len, uint32_t seed) {
  // A Fibonacci-style recurrence modulo 2^32. a starts at the seed times a fixed multiplier and b
  // at 1, and each output byte is the top 8 bits of a + b. The same seed and length always give
  // the same bytes.
  Bytes out(len);
  uint32_t a = 0xDEAD4BAD * seed;
  uint32_t b = 1;
  for (size_t i = 0; i < len; ++i) {
    uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = static_cast<uint8_t>(t >> 24);
  }
  return out;
}

// ---- BLAKE2 --------------------------------------------------------------

TEST(Blake2s, Rfc7693Abc) {
  // Checks the one-shot unkeyed 32-byte digest of a three-byte input.
  EXPECT_EQ(to_hex(blake2s256(text("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// RFC 7693 Appendix E: one hash over unkeyed and keyed digests of every size
// class, for inputs around the block boundary.
TEST(Blake2s, Rfc7693SelfTest) {
  // Absorbs 4 digest sizes times 6 input lengths times 2 (unkeyed and keyed), which is 48 digests.
  // Only the final hash is compared, so one wrong digest anywhere changes it.
  Blake2s256 grand;
  for (size_t outlen : {16, 20, 28, 32}) {
    for (size_t inlen : {0, 3, 64, 65, 255, 1024}) {
      // The input is seeded by its own length and the key by the digest length. md is sized
      // outlen, and that size is what selects the digest length in blake2s_keyed.
      Bytes in = selftest_seq(inlen, static_cast<uint32_t>(inlen));
      Bytes md(outlen);
      blake2s_keyed(md, {}, in);  // no key: plain BLAKE2s of this length
      grand.update(md);
      Bytes key = selftest_seq(outlen, static_cast<uint32_t>(outlen));
      blake2s_keyed(md, key, in);
      grand.update(md);
    }
  }
  EXPECT_EQ(to_hex(grand.finish()), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

// Keyed BLAKE2s known answers of the BLAKE2 reference (blake2s-kat.txt:
// key 00..1f, input 00..n-1, 32-byte digest) around the block boundary.
TEST(Blake2s, KeyedReferenceKnownAnswers) {
  // The key is the bytes 00 to 1f; each input is 00 up to n-1.
  const Bytes key = seq(32);
  const std::pair<size_t, std::string_view> cases[] = {
      {0, "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49"},
      {1, "40d15fee7c328830166ac3f918650f807e7e01e177258cdc0a39b11f598066f1"},
      {2, "6bb71300644cd3991b26ccd4d274acd1adeab8b1d7914546c1198bbe9fc9d803"},
      {63, "c65382513f07460da39833cb666c5ed82e61b9e998f4b0c4287cee56c3cc9bcd"},
      {64, "8975b0577fd35566d750b362b0897a26c399136df07bababbde6203ff2954ed4"},
      {65, "21fe0ceb0052be7fb0f004187cacd7de67fa6eb0938d927677f2398c132317a8"},
      {255, "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd"},
  };
  for (const auto& [n, want] : cases) {
    // A Key32 output asks for the full 32-byte digest.
    Key32 md;
    blake2s_keyed(md, key, seq(n));
    EXPECT_EQ(to_hex(md), want) << "input length " << n;
  }
  // 16-byte digests, the size the link MAC uses.
  std::array<uint8_t, 16> mac;
  // Empty input with a 16-byte digest. The key is still mixed in, so this differs from the unkeyed
  // digest of nothing.
  blake2s_keyed(mac, key, {});
  EXPECT_EQ(to_hex(mac), "9536f9b267655743dee97b8a670f9f53");
  blake2s_keyed(mac, key, seq(116));
  EXPECT_EQ(to_hex(mac), "072e94ffbfc684bd8ab2a1b9dade2fd5");
}

// The split points cover an empty first part, one byte, both sides of the 64-byte block edge, two
// full blocks, and all data in the first part. Every split must give the one-shot digest.
TEST(Blake2s, IncrementalEqualsOneShotAtEverySplit) {
  const Bytes data = selftest_seq(200, 7);
  const Key32 whole = blake2s256(data);
  for (size_t split : {0, 1, 63, 64, 65, 128, 199, 200}) {
    Blake2s256 h;
    h.update(ByteSpan(data).first(split)).update(ByteSpan(data).subspan(split));
    EXPECT_EQ(h.finish(), whole) << "split " << split;
  }
  // The two-span overload must match too, including an empty first span and a one-byte second
  // span.
  for (size_t split : {0, 64, 199}) {
    EXPECT_EQ(blake2s256(ByteSpan(data).first(split), ByteSpan(data).subspan(split)), whole) << "split " << split;
  }
  // Moving the hasher after 10 bytes must carry the absorbed state into the new object. The
  // moved-from object is not touched afterwards.
  Blake2s256 moved_from;
  moved_from.update(ByteSpan(data).first(10));
  Blake2s256 moved = std::move(moved_from);
  moved.update(ByteSpan(data).subspan(10));
  EXPECT_EQ(moved.finish(), whole);
}

TEST(Blake2b, Rfc7693AbcAndShortDigest) {
  std::array<uint8_t, 64> md512;
  blake2b(md512, text("abc"));
  EXPECT_EQ(to_hex(md512),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // The digest length enters BLAKE2's parameter block, so the 32-byte digest has its own value and
  // is not the first half of the 64-byte one.
  Key32 md256;
  blake2b(md256, text("abc"));
  EXPECT_EQ(to_hex(md256), "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  // An incremental hasher built for 32 bytes, fed across an uneven split, must match the one-shot
  // result.
  Blake2b inc(32);
  inc.update(text("a")).update(text("bc"));
  Key32 md_inc;
  inc.finish(md_inc);
  EXPECT_EQ(md_inc, md256);
}

// ---- X25519 --------------------------------------------------------------

TEST(X25519, Rfc7748ScalarMultiplication) {
  // x25519 applies the scalar clamping itself, so these scalars are passed unmodified.
  EXPECT_EQ(to_hex(x25519(key_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                          key_hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(to_hex(x25519(key_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                          key_hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// Starts with k = u = the base point 9. Each round sets k to x25519(k, u) and u to the old k. The
// value is checked after round 1 and after round 1000, which makes 1000 scalar multiplications.
TEST(X25519, Rfc7748IteratedOneAndThousand) {
  Key32 k{};
  k[0] = 9;
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    Key32 r = x25519(k, u);
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748DiffieHellmanThroughBothInterfaces) {
  const Key32 a = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const std::string a_pub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
  const std::string b_pub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

  // Public keys and the shared secret must agree between the free functions and the class, in both
  // directions.
  EXPECT_EQ(to_hex(x25519_public(a)), a_pub);
  EXPECT_EQ(to_hex(x25519_public(b)), b_pub);
  EXPECT_EQ(to_hex(x25519(a, key_hex(b_pub))), shared);
  EXPECT_EQ(to_hex(x25519(b, key_hex(a_pub))), shared);

  X25519PrivateKey ka(a);
  EXPECT_EQ(to_hex(ka.public_key()), a_pub);
  // The same object serves several peers in turn.
  EXPECT_EQ(to_hex(ka.dh(key_hex(b_pub))), shared);
  // Using its own public key as the peer gives the same value as the free function, so dh keeps
  // nothing per peer between calls.
  EXPECT_EQ(ka.dh(key_hex(a_pub)), x25519(a, key_hex(a_pub)));
  EXPECT_EQ(to_hex(ka.dh(key_hex(b_pub))), shared);

  // A supplied public key is taken as given; the secret comes from the
  // private key alone.
  X25519PrivateKey kb(b, key_hex(b_pub));
  EXPECT_EQ(to_hex(kb.public_key()), b_pub);
  // The move must transfer the imported key and any derivation context, so dh still works on the
  // new object.
  X25519PrivateKey moved = std::move(kb);
  EXPECT_EQ(to_hex(moved.dh(key_hex(a_pub))), shared);
}

// libcrypto refuses low-order points; the protocol wants the all-zero value.
TEST(X25519, LowOrderPointsGiveZeros) {
  const Key32 scalar = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 low_order[] = {
      Key32{},                                                                             // 0
      key_hex("0100000000000000000000000000000000000000000000000000000000000000"),          // 1
      key_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),          // order 8
      key_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),          // order 8
  };
  // One object is used for every rejected point, then a proper one, to show a refused derivation
  // leaves it usable.
  X25519PrivateKey key(scalar);
  for (const Key32& p : low_order) {
    EXPECT_EQ(x25519(scalar, p), Key32{}) << to_hex(p);
    EXPECT_EQ(key.dh(p), Key32{}) << to_hex(p);
  }
  // A proper point still works on the same object afterwards.
  EXPECT_EQ(to_hex(key.dh(key_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"))),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// The per-thread peer object must not mix up concurrent derivations.
TEST(X25519, ConcurrentDerivationsStayCorrect) {
  // Threads with even numbers hold key a and odd ones hold key b. Each thread also calls the free
  // x25519, which runs on per-thread state. That gives 4 × 10 × 2 = 80 checks, counted atomically
  // because the threads cannot report through gtest.
  const Key32 a = key_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = key_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key32 a_pub = x25519_public(a);
  const Key32 b_pub = x25519_public(b);
  const Key32 shared = x25519(a, b_pub);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      X25519PrivateKey mine(t % 2 == 0 ? a : b);
      for (int i = 0; i < 10; ++i) {
        if (mine.dh(t % 2 == 0 ? b_pub : a_pub) != shared) ++wrong;
        if (x25519(b, a_pub) != shared) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- ChaCha20-Poly1305 ---------------------------------------------------

struct Rfc8439 {
  Key32 key = key_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  // Nonce12 is a fixed array, so an immediately invoked lambda fills it from hex.
  Nonce12 nonce = [] {
    Nonce12 n{};
    Bytes b = from_hex("070000004041424344454647");
    std::copy(b.begin(), b.end(), n.begin());
    return n;
  }();
  Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  // The ciphertext, as long as the plaintext, followed by the 16-byte tag.
  std::string sealed_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // tag
};

TEST(ChaChaPoly, Rfc8439Section2_8_2) {
  Rfc8439 v;
  EXPECT_EQ(to_hex(aead_seal(v.key, v.nonce, v.aad, text(v.plaintext))), v.sealed_hex);

  ChaChaPoly aead(v.key);
  // Sized plaintext plus tag, as seal requires.
  Bytes out(v.plaintext.size() + kTagLen);
  // Twice on the same object: the reused context must start afresh.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(aead.seal(v.nonce, v.aad, text(v.plaintext), out));
    EXPECT_EQ(to_hex(out), v.sealed_hex);
    Bytes plain(v.plaintext.size());
    ASSERT_TRUE(aead.open(v.nonce, v.aad, out, plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), v.plaintext);
  }
  Bytes plain;
  ASSERT_TRUE(aead_open(v.key, v.nonce, v.aad, from_hex(v.sealed_hex), plain));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), v.plaintext);
}

// buf holds the plaintext followed by 16 spare bytes. Seal reads the first part and writes the
// whole buffer; open reads the whole buffer and writes back the first part. Both alias at the same
// start address.
TEST(ChaChaPoly, SealsAndOpensInPlace) {
  Rfc8439 v;
  Bytes buf(v.plaintext.begin(), v.plaintext.end());
  buf.resize(buf.size() + kTagLen);
  ChaChaPoly aead(v.key);
  ASSERT_TRUE(aead.seal(v.nonce, v.aad, ByteSpan(buf).first(v.plaintext.size()), buf));
  EXPECT_EQ(to_hex(buf), v.sealed_hex);
  ASSERT_TRUE(aead.open(v.nonce, v.aad, buf, MutByteSpan(buf).first(v.plaintext.size())));
  // The cast gives the signed type used for iterator arithmetic.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(v.plaintext.size())), v.plaintext);
}

// Any change to ciphertext, tag, nonce or associated data fails, and the
// output buffer is left zeroed rather than holding unauthenticated bytes.
TEST(ChaChaPoly, RejectsTamperingAndLeavesNoPlaintext) {
  Rfc8439 v;
  const Bytes sealed = from_hex(v.sealed_hex);
  ChaChaPoly aead(v.key);
  // out is prefilled with 0xAA so that zeroing on failure can be seen. The one-shot helper must
  // reject the same input as the object.
  auto expect_rejected = [&](const Nonce12& nonce, const Bytes& aad, const Bytes& input, const char* what) {
    Bytes out(input.size() - kTagLen, 0xAA);
    EXPECT_FALSE(aead.open(nonce, aad, input, out)) << what;
    EXPECT_EQ(out, Bytes(out.size(), 0)) << what;
    Bytes one_shot;
    EXPECT_FALSE(aead_open(v.key, nonce, aad, input, one_shot)) << what;
  };
  // Flips the first ciphertext byte, the last ciphertext byte, the first tag byte and the last tag
  // byte in turn.
  for (size_t pos : {size_t{0}, sealed.size() - kTagLen - 1, sealed.size() - kTagLen, sealed.size() - 1}) {
    Bytes bad = sealed;
    bad[pos] ^= 0x01;
    expect_rejected(v.nonce, v.aad, bad, "flipped byte");
  }
  Nonce12 other_nonce = v.nonce;
  other_nonce[11] ^= 1;
  expect_rejected(other_nonce, v.aad, sealed, "other nonce");
  Bytes other_aad = v.aad;
  other_aad.pop_back();
  expect_rejected(v.nonce, other_aad, sealed, "other aad");

  // 15 bytes, shorter than a tag, must fail before any output sizing.
  Bytes too_short(kTagLen - 1);
  Bytes out;
  EXPECT_FALSE(aead_open(v.key, v.nonce, {}, too_short, out));
}

TEST(ChaChaPoly, EmptyPlaintextIsATagOnly) {
  const Key32 key = key_hex("0101010101010101010101010101010101010101010101010101010101010101");
  // An empty plaintext seals to exactly the 16-byte tag.
  const Bytes sealed = aead_seal(key, counter_nonce(0), {}, {});
  ASSERT_EQ(sealed.size(), kTagLen);
  ChaChaPoly aead(key);
  // An empty out fits sealed.size() - 16 = 0. Counter 1 gives a different nonce, so the same tag
  // must fail.
  Bytes out;
  EXPECT_TRUE(aead.open(counter_nonce(0), {}, sealed, out));
  EXPECT_FALSE(aead.open(counter_nonce(1), {}, sealed, out));
}

TEST(ChaChaPoly, CounterNonceIsFourZerosThenLittleEndian) {
  // Counter 1 puts 01 at byte 4 after the four zero bytes. Higher counter bytes follow in
  // little-endian order.
  EXPECT_EQ(to_hex(counter_nonce(1)), "000000000100000000000000");
  EXPECT_EQ(to_hex(counter_nonce(0x0102030405060708)), "000000000807060504030201");
}

// ---- Utilities -----------------------------------------------------------

TEST(Utilities, ConstantTimeEquality) {
  const Bytes a = from_hex("00112233");
  EXPECT_TRUE(ct_equal(a, from_hex("00112233")));
  EXPECT_FALSE(ct_equal(a, from_hex("00112232")));
  EXPECT_FALSE(ct_equal(a, from_hex("10112233")));
  // The lengths differ here, which gives false even though the shorter value is a prefix.
  EXPECT_FALSE(ct_equal(a, from_hex("001122")));
  EXPECT_TRUE(ct_equal({}, {}));
}

TEST(Utilities, CleanseZeroes) {
  Bytes secret = from_hex("deadbeefdeadbeef");
  cleanse(secret.data(), secret.size());
  EXPECT_EQ(secret, Bytes(8, 0));
  // A null pointer with zero length must not fault.
  cleanse(nullptr, 0);  // harmless
}

TEST(Utilities, RandomSourceCanBeReplacedAndRestored) {
  // The fake source writes 1, 2, 3, ... starting afresh at each call.
  set_random_source([](MutByteSpan out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
  });
  // random_u32 reads four drawn bytes as little-endian, so 01 02 03 04 becomes 0x04030201.
  // random_key draws its own 32 bytes, so its last byte is 32.
  EXPECT_EQ(random_u32(), 0x04030201u);  // little-endian
  EXPECT_EQ(random_key()[31], 32);
  // An empty function puts the system source back.
  set_random_source({});
  // The system source: two 32-byte draws are (with overwhelming odds) distinct.
  EXPECT_NE(random_key(), random_key());
}

}  // namespace
}  // namespace vonu_dozi_crypto
