#pragma once
// The system's cryptographic service with failures on request, for tests
// (crypto_fake.cpp, linked into tests only). It passes every call to the real
// service, records each step and counts the handles not yet given back.
#include <mutex>
#include <string>
#include <vector>

#include "hostlib/port/crypto.h"

class OsPortCryptoFake : public OsPortCrypto {
 public:
  // Installs itself; the destructor gives the system's service back.
  OsPortCryptoFake();
  ~OsPortCryptoFake() override;
  OsPortCryptoFake(const OsPortCryptoFake&) = delete;
  OsPortCryptoFake& operator=(const OsPortCryptoFake&) = delete;

  // The step that fails ("AcquireContext", "CreateHash", "HashData", "DeriveKey",
  // "EncryptSize", "Encrypt", "Decrypt"); empty: none.
  std::string failStep;

  std::vector<std::string> Calls() const;
  // Contexts, hashes and keys handed out and not yet given back.
  int Outstanding() const;

  bool AcquireContext(OsPortCryptoContext** context) override;
  void ReleaseContext(OsPortCryptoContext* context) override;
  bool CreateHash(OsPortCryptoContext* context, OsPortCryptoHash** hash) override;
  bool HashData(OsPortCryptoHash* hash, const void* data, size_t length) override;
  void DestroyHash(OsPortCryptoHash* hash) override;
  bool DeriveKey(OsPortCryptoContext* context, OsPortCryptoHash* hash, OsPortCryptoKey** key) override;
  void DestroyKey(OsPortCryptoKey* key) override;
  bool EncryptSize(OsPortCryptoKey* key, size_t length, size_t* needed) override;
  bool Encrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) override;
  bool Decrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) override;

 private:
  // Records the step; true when it is the one to fail (last error set).
  bool Fails(const char* step);
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  int m_outstanding = 0;
};
