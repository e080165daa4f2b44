#pragma once
// The cryptographic service of the passphrase text cipher: the MD5 digest of a
// passphrase becomes a 128-bit RC4 key. Both algorithms are kept only so that texts
// enciphered elsewhere stay readable; nothing new should rely on them.
//
// Every step that fails returns false with the last error set. Handles are opaque;
// each one handed out is given back through its release call, also after a failure
// of a later step. Key material is wiped when its handle is released.
#include <cstddef>
#include <cstdint>

struct OsPortCryptoContext;
struct OsPortCryptoHash;
struct OsPortCryptoKey;

class OsPortCrypto {
 public:
  virtual ~OsPortCrypto() = default;

  // A provider that offers MD5 and RC4.
  virtual bool AcquireContext(OsPortCryptoContext** context) = 0;
  virtual void ReleaseContext(OsPortCryptoContext* context) = 0;
  // An MD5 digest in progress.
  virtual bool CreateHash(OsPortCryptoContext* context, OsPortCryptoHash** hash) = 0;
  virtual bool HashData(OsPortCryptoHash* hash, const void* data, size_t length) = 0;
  virtual void DestroyHash(OsPortCryptoHash* hash) = 0;
  // The RC4 key made of the digest's 16 bytes.
  virtual bool DeriveKey(OsPortCryptoContext* context, OsPortCryptoHash* hash, OsPortCryptoKey** key) = 0;
  virtual void DestroyKey(OsPortCryptoKey* key) = 0;
  // The buffer size enciphering length bytes needs (a stream cipher: length itself).
  virtual bool EncryptSize(OsPortCryptoKey* key, size_t length, size_t* needed) = 0;
  // Enciphers or deciphers length bytes in place as one final block: each call starts
  // the key stream afresh.
  virtual bool Encrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) = 0;
  virtual bool Decrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) = 0;
};

// The service in use: the installed one, else the system's.
OsPortCrypto* OsPortCryptoGet();
// Installs a service (it must outlive its use); null gives the system's back.
void OsPortCryptoSet(OsPortCrypto* crypto);
// The system's service (libcrypto), whatever is installed.
OsPortCrypto* OsPortCryptoSystem();
