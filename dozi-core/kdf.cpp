/*
 * Implements HMAC over BLAKE2s-256 and the chained KDF built on it. hmac hashes the data under the
 * key XOR the inner pad, then hashes that digest under the key XOR the outer pad. derive computes
 * T0 once and chains each Ti from the previous output plus a counter byte. kdf1, kdf2 and kdf3
 * return the first one, two or three outputs, and temporaries holding key material are wiped with
 * cleanse.
 */
#include "dozi-core/kdf.hpp"

namespace vonu_dozi_core {

namespace vc = vonu_dozi_crypto;

namespace {
constexpr size_t kBlock = 64;

// The key XOR a pad byte, extended to the block with the pad byte itself
// (the key's zero extension XOR the pad).
std::array<uint8_t, kBlock> padded(const Key32& key, uint8_t pad) {
  std::array<uint8_t, kBlock> block;
  for (size_t i = 0; i < key.size(); ++i) block[i] = key[i] ^ pad;
  // A 32-byte key fills only half the 64-byte block; its zero extension XOR pad is the pad byte
  // itself, so bytes 32..63 are all pad.
  for (size_t i = key.size(); i < kBlock; ++i) block[i] = pad;
  return block;
}

// The KDF's T1..Tn under T0 = hmac(chaining_key, input).
template <size_t N>
std::array<Key32, N> derive(const Key32& chaining_key, ByteSpan input) {
  Key32 t0 = hmac(chaining_key, input);
  std::array<Key32, N> out;
  const uint8_t one = 0x01;
  out[0] = hmac(t0, {&one, 1});
  // Holds the previous output followed by a counter byte. For N = 3, i = 1 hashes T1 || 0x02 into
  // T2 and i = 2 hashes T2 || 0x03 into T3; for N = 1 the loop never runs.
  std::array<uint8_t, 33> prev;
  for (size_t i = 1; i < N; ++i) {
    std::copy(out[i - 1].begin(), out[i - 1].end(), prev.begin());
    prev[32] = static_cast<uint8_t>(i + 1);
    out[i] = hmac(t0, prev);
  }
  vc::cleanse(t0.data(), t0.size());
  vc::cleanse(prev.data(), prev.size());
  return out;
}
}  // namespace

Key32 hmac(const Key32& key, ByteSpan data) {
  auto pad = padded(key, 0x36);
  // The inner hash covers the key^0x36 block followed by data; the same buffer is then refilled
  // with key^0x5c for the outer hash over inner.
  Key32 inner = vc::blake2s256(pad, data);
  pad = padded(key, 0x5c);
  Key32 out = vc::blake2s256(pad, inner);
  vc::cleanse(pad.data(), pad.size());
  vc::cleanse(inner.data(), inner.size());
  return out;
}

Mac16 mac1(const Key32& key, ByteSpan data) {
  Mac16 out;
  vc::blake2s_keyed(out, key, data);
  return out;
}

Key32 hash2(ByteSpan a, ByteSpan b) { return vc::blake2s256(a, b); }

Key32 kdf1(const Key32& chaining_key, ByteSpan input) { return derive<1>(chaining_key, input)[0]; }

std::array<Key32, 2> kdf2(const Key32& chaining_key, ByteSpan input) { return derive<2>(chaining_key, input); }

std::array<Key32, 3> kdf3(const Key32& chaining_key, ByteSpan input) { return derive<3>(chaining_key, input); }

}  // namespace vonu_dozi_core
