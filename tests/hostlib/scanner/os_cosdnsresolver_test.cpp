// The resolver of scanner names: dotted addresses pass through, names go to the system.
// Names are resolved in a mount namespace of the test's own whose /etc holds only the
// hosts file and resolver order the test writes, so the answers do not depend on how
// the machine is set up. A name that needs a DNS server is tried only in the namespace
// tests of the ping.
#include "hostlib/scanner/os_cosdnsresolver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/forked_child.h"

namespace {

constexpr int kNoNamespace = 77;

struct Case {
  const char* name;
  size_t size;
  EOSSTS status;
  const char* out;
};

// The cases that fail, one line each; every case clears the output first.
std::vector<std::string> Failures(const std::vector<Case>& cases) {
  std::vector<std::string> failures;
  COsDnsResolver resolver;
  for (const Case& c : cases) {
    char out[256];
    std::string("stale").copy(out, 5);
    out[5] = 0;
    const EOSSTS status = resolver.QueryA(c.name, out, c.size);
    if (status != c.status || std::string(out) != c.out) {
      failures.push_back(std::string(c.name ? c.name : "(null)") + ": " + std::to_string(status) + " <" + out +
                         ">, expected " + std::to_string(c.status) + " <" + c.out + ">");
    }
  }
  return failures;
}

bool WriteFile(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  if (!file) return false;
  const bool ok = fputs(text, file) >= 0;
  return fclose(file) == 0 && ok;
}

// Inside a fresh mount namespace: an empty /etc with our hosts file, looked up alone.
int OwnResolverFiles() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("nvq-etc", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    return kNoNamespace;
  }
  const bool ok = WriteFile("/etc/hosts",
                            "127.0.0.1 localhost\n"
                            "10.9.8.7 scanner.nvq.test scanner\n") &&
                  WriteFile("/etc/nsswitch.conf", "hosts: files\n");
  return ok ? 0 : 2;
}

TEST(DnsResolverTest, QueryAAnswersAddressesAndNames) {
  // Addresses need no resolver at all.
  const std::vector<Case> addresses = {
      {"127.0.0.2", 256, OS_STS_SUCCESS, "127.0.0.2"},
      {"10.1.2.3", 256, OS_STS_SUCCESS, "10.1.2.3"},
      {"127.0.0.2", 9, OS_STS_FAIL, ""},  // no room for the terminator
      {"", 256, OS_STS_FAIL, ""},
      {nullptr, 256, OS_STS_FAIL, ""},
  };
  for (const std::string& failure : Failures(addresses)) ADD_FAILURE() << failure;
  COsDnsResolver resolver;
  EXPECT_EQ(resolver.QueryA("127.0.0.2", nullptr, 256), OS_STS_FAIL);

  // Names go to the system resolver, here reading the test's own hosts file.
  ForkedChild child([](ForkedChild&) {
    const int ready = OwnResolverFiles();
    if (ready != 0) return ready;
    const std::vector<Case> names = {
        {"localhost", 256, OS_STS_SUCCESS, "127.0.0.1"},
        {"scanner.nvq.test", 256, OS_STS_SUCCESS, "10.9.8.7"},
        {"scanner", 256, OS_STS_SUCCESS, "10.9.8.7"},  // an alias
        {"nobody.nvq.test", 256, OS_STS_FAIL, ""},     // unknown to it
        {"scanner", 8, OS_STS_FAIL, ""},               // no room for the terminator
    };
    const std::vector<std::string> failures = Failures(names);
    for (const std::string& failure : failures) fprintf(stderr, "%s\n", failure.c_str());
    return failures.empty() ? 0 : 1;
  });
  const int result = child.Wait();
  if (result == kNoNamespace) GTEST_SKIP() << "names untested: no mount namespace of our own (not root)";
  EXPECT_EQ(result, 0) << "see the failing names above";
}

}  // namespace
