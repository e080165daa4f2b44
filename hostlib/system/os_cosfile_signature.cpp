// The code-signature check of a file: a detached CMS signature beside it, from a signer
// whose certificate chains to the PC's trust store.
#include <cctype>
#include <cstring>
#include <string>

#include "hostlib/base/os_cfgread.h"
#include "hostlib/base/os_logline.h"
#include "hostlib/base/os_cosxml.h"
#include "hostlib/base/os_cosstring.h"
#include "hostlib/port/env.h"
#include "hostlib/port/signature.h"
#include "hostlib/system/os_cosfile.h"
#include "hostlib/system/os_cosfileimpl.h"

namespace {

// Checks files against detached signatures, each kept beside its file under the same path plus
// ".sig". The overload that takes a list walks the validate items, passes over those for another
// application, and hands each remaining path and signer to the overload for one file. That one
// verifies the signature against the trust store and then compares the signer. A failed item is
// remembered while the walk goes on, so later items are still checked and logged; an item without
// its end tag stops the walk.
constexpr const char* kDefaultTrustStore = "/etc/nvq/codesign-ca.pem";

// Only expected is folded, so actual must already be in lower case. A signer of any length but 64
// is not treated as a fingerprint.
bool SameFingerprint(const char* expected, const char* actual) {
  if (strlen(expected) != 64) return false;
  for (size_t i = 0; i < 64; ++i)
    if (tolower(static_cast<unsigned char>(expected[i])) != actual[i]) return false;
  return true;
}

const char* Cfg(uint32_t tag) {
  const char* value = OsCfgValue(OS_CFGSECTION_MAIN, tag, nullptr);
  return value != nullptr ? value : "";
}

// The value of one element of an item; empty when it is absent or does not fit.
std::string ItemValue(const std::string& item, const char* open, const char* close, size_t size) {
  // The string serves as a zeroed buffer; the later resize cuts it at the first null, so that
  // comparisons do not see the padding.
  std::string value(size, '\0');
  if (!OsXmlGetTagValue(item.c_str(), open, close, &value[0], size, true)) return std::string();
  value.resize(strlen(value.c_str()));
  return value;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// The file-name part of the running application's name, lower-cased.
std::string RunningApplication() {
  const std::string name = Lower(Cfg(OS_CFGTAG_APPLICATION));
  // Both kinds of separator count: "/opt/Scan" and "C:\opt\Scan" both give "scan".
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// An item's file: absolute as it stands, otherwise below the driver's folder.
std::string ItemPath(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  return std::string(Cfg(OS_CFGTAG_SYSTEMDIRECTORY)) + "/" + Cfg(OS_CFGTAG_MODELDIRECTORYREAL) + "/" + file;
}

}  // namespace

EOSSTS OsFileVerifySignature(const char* a_szFile, const char* a_szItems, uint8_t* a_pbDisableScanning) {
  if (a_szFile == nullptr || a_szItems == nullptr) {
    OS_FILE_LOG(1, "OsFileVerifySignature: bad argument...");
    return OS_STS_FAIL;
  }
  // In this mode no particular file has to be listed, so fileNamed starts out true and the items
  // alone decide.
  const bool itemsOnly = strcmp(a_szFile, OS_FILE_VERIFY_ITEMS_ONLY) == 0;
  const std::string application = RunningApplication();
  EOSSTS result = OS_STS_SUCCESS;
  bool fileNamed = itemsOnly;
  for (const char* at = strstr(a_szItems, "<validate>"); at != nullptr; at = strstr(at + 1, "<validate>")) {
    const char* end = strstr(at, "</validate>");
    if (end == nullptr) {
      OS_FILE_LOG(1, "OsFileVerifySignature: item without its end...");
      return OS_STS_FAIL;
    }
    const std::string item(at, static_cast<size_t>(end - at) + strlen("</validate>"));
    const std::string only = Lower(ItemValue(item, "<application>", "</application>", 512));
    // This filter comes before the scanning flag and the file name are looked at, so an item for
    // another application affects neither.
    if (!only.empty() && only != application) continue;
    if (Lower(ItemValue(item, "<disablescanning>", "</disablescanning>", 16)) == "true" &&
        a_pbDisableScanning != nullptr)
      *a_pbDisableScanning = 1;
    const std::string file = ItemValue(item, "<file>", "</file>", 1024);
    const std::string signer = ItemValue(item, "<signer>", "</signer>", 1024);
    const std::string path = file.empty() ? std::string() : ItemPath(file);
    if (path.empty() || signer.empty()) {
      OS_FILE_LOG(1, "OsFileVerifySignature: item without a file or signer...<%s>", file.c_str());
      result = OS_STS_FAIL;
      continue;
    }
    // The paths are compared as text, so a_szFile has to be spelt exactly as ItemPath builds it.
    if (!itemsOnly && path == a_szFile) fileNamed = true;
    if (OsFileVerifySignature(path.c_str(), signer.c_str()) != OS_STS_SUCCESS) result = OS_STS_FAIL;
  }
  if (!fileNamed) {
    OS_FILE_LOG(1, "OsFileVerifySignature: file not listed...<%s>", a_szFile);
    return OS_STS_FAIL;
  }
  return result;
}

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
  // A result of 0 selects the built-in path.
  if (OsPortEnvGet("NVQ_CODESIGN_TRUST_STORE", store, sizeof store) == 0)
    SStrCpy(store, sizeof store, kDefaultTrustStore);
  char subject[1024];
  char fingerprint[65];
  if (!OsPortSignatureVerifyDetached(a_szPath, signature, store, subject, sizeof subject, fingerprint,
                                     sizeof fingerprint)) {
    OS_FILE_LOG(1, "OsFileVerifySignature: signature not valid...<%s> <%s>", a_szPath, store);
    return OS_STS_FAIL;
  }
  // The signer may be given as the full subject, where case counts, or as a fingerprint of 64
  // characters, where it does not.
  if (strcmp(subject, a_szSigner) != 0 && !SameFingerprint(a_szSigner, fingerprint)) {
    OS_FILE_LOG(1, "OsFileVerifySignature: unexpected signer...<%s> <%s>", a_szPath, subject);
    return OS_STS_FAIL;
  }
  return OS_STS_SUCCESS;
}
