// The code-signature check of a file: a detached CMS signature beside it, from a signer
// whose certificate chains to the PC's trust store.
#include <cctype>
#include <cstring>

#include "hostlib/core/os_coslog.h"
#include "hostlib/core/os_cosstring.h"
#include "hostlib/port/env.h"
#include "hostlib/port/signature.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

constexpr const char* kDefaultTrustStore = "/etc/nvq/codesign-ca.pem";

bool SameFingerprint(const char* expected, const char* actual) {
  if (strlen(expected) != 64) return false;
  for (size_t i = 0; i < 64; ++i)
    if (tolower(static_cast<unsigned char>(expected[i])) != actual[i]) return false;
  return true;
}

}  // namespace

EOSSTS OsFileVerifySignature(const char* a_szPath, const char* a_szSigner) {
  if (a_szPath == nullptr || a_szPath[0] == 0 || a_szSigner == nullptr || a_szSigner[0] == 0) {
    OS_FILE_LOG(1, "OsFileVerifySignature: bad argument...");
    return OS_STS_FAIL;
  }
  char signature[1024];
  if (SStrPrintf(signature, sizeof signature, "%s.sig", a_szPath) < 0) {
    OS_FILE_LOG(1, "OsFileVerifySignature: path too long...<%s>", a_szPath);
    return OS_STS_FAIL;
  }
  char store[1024];
  if (OsPortEnvGet("NVQ_CODESIGN_TRUST_STORE", store, sizeof store) == 0)
    SStrCpy(store, sizeof store, kDefaultTrustStore);
  char subject[1024];
  char fingerprint[65];
  if (!OsPortSignatureVerifyDetached(a_szPath, signature, store, subject, sizeof subject, fingerprint,
                                     sizeof fingerprint)) {
    OS_FILE_LOG(1, "OsFileVerifySignature: signature not valid...<%s> <%s>", a_szPath, store);
    return OS_STS_FAIL;
  }
  if (strcmp(subject, a_szSigner) != 0 && !SameFingerprint(a_szSigner, fingerprint)) {
    OS_FILE_LOG(1, "OsFileVerifySignature: unexpected signer...<%s> <%s>", a_szPath, subject);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
