/*
 * Checks a detached CMS signature in stages: parse it, load the trust store into an X509_STORE,
 * then let CMS_verify check the digest and the certificate chain over the data file. Only after
 * that is the signer read from the CMS structure and turned into a subject and a fingerprint. One
 * Resources value holds the OpenSSL objects, so an early return frees whatever was made so far.
 */
#include <openssl/bio.h>
#include <openssl/pem.h>

#include "hostlib/port/signature.h"
// After pem.h, which its PEM readers need.
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "hostlib/port/lasterror.h"

namespace {

// Members start as null and the OpenSSL free functions accept null, so the destructor works after
// any partial build-up.
struct Resources {
  BIO* signature = nullptr;
  BIO* data = nullptr;
  BIO* text = nullptr;
  CMS_ContentInfo* cms = nullptr;
  X509_STORE* store = nullptr;
  STACK_OF(X509) * signers = nullptr;
  ~Resources() {
    sk_X509_free(signers);  // the certificates belong to the CMS structure
    X509_STORE_free(store);
    CMS_ContentInfo_free(cms);
    BIO_free(text);
    BIO_free(data);
    BIO_free(signature);
  }
};

// The trust store is read through one descriptor that is checked first: a regular file,
// not a link, owned by root and writable by nobody else.
bool LoadTrustStore(X509_STORE* store, const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  std::vector<char> text;
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
            (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size > 0 && info.st_size <= (1 << 20);
  if (ok) {
    text.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // read may return less than asked, so the loop goes on until the size from fstat is filled; a
    // file that ends early fails.
    while (ok && done < text.size()) {
      const ssize_t n = read(fd, text.data() + done, text.size() - done);
      if (n <= 0)
        ok = false;
      else
        done += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (!ok) return false;
  // The BIO reads text in place without copying it, so text must outlive the BIO. The 1 MiB limit
  // keeps the cast to int in range.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return false;
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!items) return false;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
    X509_INFO* item = sk_X509_INFO_value(items, i);
    // The store takes its own reference, so the items can be freed below. Entries without a
    // certificate, such as a lone CRL, are skipped.
    if (item->x509 && X509_STORE_add_cert(store, item->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  return added > 0;
}

// Past the argument checks every refusal carries this one code, so a caller cannot tell a missing
// file from a bad signature.
bool Refuse() {
  OsSetLastError(OS_ERROR_GEN_FAILURE);
  return false;
}

}  // namespace

bool OsPortSignatureVerifyDetached(const char* dataPath, const char* signaturePath, const char* trustStore,
                                   char* subject, size_t subjectSize, char* fingerprint, size_t fingerprintSize) {
  if (!subject || subjectSize == 0 || !fingerprint || fingerprintSize < 65) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  subject[0] = 0;
  fingerprint[0] = 0;
  if (!dataPath || !signaturePath || !trustStore) {
    OsSetLastError(OS_ERROR_INVALID_PARAMETER);
    return false;
  }
  Resources r;
  r.signature = BIO_new_file(signaturePath, "rb");
  if (!r.signature) return Refuse();
  r.cms = d2i_CMS_bio(r.signature, nullptr);
  if (!r.cms) {
    // The DER attempt has consumed bytes, so rewind before trying PEM. A file BIO returns 0 from
    // BIO_reset on success, unlike most BIO calls.
    if (BIO_reset(r.signature) != 0) return Refuse();
    r.cms = PEM_read_bio_CMS(r.signature, nullptr, nullptr, nullptr);
    if (!r.cms) return Refuse();
  }
  r.store = X509_STORE_new();
  if (!r.store || !LoadTrustStore(r.store, trustStore)) return Refuse();
  r.data = BIO_new_file(dataPath, "rb");
  if (!r.data) return Refuse();
  // The file's exact bytes are signed: no text canonicalisation.
  if (CMS_verify(r.cms, nullptr, r.store, r.data, nullptr, CMS_BINARY) != 1) return Refuse();
  r.signers = CMS_get0_signers(r.cms);
  // With exactly one signer, the subject and fingerprint handed out leave no doubt whose signature
  // was checked.
  if (!r.signers || sk_X509_num(r.signers) != 1) return Refuse();
  X509* signer = sk_X509_value(r.signers, 0);
  r.text = BIO_new(BIO_s_mem());
  if (!r.text || X509_NAME_print_ex(r.text, X509_get_subject_name(signer), 0, XN_FLAG_RFC2253) < 0) return Refuse();
  char* name = nullptr;
  const long length = BIO_get_mem_data(r.text, &name);
  // A subject is refused rather than cut: a buffer of 64 takes at most 63 characters plus the
  // terminator.
  if (length < 0 || static_cast<size_t>(length) >= subjectSize) return Refuse();
  memcpy(subject, name, static_cast<size_t>(length));
  subject[length] = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (X509_digest(signer, EVP_sha256(), digest, &digestLength) != 1 || digestLength != 32) {
    // The subject is already written, so clear it: a failure leaves both outputs empty.
    subject[0] = 0;
    return Refuse();
  }
  // Each round writes two digits and a terminator that the next round overwrites; byte 31 lands at
  // 62 and ends at index 64, hence the 65 bytes.
  for (unsigned int i = 0; i < digestLength; ++i) snprintf(fingerprint + 2 * i, 3, "%02x", digest[i]);
  return true;
}
