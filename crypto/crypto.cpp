/*
 * Wraps the primitives the protocol needs: BLAKE2s through libcrypto, keyed BLAKE2s and BLAKE2b
 * through the reference blake2 library, X25519, ChaCha20-Poly1305 AEAD, constant-time comparison,
 * memory wiping and random bytes. Algorithm objects are fetched once per process, and contexts are
 * cached per thread or per object, so hot calls reinitialize instead of allocating. Failures that
 * valid input cannot cause end in fatal(), which aborts; failed authentication and wrong buffer
 * sizes are reported as false instead. Random bytes come from getrandom unless set_random_source
 * installs a replacement.
 */
#include "crypto/crypto.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <blake2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vonu_dozi_crypto {

// Blake2b casts its state_ storage to blake2b_state; this checks that the struct fits in 512
// bytes.
static_assert(sizeof(blake2b_state) <= 512, "Blake2b state buffer too small");

namespace {
// Prints the failing step to stderr and aborts; it never returns, so callers need no error path.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal crypto failure: %s\n", what);
  std::abort();
}
}  // namespace

// ---- BLAKE2s -------------------------------------------------------------

namespace {
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Fetched once: an implicit fetch per hash costs more than hashing a block.
const EVP_MD* blake2s_md() {
  // The static initializer runs once even with many threads, and the fetched digest is kept for
  // the life of the process.
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) fatal("BLAKE2S-256 fetch");
    return m;
  }();
  return md;
}

EVP_MD_CTX* md_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }
}  // namespace

// A failed allocation or init aborts, so a freshly constructed object always has a ready context.
Blake2s256::Blake2s256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(md_ctx(ctx_), blake2s_md(), nullptr) != 1) fatal("blake2s init");
}

Blake2s256::~Blake2s256() { EVP_MD_CTX_free(md_ctx(ctx_)); }

// The moved-from object keeps a null context; freeing null in its destructor is a no-op.
Blake2s256::Blake2s256(Blake2s256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Blake2s256& Blake2s256::operator=(Blake2s256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(md_ctx(ctx_));
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Blake2s256& Blake2s256::update(ByteSpan data) {
  if (!data.empty() && EVP_DigestUpdate(md_ctx(ctx_), data.data(), data.size()) != 1) fatal("blake2s update");
  return *this;
}

Key32 Blake2s256::finish() {
  Key32 out;
  unsigned int len = 0;
  // Aborts unless the digest fills the whole Key32.
  if (EVP_DigestFinal_ex(md_ctx(ctx_), out.data(), &len) != 1 || len != out.size()) fatal("blake2s final");
  return out;
}

Key32 blake2s256(ByteSpan data) { return blake2s256(data, {}); }

Key32 blake2s256(ByteSpan a, ByteSpan b) {
  // One context per thread, reinitialized on every call, so hashing allocates nothing after the
  // first call. a then b are hashed as one concatenated input; the one-argument form passes an
  // empty b, which is skipped.
  thread_local MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr) != 1) fatal("blake2s init");
  for (ByteSpan part : {a, b}) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) fatal("blake2s update");
  }
  Key32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) fatal("blake2s final");
  return out;
}

void blake2s_keyed(MutByteSpan out, ByteSpan key, ByteSpan data) {
  // Output length comes from out and key length from key; lengths the library rejects abort here.
  if (blake2s(out.data(), data.data(), key.data(), out.size(), data.size(), key.size()) != 0) {
    fatal("blake2s keyed");
  }
}

// ---- BLAKE2b -------------------------------------------------------------

Blake2b::Blake2b(size_t out_len) : out_len_(out_len) {
  // An out_len the library rejects aborts; finish() later requires an output of exactly this
  // length.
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

EVP_PKEY* as_pkey(void* p) { return static_cast<EVP_PKEY*>(p); }
EVP_PKEY_CTX* as_pkey_ctx(void* p) { return static_cast<EVP_PKEY_CTX*>(p); }

// Imports a private key through a per-thread import context, with `pub` as
// its public half: libcrypto takes it as given instead of computing it, and
// derives from the private key alone.
EVP_PKEY* import_private(const Key32& priv, const Key32& pub) {
  // Created once per thread and re-armed with fromdata_init before each import.
  thread_local PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) fatal("x25519 import setup");
  Key32 priv_copy = priv;  // OSSL_PARAM wants writable buffers
  Key32 pub_copy = pub;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, priv_copy.data(), priv_copy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub_copy.data(), pub_copy.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* pkey = nullptr;
  const int ok = EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params);
  // Only the private copy is wiped; the public half is not secret.
  cleanse(priv_copy.data(), priv_copy.size());
  if (ok != 1 || pkey == nullptr) fatal("x25519 key import");
  return pkey;
}

// The peer's public key as libcrypto wants it. One object per thread is
// re-pointed at each new key (a 32-byte copy) instead of importing a fresh
// one; a derivation sets it as its peer immediately before deriving.
EVP_PKEY* peer_key(const Key32& pub) {
  thread_local PkeyPtr peer;
  if (!peer) {
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
    if (!peer) fatal("x25519 public key import");
  } else if (EVP_PKEY_set1_encoded_public_key(peer.get(), pub.data(), pub.size()) != 1) {
    fatal("x25519 public key update");
  }
  // The object stays owned by the thread-local and takes a new key on the next call from the same
  // thread.
  return peer.get();
}
}  // namespace

namespace {
// Little-endian u-coordinate 9, the standard X25519 base point; the other 31 bytes are zero.
constexpr Key32 kBasePoint = {9};
}  // namespace

// libcrypto 3.0 computes an imported key's public half with its generic
// fixed-base code, which is slower than its X25519 ladder; X25519(k, 9) is
// the same value, so the key is imported with the base point standing in for
// the public half and the public key is derived through the ladder.
X25519PrivateKey::X25519PrivateKey(const Key32& private_key) : pkey_(import_private(private_key, kBasePoint)) {
  // X25519(k, 9) is the real public key, computed by the ladder through the freshly imported key.
  public_ = dh(kBasePoint);
}

// The given public key is stored as is and is not checked against the private key.
X25519PrivateKey::X25519PrivateKey(const Key32& private_key, const Key32& public_key)
    : pkey_(import_private(private_key, public_key)), public_(public_key) {}

// Either pointer may be null after a move, or derive_ when dh() was never called; the free calls
// accept null.
X25519PrivateKey::~X25519PrivateKey() {
  EVP_PKEY_CTX_free(as_pkey_ctx(derive_));
  EVP_PKEY_free(as_pkey(pkey_));
}

X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&& other) noexcept
    : pkey_(other.pkey_), derive_(other.derive_), public_(other.public_) {
  other.pkey_ = nullptr;
  other.derive_ = nullptr;
}

X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_CTX_free(as_pkey_ctx(derive_));
    EVP_PKEY_free(as_pkey(pkey_));
    pkey_ = other.pkey_;
    derive_ = other.derive_;
    public_ = other.public_;
    other.pkey_ = nullptr;
    other.derive_ = nullptr;
  }
  return *this;
}

Key32 X25519PrivateKey::dh(const Key32& peer_public) {
  // A moved-from key has no pkey_ and aborts here instead of dereferencing null.
  if (pkey_ == nullptr) fatal("x25519 key used after move");
  // The derive context is made on the first dh() and reused; only the peer changes between calls.
  if (derive_ == nullptr) {
    derive_ = EVP_PKEY_CTX_new(as_pkey(pkey_), nullptr);
    if (derive_ == nullptr || EVP_PKEY_derive_init(as_pkey_ctx(derive_)) != 1) fatal("x25519 derive setup");
  }
  // No peer validation: for X25519 it checks nothing the ladder needs, and
  // low-order points are handled below.
  if (EVP_PKEY_derive_set_peer_ex(as_pkey_ctx(derive_), peer_key(peer_public), 0) != 1) fatal("x25519 set peer");
  Key32 out{};
  size_t len = out.size();
  if (EVP_PKEY_derive(as_pkey_ctx(derive_), out.data(), &len) != 1 || len != out.size()) {
    // libcrypto refuses an all-zero shared secret (a low-order point); the
    // protocol uses the value as it comes.
    out.fill(0);
  }
  return out;
}

// Builds a throwaway key object per call: import, one derivation, then both libcrypto objects are
// freed.
Key32 x25519(const Key32& scalar, const Key32& point) {
  // The point stands in for the public half: libcrypto derives from the
  // private key alone, and this spares it computing the real public key.
  return X25519PrivateKey(scalar, point).dh(point);
}

// Uses the one-argument constructor, so the public key comes from the ladder.
Key32 x25519_public(const Key32& private_key) { return X25519PrivateKey(private_key).public_key(); }

// ---- ChaCha20-Poly1305 ---------------------------------------------------

namespace {
const EVP_CIPHER* chacha_cipher() {
  static const EVP_CIPHER* c = [] {
    EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (f == nullptr) fatal("ChaCha20-Poly1305 fetch");
    return f;
  }();
  return c;
}

// Sets the cipher and, if given, the key; a null key and the nonce are left for seal_with or
// open_with to supply per message.
EVP_CIPHER_CTX* new_ctx(const Key32* key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("EVP_CIPHER_CTX_new");
  const uint8_t* k = key != nullptr ? key->data() : nullptr;
  int ok = encrypt ? EVP_EncryptInit_ex(ctx, chacha_cipher(), nullptr, k, nullptr)
                   : EVP_DecryptInit_ex(ctx, chacha_cipher(), nullptr, k, nullptr);
  if (ok != 1) fatal("chacha20-poly1305 init");
  return ctx;
}
EVP_CIPHER_CTX* as_ctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// Seals with a context whose cipher is set; `key` null keeps the context's key.
bool seal_with(EVP_CIPHER_CTX* ctx, const uint8_t* key, const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext,
               MutByteSpan out) {
  // out must be exactly the plaintext plus the tag: 100 plaintext bytes need 100 + kTagLen.
  if (out.size() != plaintext.size() + kTagLen) return false;
  int len = 0;
  // Re-initializing with the nonce starts a fresh message on the same context; a null key keeps
  // the key already set.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nonce.data()) != 1) return false;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  // The tag is read into the bytes right after the ciphertext, giving the sealed layout ciphertext
  // then tag.
  if (EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
}

bool open_with(EVP_CIPHER_CTX* ctx, const uint8_t* key, const Nonce12& nonce, ByteSpan aad, ByteSpan sealed,
               MutByteSpan out) {
  // sealed is ciphertext followed by a kTagLen tag, and out must match the ciphertext length
  // exactly.
  if (sealed.size() < kTagLen || out.size() != sealed.size() - kTagLen) return false;
  const size_t ct_len = sealed.size() - kTagLen;
  uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + ct_len, kTagLen);
  int len = 0;
  // The expected tag is set before DecryptFinal, which verifies it; the && chain stops at the
  // first failing step.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (ct_len == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(ct_len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + ct_len, &len) == 1;
  // On any failure the partly decrypted bytes are wiped, so unauthenticated plaintext is not left
  // in out.
  if (!ok && !out.empty()) cleanse(out.data(), out.size());
  return ok;
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Per-thread contexts for the one-shot helpers. After each use the key is
// overwritten with zeros so no handshake key lingers in them.
EVP_CIPHER_CTX* oneshot_ctx(bool encrypt) {
  // Created without a key once per thread; every one-shot call supplies its key.
  thread_local CipherCtxPtr enc(new_ctx(nullptr, true));
  thread_local CipherCtxPtr dec(new_ctx(nullptr, false));
  return encrypt ? enc.get() : dec.get();
}

void scrub(EVP_CIPHER_CTX* ctx, bool encrypt) {
  // One zero buffer serves as both the 32-byte key and the 12-byte nonce.
  static const uint8_t zeros[32] = {};
  if (encrypt) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, zeros, zeros);
  } else {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, zeros, zeros);
  }
}
}  // namespace

// Both contexts are keyed once here; seal and open then pass only the nonce.
ChaChaPoly::ChaChaPoly(const Key32& key) : enc_(new_ctx(&key, true)), dec_(new_ctx(&key, false)) {}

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
  // A moved-from object has null contexts and reports failure.
  return enc_ != nullptr && seal_with(as_ctx(enc_), nullptr, nonce, aad, plaintext, out);
}

bool ChaChaPoly::open(const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, MutByteSpan out) {
  if (dec_ == nullptr) return false;
  return open_with(as_ctx(dec_), nullptr, nonce, aad, sealed, out);
}

bool aead_seal_into(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext, MutByteSpan out) {
  EVP_CIPHER_CTX* ctx = oneshot_ctx(true);
  const bool ok = seal_with(ctx, key.data(), nonce, aad, plaintext, out);
  // Scrubbed whether or not sealing succeeded.
  scrub(ctx, true);
  return ok;
}

bool aead_open_into(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, MutByteSpan out) {
  EVP_CIPHER_CTX* ctx = oneshot_ctx(false);
  const bool ok = open_with(ctx, key.data(), nonce, aad, sealed, out);
  scrub(ctx, false);
  return ok;
}

Bytes aead_seal(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan plaintext) {
  Bytes out(plaintext.size() + kTagLen);
  // The buffer is sized exactly, so a failure here means libcrypto itself failed.
  if (!aead_seal_into(key, nonce, aad, plaintext, out)) fatal("AEAD encrypt cannot fail with valid inputs");
  return out;
}

bool aead_open(const Key32& key, const Nonce12& nonce, ByteSpan aad, ByteSpan sealed, Bytes& out) {
  // Checked before sizing out so the subtraction cannot wrap; after a failed open, out keeps its
  // size but is zeroed.
  if (sealed.size() < kTagLen) return false;
  out.assign(sealed.size() - kTagLen, 0);
  return aead_open_into(key, nonce, aad, sealed, out);
}

// ---- Utilities -----------------------------------------------------------

bool ct_equal(ByteSpan a, ByteSpan b) {
  // Only the length can make timing differ; CRYPTO_memcmp takes the same time whatever the
  // contents.
  if (a.size() != b.size()) return false;
  // Empty spans may have null data, so they never reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void cleanse(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {
std::mutex g_rand_mu;
std::shared_ptr<std::function<void(MutByteSpan)>> g_rand_source;
// The flag lets random_bytes skip the mutex when no replacement is set; the shared_ptr keeps a
// source alive during a call even if it is swapped meanwhile.
std::atomic<bool> g_rand_replaced{false};

void os_random(MutByteSpan out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from done; EINTR retries
    // and any other error aborts.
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
  // The flag can be seen set just as the source is reset; the null check below then falls back to
  // the OS.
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
  // Little-endian: bytes 01 02 03 04 give 0x04030201.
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
  // An empty function restores getrandom as the source.
  if (source) {
    g_rand_source = std::make_shared<std::function<void(MutByteSpan)>>(std::move(source));
    g_rand_replaced.store(true, std::memory_order_release);
  } else {
    g_rand_source.reset();
    g_rand_replaced.store(false, std::memory_order_release);
  }
}

}  // namespace vonu_dozi_crypto
