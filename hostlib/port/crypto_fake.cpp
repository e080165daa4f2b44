/*
 * Wraps the system's service so that a test can make one step fail and then check what was
 * released. Fallible calls go through Fails first, which logs the step and may end it there;
 * otherwise the real service does the work and its own handles are passed on unchanged. Release
 * calls cannot be made to fail; they only log and count down. One mutex guards the log and the
 * count.
 */
#include "hostlib/port/crypto_fake.h"

#include "hostlib/port/lasterror.h"

OsPortCryptoFake::OsPortCryptoFake() { OsPortCryptoSet(this); }

OsPortCryptoFake::~OsPortCryptoFake() { OsPortCryptoSet(nullptr); }

std::vector<std::string> OsPortCryptoFake::Calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

int OsPortCryptoFake::Outstanding() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_outstanding;
}

bool OsPortCryptoFake::Fails(const char* step) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Logged before the comparison, so a step that is made to fail shows up in the log too.
  m_calls.emplace_back(step);
  if (failStep != step) return false;
  OsSetLastError(OS_ERROR_GEN_FAILURE);
  return true;
}

bool OsPortCryptoFake::AcquireContext(OsPortCryptoContext** context) {
  *context = nullptr;
  // The lock is taken only after this line, because Fails locks the same non-recursive mutex; the
  // count grows only once a handle exists.
  if (Fails("AcquireContext") || !OsPortCryptoSystem()->AcquireContext(context)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_outstanding;
  return true;
}

void OsPortCryptoFake::ReleaseContext(OsPortCryptoContext* context) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.emplace_back("ReleaseContext");
    // Releasing null is logged but leaves the count alone, since no handle was counted for it.
    if (context) --m_outstanding;
  }
  OsPortCryptoSystem()->ReleaseContext(context);
}

bool OsPortCryptoFake::CreateHash(OsPortCryptoContext* context, OsPortCryptoHash** hash) {
  *hash = nullptr;
  if (Fails("CreateHash") || !OsPortCryptoSystem()->CreateHash(context, hash)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_outstanding;
  return true;
}

bool OsPortCryptoFake::HashData(OsPortCryptoHash* hash, const void* data, size_t length) {
  return !Fails("HashData") && OsPortCryptoSystem()->HashData(hash, data, length);
}

void OsPortCryptoFake::DestroyHash(OsPortCryptoHash* hash) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.emplace_back("DestroyHash");
    if (hash) --m_outstanding;
  }
  OsPortCryptoSystem()->DestroyHash(hash);
}

bool OsPortCryptoFake::DeriveKey(OsPortCryptoContext* context, OsPortCryptoHash* hash, OsPortCryptoKey** key) {
  *key = nullptr;
  if (Fails("DeriveKey") || !OsPortCryptoSystem()->DeriveKey(context, hash, key)) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  // The hash stays counted beside the key: a context, a hash and a key held together make 3.
  ++m_outstanding;
  return true;
}

void OsPortCryptoFake::DestroyKey(OsPortCryptoKey* key) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.emplace_back("DestroyKey");
    if (key) --m_outstanding;
  }
  OsPortCryptoSystem()->DestroyKey(key);
}

bool OsPortCryptoFake::EncryptSize(OsPortCryptoKey* key, size_t length, size_t* needed) {
  return !Fails("EncryptSize") && OsPortCryptoSystem()->EncryptSize(key, length, needed);
}

bool OsPortCryptoFake::Encrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) {
  return !Fails("Encrypt") && OsPortCryptoSystem()->Encrypt(key, data, length);
}

bool OsPortCryptoFake::Decrypt(OsPortCryptoKey* key, uint8_t* data, size_t length) {
  return !Fails("Decrypt") && OsPortCryptoSystem()->Decrypt(key, data, length);
}
