// The resolver of scanner names: dotted addresses pass through, names go to the system.
// A name that needs a DNS server is tried only in the namespace tests of the ping.
#include "hostlib/scanner/os_cosdnsresolver.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DnsResolverTest, QueryAAnswersAddressesAndNames) {
  struct Case {
    const char* name;
    size_t size;
    EOSSTS status;
    const char* out;
  } const cases[] = {
      {"127.0.0.2", 256, OS_STS_SUCCESS, "127.0.0.2"},
      {"10.1.2.3", 256, OS_STS_SUCCESS, "10.1.2.3"},
      {"localhost", 256, OS_STS_SUCCESS, "127.0.0.1"},  // the system resolver's hosts file
      {"127.0.0.2", 9, OS_STS_FAIL, ""},                // no room for the terminator
      {"", 256, OS_STS_FAIL, ""},
      {nullptr, 256, OS_STS_FAIL, ""},
  };
  COsDnsResolver resolver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    char out[256];
    std::string("stale").copy(out, 5);
    out[5] = 0;
    EXPECT_EQ(resolver.QueryA(c.name, out, c.size), c.status);
    EXPECT_STREQ(out, c.out);  // cleared first in every case
  }
  EXPECT_EQ(resolver.QueryA("127.0.0.2", nullptr, 256), OS_STS_FAIL);
}

}  // namespace
