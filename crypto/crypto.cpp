#include "crypto/crypto.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <blake2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace vonu_dozi_crypto {

static_assert(sizeof(blake2s_state) <= 256, "Blake2s256 state buffer too small");
static_assert(sizeof(blake2b_state) <= 512, "Blake2b state buffer too small");

namespace {
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal crypto failure: %s\n", what);
  std::abort();
}
}  // namespace

// ---- BLAKE2s -------------------------------------------------------------

Blake2s256::Blake2s256() {
  if (blake2s_init(reinterpret_cast<blake2s_state*>(state_), 32) != 0) fatal("blake2s_init");
}

Blake2s256& Blake2s256::update(ByteSpan data) {
  blake2s_update(reinterpret_cast<blake2s_state*>(state_), data.data(), data.size());
  return *this;
}

Key32 Blake2s256::finish() {
  Key32 out;
  blake2s_final(reinterpret_cast<blake2s_state*>(state_), out.data(), out.size());
  return out;
}

Key32 blake2s256(ByteSpan data) { return Blake2s256().update(data).finish(); }

void blake2s_keyed(MutByteSpan out, ByteSpan key, ByteSpan data) {
  if (blake2s(out.data(), data.data(), key.data(), out.size(), data.size(), key.size()) != 0) {
    fatal("blake2s keyed");
  }
}

// ---- BLAKE2b -------------------------------------------------------------

Blake2b::Blake2b(size_t out_len) : out_len_(out_len) {
  if (blake2b_init(reinterpret_cast<blake2b_state*>(state_), out_len) != 0) fatal("blake2b_init");
}

Blake2b& Blake2b::update(ByteSpan data) {
  blake2b_update(reinterpret_cast<blake2b_state*>(state_), data.data(), data.size());
  return *this;
}

void Blake2b::finish(MutByteSpan out) {
  if (out.size() != out_len_) fatal("blake2b output length");
  blake2b_final(reinterpret_cast<blake2b_state*>(state_), out.data(), out.size());
}

void blake2b(MutByteSpan out, ByteSpan data) {
  if (::blake2b(out.data(), data.data(), nullptr, out.size(), data.size(), 0) != 0) fatal("blake2b");
}

// ---- X25519 --------------------------------------------------------------

namespace {
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
}  // namespace

Key32 x25519(const Key32& scalar, const Key32& point) {
  Key32 out{};
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), point.size()));
  if (!priv || !peer) fatal("x25519 key import");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) <= 0) {
    fatal("x25519 derive setup");
  }
  size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != 32) {
    // libcrypto refuses an all-zero shared secret (a low-order point); the
    // protocol uses the value as it comes.
    out.fill(0);
  }
  return out;
}

Key32 x25519_public(const Key32& private_key) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!priv) fatal("x25519 key import");
  Key32 out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len) <= 0 || len != 32) fatal("x25519 public");
  return out;
}

// ---- ChaCha20-Poly1305 ---------------------------------------------------

Nonce12 counter_nonce(uint64_t counter) {
  Nonce12 n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

namespace {
EVP_CIPHER_CTX* new_ctx(const Key32& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("EVP_CIPHER_CTX_new");
  int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr)
                   : EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
  if (ok != 1) fatal("chacha20-poly1305 init");
  return ctx;
}
EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }
}  // namespace

ChaChaPoly::ChaChaPoly(const Key32& key) : enc_(new_ctx(key, true)), dec_(new_ctx(key, false)) {}

ChaChaPoly::~ChaChaPoly() {
  EVP_CIPHER_CTX_free(as_ctx(enc_));
  EVP_CIPHER_CTX_free(as_ctx(dec_));
}

ChaChaPoly::ChaChaPoly(ChaChaPoly&& other) noexcept : enc_(other.enc_), dec_(other.dec_) {
  other.enc_ = nullptr;
  other.dec_ = nullptr;
}

ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(as_ctx(enc_));
    EVP_CIPHER_CTX_free(as_ctx(dec_));
    enc_ = other.enc_;
    dec_ = other.dec_;
    other.enc_ = nullptr;
    other.dec_ = nullptr;
  }
  return *this;
}

bool ChaChaPoly::seal(const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext, MutByteSpan out) {
  if (out.size() != plaintext.size() + kTagLen) return false;
  auto* ctx = as_ctx(enc_);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
}

bool ChaChaPoly::open(const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, MutByteSpan out) {
  if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen) return false;
  auto* ctx = as_ctx(dec_);
  const size_t ct_len = sealed.size() - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + ct_len, kTagLen);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (ct_len == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(ct_len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + ct_len, &len) == 1;
  if (!ok && !out.empty()) cleanse(out.data(), out.size());
  return ok;
}

Bytes aead_seal(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext) {
  Bytes out(plaintext.size() + kTagLen);
  if (!ChaChaPoly(key).seal(nonce, aad, plaintext, out)) fatal("AEAD encrypt cannot fail with valid inputs");
  return out;
}

bool aead_open(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, Bytes& out) {
  if (sealed.size() < kTagLen) return false;
  out.assign(sealed.size() - kTagLen, 0);
  return ChaChaPoly(key).open(nonce, aad, sealed, out);
}

// ---- Utilities -----------------------------------------------------------

bool ct_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {
std::mutex g_rand_mu;
std::shared_ptr<std::function<void(MutByteSpan)>> g_rand_source;
std::atomic<bool> g_rand_replaced{false};

void os_random(MutByteSpan out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("getrandom");
    }
    done += static_cast<size_t>(n);
  }
}
}  // namespace

void random_bytes(MutByteSpan out) {
  if (g_rand_replaced.load(std::memory_order_acquire)) {
    std::shared_ptr<std::function<void(MutByteSpan)>> src;
    {
      std::lock_guard lk(g_rand_mu);
      src = g_rand_source;
    }
    if (src) {
      (*src)(out);
      return;
    }
  }
  os_random(out);
}

uint32_t random_u32() {
  uint8_t b[4];
  random_bytes(b);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

Key32 random_key() {
  Key32 k;
  random_bytes(k);
  return k;
}

void set_random_source(std::function<void(MutByteSpan)> source) {
  std::lock_guard lk(g_rand_mu);
  if (source) {
    g_rand_source = std::make_shared<std::function<void(MutByteSpan)>>(std::move(source));
    g_rand_replaced.store(true, std::memory_order_release);
  } else {
    g_rand_source.reset();
    g_rand_replaced.store(false, std::memory_order_release);
  }
}

}  // namespace vonu_dozi_crypto
