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

#include "tests/support/forked_child.h"

namespace {

bool WriteFile(const char* path, const char* text) {
  FILE* file = fopen(path, "w");
  if (!file) return false;
  const bool ok = fputs(text, file) >= 0;
  return fclose(file) == 0 && ok;
}

// Inside a fresh mount namespace: an empty /etc with our hosts file, looked up alone.
// 77 when the namespace cannot be made (not root).
int OwnResolverFiles() {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("nvq-etc", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return 77;
  const bool ok = WriteFile("/etc/hosts",
                            "127.0.0.1 localhost\n"
                            "10.9.8.7 scanner.nvq.test scanner\n") &&
                  WriteFile("/etc/nsswitch.conf", "hosts: files\n");
  return ok ? 0 : 2;
}

TEST(DnsResolverTest, QueryAAnswersAddressesAndNames) {
  ForkedChild child([](ForkedChild&) {
    const int ready = OwnResolverFiles();
    if (ready != 0) return ready;
    struct Case {
      const char* name;
      size_t size;
      EOSSTS status;
      const char* out;
    } const cases[] = {
        {"127.0.0.2", 256, OS_STS_SUCCESS, "127.0.0.2"},
        {"10.1.2.3", 256, OS_STS_SUCCESS, "10.1.2.3"},
        {"localhost", 256, OS_STS_SUCCESS, "127.0.0.1"},  // the hosts file
        {"scanner.nvq.test", 256, OS_STS_SUCCESS, "10.9.8.7"},
        {"scanner", 256, OS_STS_SUCCESS, "10.9.8.7"},     // an alias
        {"nobody.nvq.test", 256, OS_STS_FAIL, ""},        // unknown to it
        {"127.0.0.2", 9, OS_STS_FAIL, ""},                // no room for the terminator
        {"scanner", 8, OS_STS_FAIL, ""},
        {"", 256, OS_STS_FAIL, ""},
        {nullptr, 256, OS_STS_FAIL, ""},
    };
    COsDnsResolver resolver;
    int failed = 0;
    for (const Case& c : cases) {
      char out[256];
      std::string("stale").copy(out, 5);
      out[5] = 0;
      const EOSSTS status = resolver.QueryA(c.name, out, c.size);
      if (status != c.status || std::string(out) != c.out) {  // cleared first in every case
        fprintf(stderr, "%s: %d <%s>, expected %d <%s>\n", c.name ? c.name : "(null)", static_cast<int>(status), out,
                static_cast<int>(c.status), c.out);
        ++failed;
      }
    }
    if (resolver.QueryA("127.0.0.2", nullptr, 256) != OS_STS_FAIL) ++failed;
    return failed == 0 ? 0 : 1;
  });
  const int result = child.Wait();
  if (result == 77) GTEST_SKIP() << "no mount namespace of our own (not root)";
  EXPECT_EQ(result, 0);
}

}  // namespace
