// The hash, MAC and key-derivation functions of the link protocol, all over
// BLAKE2s: HMAC-BLAKE2s (RFC 2104, 64-byte block), the keyed BLAKE2s-128 MAC,
// BLAKE2s-256 of a concatenation, and the chained-HMAC derivations KDF1/2/3.
// Pure functions; safe on any thread. Intermediate keys are wiped.
#pragma once

#include <array>

#include "crypto/crypto.hpp"

namespace vonu_dozi_core {

using Key32 = vonu_dozi_crypto::Key32;
using Mac16 = std::array<uint8_t, 16>;
using vonu_dozi_crypto::ByteSpan;

// HMAC with BLAKE2s-256 as the hash; data of any length, including empty.
Key32 hmac(const Key32& key, ByteSpan data);

// Keyed BLAKE2s with a 32-byte key and a 16-byte digest (RFC 7693 keyed mode).
Mac16 mac1(const Key32& key, ByteSpan data);

// BLAKE2s-256(a || b).
Key32 hash2(ByteSpan a, ByteSpan b);

// T0 = hmac(chaining_key, input); T1 = hmac(T0, 0x01);
// T2 = hmac(T0, T1 || 0x02); T3 = hmac(T0, T2 || 0x03).
// kdf1 gives T1, kdf2 T1 and T2, kdf3 T1 to T3. The input may be empty.
Key32 kdf1(const Key32& chaining_key, ByteSpan input);
std::array<Key32, 2> kdf2(const Key32& chaining_key, ByteSpan input);
std::array<Key32, 3> kdf3(const Key32& chaining_key, ByteSpan input);

}  // namespace vonu_dozi_core
