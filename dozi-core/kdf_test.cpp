// The link primitives against independent references: HMAC against
// libcrypto's own HMAC over BLAKE2s-256, mac1 against keyed BLAKE2s, hash2
// against one-shot BLAKE2s, and the KDF chain against its definition.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "dozi-core/kdf.hpp"
#include "dozi-core/test_util.hpp"

namespace vonu_dozi_core {
namespace {

using namespace vonu_dozi_core::test;
namespace vc = vonu_dozi_crypto;

vc::Bytes pattern(size_t n, uint8_t seed) {
  vc::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

// HMAC as libcrypto computes it with BLAKE2s-256 (64-byte block).
Key32 openssl_hmac(const Key32& key, vc::ByteSpan data) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  Key32 out{};
  unsigned int len = 0;
  uint8_t empty = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.empty() ? &empty : data.data(), data.size(), out.data(),
       &len);
  EVP_MD_free(md);
  EXPECT_EQ(len, 32u);
  return out;
}

TEST(Kdf, HmacMatchesLibcryptoHmacBlake2s) {
  const Key32 key = array_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Empty, the KDF's 1, 32 and 33 bytes, and inputs across the block size.
  for (size_t n : {0, 1, 32, 33, 63, 64, 65, 200}) {
    const vc::Bytes data = pattern(n, static_cast<uint8_t>(n));
    EXPECT_EQ(hmac(key, data), openssl_hmac(key, data)) << n << " bytes";
  }
  // A key whose bytes flip under both pads.
  Key32 ff;
  ff.fill(0xff);
  EXPECT_EQ(hmac(ff, pattern(33, 1)), openssl_hmac(ff, pattern(33, 1)));
}

TEST(Kdf, Mac1IsKeyedBlake2s128) {
  const Key32 key = array_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The BLAKE2 reference's keyed answer for 116 bytes 00..73 (16-byte digest).
  vc::Bytes seq(116);
  for (size_t i = 0; i < seq.size(); ++i) seq[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(to_hex(mac1(key, seq)), "072e94ffbfc684bd8ab2a1b9dade2fd5");
  // The response (60) and initiation (116) prefixes.
  for (size_t n : {60, 116}) {
    const vc::Bytes data = pattern(n, 3);
    Mac16 want;
    vc::blake2s_keyed(want, key, data);
    EXPECT_EQ(mac1(key, data), want) << n << " bytes";
  }
}

TEST(Kdf, Hash2IsBlake2sOfTheConcatenationAtEverySplit) {
  const vc::Bytes data = pattern(100, 9);
  const Key32 whole = vc::blake2s256(data);
  for (size_t split = 0; split <= data.size(); ++split) {
    ASSERT_EQ(hash2(vc::ByteSpan(data).first(split), vc::ByteSpan(data).subspan(split)), whole) << split;
  }
  EXPECT_EQ(hash2({}, {}), vc::blake2s256({}));
}

TEST(Kdf, DerivationChainFollowsItsDefinition) {
  const Key32 ck = array_hex("5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
  for (const vc::Bytes& input : {vc::Bytes{}, pattern(32, 4)}) {
    const Key32 t0 = hmac(ck, input);
    const uint8_t one = 1;
    const Key32 t1 = hmac(t0, {&one, 1});
    vc::Bytes t1x(t1.begin(), t1.end());
    t1x.push_back(2);
    const Key32 t2 = hmac(t0, t1x);
    vc::Bytes t2x(t2.begin(), t2.end());
    t2x.push_back(3);
    const Key32 t3 = hmac(t0, t2x);

    EXPECT_EQ(kdf1(ck, input), t1);
    EXPECT_EQ(kdf2(ck, input), (std::array<Key32, 2>{t1, t2}));
    EXPECT_EQ(kdf3(ck, input), (std::array<Key32, 3>{t1, t2, t3}));
  }
}

}  // namespace
}  // namespace vonu_dozi_core
