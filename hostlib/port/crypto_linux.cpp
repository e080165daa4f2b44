// The cipher's service over libcrypto. RC4 lives in OpenSSL's legacy provider; it is
// loaded into a private library context per acquired context, so the process's other
// users of libcrypto keep the default set of algorithms.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <new>

#include "hostlib/port/crypto.h"
#include "hostlib/port/lasterror.h"

// A null member marks a step of AcquireContext that failed or was not reached, which lets
// FreeContext take a half-built context.
struct OsPortCryptoContext {
  OSSL_LIB_CTX* library = nullptr;
  OSSL_PROVIDER* defaults = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
};

struct OsPortCryptoHash {
  EVP_MD* md5 = nullptr;
  EVP_MD_CTX* state = nullptr;
};

// The digest in bytes is the key itself and is kept for the handle's lifetime, because Run sets
// the cipher up from it again on each call.
struct OsPortCryptoKey {
  EVP_CIPHER* rc4 = nullptr;
  EVP_CIPHER_CTX* state = nullptr;
  unsigned char bytes[16] = {};
};

namespace {

constexpr int kKeyBytes = 16;

// Returns false in every case, so a failing step can set the error and leave in one statement.
bool Fail(uint32_t code) {
  OsSetLastError(code);
  return false;
}

void FreeContext(OsPortCryptoContext* context) {
  if (!context) return;
  // Unloading a provider only fails for one that is not loaded: nothing to undo then.
  if (context->legacy) (void)OSSL_PROVIDER_unload(context->legacy);
  if (context->defaults) (void)OSSL_PROVIDER_unload(context->defaults);
  // The library context goes last, after the providers loaded into it; freeing a null one does
  // nothing.
  OSSL_LIB_CTX_free(context->library);
  delete context;
}

class SystemCrypto : public OsPortCrypto {
 public:
  bool AcquireContext(OsPortCryptoContext** out) override {
    *out = nullptr;
    auto* context = new (std::nothrow) OsPortCryptoContext;
    if (!context) return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
    context->library = OSSL_LIB_CTX_new();
    // Loading a provider explicitly keeps libcrypto from loading the default one by itself, so
    // both are loaded by name; MD5 comes from this one.
    if (context->library) context->defaults = OSSL_PROVIDER_load(context->library, "default");
    if (context->defaults) context->legacy = OSSL_PROVIDER_load(context->library, "legacy");
    // Each load runs only if the step before it worked, so a null legacy covers a failure of any
    // of the three.
    if (!context->legacy) {
      FreeContext(context);
      return Fail(OS_ERROR_NOT_SUPPORTED);
    }
    *out = context;
    return true;
  }

  void ReleaseContext(OsPortCryptoContext* context) override { FreeContext(context); }

  bool CreateHash(OsPortCryptoContext* context, OsPortCryptoHash** out) override {
    *out = nullptr;
    if (!context) return Fail(OS_ERROR_INVALID_HANDLE);
    auto* hash = new (std::nothrow) OsPortCryptoHash;
    if (!hash) return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
    hash->md5 = EVP_MD_fetch(context->library, "MD5", nullptr);
    if (hash->md5) hash->state = EVP_MD_CTX_new();
    // A null state means that the fetch or the allocation failed; DestroyHash copes with either,
    // as the libcrypto free functions accept null.
    if (!hash->state || EVP_DigestInit_ex(hash->state, hash->md5, nullptr) != 1) {
      DestroyHash(hash);
      return Fail(OS_ERROR_NOT_SUPPORTED);
    }
    *out = hash;
    return true;
  }

  bool HashData(OsPortCryptoHash* hash, const void* data, size_t length) override {
    if (!hash) return Fail(OS_ERROR_INVALID_HANDLE);
    if (EVP_DigestUpdate(hash->state, data, length) != 1) return Fail(OS_ERROR_GEN_FAILURE);
    return true;
  }

  void DestroyHash(OsPortCryptoHash* hash) override {
    if (!hash) return;
    EVP_MD_CTX_free(hash->state);  // cleanses the digest state
    EVP_MD_free(hash->md5);
    delete hash;
  }

  bool DeriveKey(OsPortCryptoContext* context, OsPortCryptoHash* hash, OsPortCryptoKey** out) override {
    *out = nullptr;
    if (!context || !hash) return Fail(OS_ERROR_INVALID_HANDLE);
    auto* key = new (std::nothrow) OsPortCryptoKey;
    if (!key) return Fail(OS_ERROR_NOT_ENOUGH_MEMORY);
    // The digest is taken from a copy, so the hash object stays usable as the
    // platform's hash objects do after a key was derived from them.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned int length = 0;
    // The chain stops at the first failure, and rc4 and state then stay null, so the single test
    // below catches a failed digest as well.
    const bool digested = copy && EVP_MD_CTX_copy_ex(copy, hash->state) == 1 &&
                          EVP_DigestFinal_ex(copy, key->bytes, &length) == 1 && length == kKeyBytes;
    EVP_MD_CTX_free(copy);
    if (digested) key->rc4 = EVP_CIPHER_fetch(context->library, "RC4", nullptr);
    if (key->rc4) key->state = EVP_CIPHER_CTX_new();
    // The length is asked only when state is set, which implies a fetched rc4. On failure
    // DestroyKey also wipes digest bytes already written.
    if (!key->state || EVP_CIPHER_get_key_length(key->rc4) != kKeyBytes) {
      DestroyKey(key);
      return Fail(OS_ERROR_NOT_SUPPORTED);
    }
    *out = key;
    return true;
  }

  void DestroyKey(OsPortCryptoKey* key) override {
    if (!key) return;
    EVP_CIPHER_CTX_free(key->state);  // cleanses the key schedule
    EVP_CIPHER_free(key->rc4);
    OPENSSL_cleanse(key->bytes, sizeof key->bytes);
    delete key;
  }

  bool EncryptSize(OsPortCryptoKey* key, size_t length, size_t* needed) override {
    if (!key) return Fail(OS_ERROR_INVALID_HANDLE);
    *needed = length;
    return true;
  }

  bool Encrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) override { return Run(key, data, length, 1); }
  bool Decrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) override { return Run(key, data, length, 0); }

 private:
  static bool Run(OsPortCryptoKey* key, uint8_t* data, size_t length, int encrypt) {
    if (!key) return Fail(OS_ERROR_INVALID_HANDLE);
    // Setting the key again restarts the key stream, so Decrypt undoes one whole Encrypt call from
    // its first byte; data enciphered in one call cannot be deciphered from the middle.
    if (EVP_CipherInit_ex(key->state, key->rc4, nullptr, key->bytes, nullptr, encrypt) != 1) {
      return Fail(OS_ERROR_GEN_FAILURE);
    }
    // The cipher takes an int count: a large buffer goes in pieces of one key stream.
    size_t done = 0;
    while (done < length) {
      // A piece of at most 2^30 bytes fits an int: 2.5 GiB goes as 1, 1 and 0.5 GiB. The key
      // stream runs on across pieces because the setup stands outside the loop.
      const size_t piece = length - done > (1u << 30) ? (1u << 30) : length - done;
      int written = 0;
      // Input and output are the same address, so after a failure the pieces already done stay
      // changed in the caller's buffer.
      if (EVP_CipherUpdate(key->state, data + done, &written, data + done, static_cast<int>(piece)) != 1 ||
          static_cast<size_t>(written) != piece) {
        return Fail(OS_ERROR_GEN_FAILURE);
      }
      done += piece;
    }
    return true;
  }
};

// It has no data members, everything being held in the handles, so one instance serves all
// callers.
SystemCrypto g_system;
std::atomic<OsPortCrypto*> g_installed{nullptr};

}  // namespace

OsPortCrypto* OsPortCryptoGet() {
  // Loaded once into a local, so a change by another thread between the test and the return cannot
  // produce null.
  OsPortCrypto* installed = g_installed.load();
  return installed ? installed : &g_system;
}

void OsPortCryptoSet(OsPortCrypto* crypto) { g_installed.store(crypto); }

OsPortCrypto* OsPortCryptoSystem() { return &g_system; }
