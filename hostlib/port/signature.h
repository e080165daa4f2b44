#pragma once
// Detached CMS signatures over a file, verified with libcrypto against a trust store
// of PEM certificates: a regular file owned by root that only root may write (at most
// 1 MiB).
#include <cstddef>
#include <cstdint>

// True when signaturePath holds a CMS signature (DER or PEM) of dataPath's bytes whose
// signer's certificate chains to a certificate of the trust store. subject receives the
// signer's subject in RFC 2253 form and fingerprint its certificate's SHA-256 digest as
// 64 lower-case hex digits (both cleared first; sizes of at least 1 and 65).
bool OsPortSignatureVerifyDetached(const char* dataPath, const char* signaturePath, const char* trustStore,
                                   char* subject, size_t subjectSize, char* fingerprint, size_t fingerprintSize);
