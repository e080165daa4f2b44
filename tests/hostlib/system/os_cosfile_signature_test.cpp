// The code-signature check against certificates and signatures the openssl tool makes
// in the test's folder: a test CA as the trust store, a second CA nobody trusts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hostlib/system/os_cosfile.h"
#include "tests/support/layout_env.h"
#include "tests/support/temp_dir.h"

namespace {

// The members are public because the damage functions in EveryDamageFails are plain functions that
// reach them through a SignatureTest pointer.
class SignatureTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The files made here belong to whoever runs the test, so without root the store would have
    // the wrong owner and even good signatures would fail. A skip in SetUp also keeps the test
    // body from running.
    if (geteuid() != 0) GTEST_SKIP() << "the trust store must be owned by root";
    // The stranger shares the signer's common name, but its certificate is issued by the second
    // CA, which is not in the trust store. Keys and certificates are made anew for each test, so
    // two days of validity are plenty.
    const std::string d = m_dir.Path();
    // Two CAs; the signer's certificate comes from the first.
    Run("cd '" + d +
        "' && for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key "
        "-out $ca.pem -days 2 -subj /CN=$ca-test -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 || exit 1; done && "
        "openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj '/O=Test/CN=Driver Signer' "
        ">/dev/null 2>&1 && openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out signer.pem -days 2 >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.csr -subj '/CN=Driver Signer' "
        ">/dev/null 2>&1 && openssl x509 -req -in stranger.csr -CA other.pem -CAkey other.key -CAcreateserial "
        "-out stranger.pem -days 2 >/dev/null 2>&1");
    // The check refuses a store that others may write, so the mode is set outright and does not
    // depend on the umask.
    chmod((d + "/ca.pem").c_str(), 0644);
    m_layout.Set("NVQ_CODESIGN_TRUST_STORE", (d + "/ca.pem").c_str());
    m_lib = d + "/libdevice.so";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything signs or reads it.
    std::ofstream(m_lib, std::ios::binary) << std::string(4096, 'x') << "driver code";
  }
  // A fatal assertion needs a function that returns void, and it leaves only that function: after
  // a failed command the caller still goes on.
  void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  // Writes a detached signature beside the library, under its name plus .sig, replacing an earlier
  // one. The library itself is not changed, and -binary keeps openssl from translating line ends
  // before it signs.
  void Sign(const std::string& who, const std::string& form = "DER") {
    const std::string d = m_dir.Path();
    Run("openssl cms -sign -binary -in '" + m_lib + "' -signer '" + d + "/" + who + ".pem' -inkey '" + d + "/" + who +
        ".key' -outform " + form + " -out '" + m_lib + ".sig'");
  }
  // The sed command drops all up to the equals sign and then the colons, which leaves the 32 bytes
  // of SHA-256 as 64 hex digits. Reading with >> leaves the line end behind.
  std::string Fingerprint(const std::string& who) {
    const std::string out = m_dir / "fp.txt";
    Run("openssl x509 -in '" + (m_dir / (who + ".pem")) + "' -noout -fingerprint -sha256 | sed 's/.*=//;s/://g' > '" +
        out + "'");
    std::ifstream in(out);
    std::string text;
    in >> text;
    return text;
  }

  TempDir m_dir;
  LayoutEnvironment m_layout;
  std::string m_lib;
};

// The subject is written with the common name first, the reverse of the /O=Test/CN=Driver Signer
// given to openssl.
constexpr const char* kSigner = "CN=Driver Signer,O=Test";

TEST_F(SignatureTest, ASignedFilePassesBySubjectOrFingerprint) {
  for (const char* form : {"DER", "PEM"}) {
    SCOPED_TRACE(form);
    Sign("signer", form);
    EXPECT_EQ(OsFileVerifySignature(m_lib.c_str(), kSigner), OS_STS_SUCCESS);
    const std::string fingerprint = Fingerprint("signer");
    // Makes sure a real fingerprint is passed on, so that a failed openssl call shows up here and
    // not as a refused signature.
    ASSERT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(OsFileVerifySignature(m_lib.c_str(), fingerprint.c_str()), OS_STS_SUCCESS);
  }
}

TEST_F(SignatureTest, EveryDamageFails) {
  struct Case {
    const char* what;
    void (*damage)(SignatureTest*);
    const char* signer;
  } const cases[] = {
      {"one flipped byte",
       [](SignatureTest* t) {
         // Opening for both reading and writing keeps the content; with out alone the file would
         // be cut to nothing. Offset 100 lies within the 4096 x characters, so a y there is a real
         // change.
         std::fstream f(t->m_lib, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(100);
         f.put('y');
       },
       kSigner},
      {"a wrong signer", [](SignatureTest*) {}, "CN=Someone Else"},
      {"a wrong fingerprint", [](SignatureTest*) {},
       "00000000000000000000000000000000000000000000000000000000000000"
       "00"},
      {"an untrusted CA", [](SignatureTest* t) { t->Sign("stranger"); }, kSigner},
      {"a missing signature file", [](SignatureTest* t) { std::remove((t->m_lib + ".sig").c_str()); }, kSigner},
      {"a trust store others may write", [](SignatureTest* t) { chmod((t->m_dir / "ca.pem").c_str(), 0666); }, kSigner},
      {"a trust store that is a link",
       [](SignatureTest* t) {
         // The link leads to the same good ca.pem, so the link itself is the only thing wrong with
         // the store.
         ASSERT_EQ(symlink((t->m_dir / "ca.pem").c_str(), (t->m_dir / "link.pem").c_str()), 0);
         t->m_layout.Set("NVQ_CODESIGN_TRUST_STORE", (t->m_dir / "link.pem").c_str());
       },
       kSigner},
  };
  // Each round first undoes the damage of the one before: content, store mode, store path and
  // signature. The check must then pass, so that the failure after damage can be put down to that
  // one change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(m_lib, std::ios::binary) << std::string(4096, 'x') << "driver code";
    chmod((m_dir / "ca.pem").c_str(), 0644);
    m_layout.Set("NVQ_CODESIGN_TRUST_STORE", (m_dir / "ca.pem").c_str());
    Sign("signer");
    ASSERT_EQ(OsFileVerifySignature(m_lib.c_str(), kSigner), OS_STS_SUCCESS);
    c.damage(this);
    EXPECT_EQ(OsFileVerifySignature(m_lib.c_str(), c.signer), OS_STS_FAIL);
  }
  EXPECT_EQ(OsFileVerifySignature(nullptr, kSigner), OS_STS_FAIL);
  EXPECT_EQ(OsFileVerifySignature(m_lib.c_str(), ""), OS_STS_FAIL);
}

// Items are checked one by one and a single bad one fails the call, while a list without items
// passes. An item for another application is skipped whole, its disablescanning included. When a
// file is given in place of OS_FILE_VERIFY_ITEMS_ONLY, an item must also name that file.
TEST_F(SignatureTest, TheItemListForm) {
  Sign("signer");
  const std::string good = "<validate><file>" + m_lib + "</file><signer>" + kSigner + "</signer></validate>";
  const std::string bad = "<validate><file>" + m_lib + "</file><signer>CN=Else</signer></validate>";
  struct Row {
    const char* name;
    std::string file;
    std::string items;
    EOSSTS status;
    uint8_t disabled;
  };
  // The closing validate tag has 11 characters. Cutting 11 makes room for one more element inside
  // the item, and cutting 3 leaves the tag unfinished.
  const Row rows[] = {
      {"no items", OS_FILE_VERIFY_ITEMS_ONLY, "<device><vid>1</vid></device>", OS_STS_SUCCESS, 0},
      {"one good item", OS_FILE_VERIFY_ITEMS_ONLY, good, OS_STS_SUCCESS, 0},
      {"a bad item after a good one", OS_FILE_VERIFY_ITEMS_ONLY, good + bad, OS_STS_FAIL, 0},
      {"an item without a signer", OS_FILE_VERIFY_ITEMS_ONLY, "<validate><file>" + m_lib + "</file></validate>",
       OS_STS_FAIL, 0},
      {"an item without a file", OS_FILE_VERIFY_ITEMS_ONLY,
       std::string("<validate><signer>") + kSigner + "</signer></validate>", OS_STS_FAIL, 0},
      {"a missing file", OS_FILE_VERIFY_ITEMS_ONLY,
       std::string("<validate><file>/nonexistent/x.so</file><signer>") + kSigner + "</signer></validate>",
       OS_STS_FAIL, 0},
      {"an item without its end", OS_FILE_VERIFY_ITEMS_ONLY, good.substr(0, good.size() - 3), OS_STS_FAIL, 0},
      {"another application's bad item", OS_FILE_VERIFY_ITEMS_ONLY,
       "<validate><application>other</application><file>/nonexistent</file><signer>x</signer>"
       "<disablescanning>true</disablescanning></validate>",
       OS_STS_SUCCESS, 0},
      {"scanning disabled on a good item", OS_FILE_VERIFY_ITEMS_ONLY,
       good.substr(0, good.size() - 11) + "<disablescanning>TRUE</disablescanning></validate>", OS_STS_SUCCESS, 1},
      {"scanning disabled on a bad item", OS_FILE_VERIFY_ITEMS_ONLY,
       bad.substr(0, bad.size() - 11) + "<disablescanning>true</disablescanning></validate>", OS_STS_FAIL, 1},
      {"a file named by an item", m_lib, good, OS_STS_SUCCESS, 0},
      {"a file no item names", m_lib + ".other", good, OS_STS_FAIL, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t disabled = 0;
    EXPECT_EQ(OsFileVerifySignature(row.file.c_str(), row.items.c_str(), &disabled), row.status);
    // The flag is reported apart from the status: a bad item that disables scanning fails the call
    // and still sets it. Its value is read without regard to case.
    EXPECT_EQ(disabled, row.disabled);
  }
  EXPECT_EQ(OsFileVerifySignature(OS_FILE_VERIFY_ITEMS_ONLY, nullptr, nullptr), OS_STS_FAIL);
  // The same null flag pointer passes here, so the failure above comes from the null list.
  EXPECT_EQ(OsFileVerifySignature(OS_FILE_VERIFY_ITEMS_ONLY, good.c_str(), nullptr), OS_STS_SUCCESS);
}

}  // namespace
