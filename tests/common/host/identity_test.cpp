/*
 * Tests the identity helpers. format_machine_id turns a 32-character machine id into dashed
 * uppercase groups, system_uuid_from chooses between a firmware UUID and the machine id, and
 * choose_mac_address picks one interface address. collect_identity reads all of these from files
 * under a layout's root, along with the host name and an IPv4 address.
 */
#include "common/host/identity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

// Concatenates s n times; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Whitespace is trimmed first. Only an id of exactly 32 single-byte characters is regrouped
// 8-4-4-4-12 and uppercased; longer ids are cut to 32 first. Shorter ids are returned as trimmed,
// and blank ones give nullopt. Length is counted in characters, not bytes.
TEST(IdentityTest, MachineIdFormatting) {
  struct Case {
    std::string id;
    std::optional<std::string> want;
  };
  for (const Case& c : {
           Case{"0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
           // Beyond the 32nd character is dropped.
           Case{"0123456789abcdef0123456789abcdefXYZ", "01234567-89AB-CDEF-0123-456789ABCDEF"},
           // Shorter: unchanged, no dashes, no case change.
           Case{"  short-id-Abc \n", "short-id-Abc"},
           Case{"\n", std::nullopt},
           Case{"", std::nullopt},
           // 31 two-byte characters: fewer than 32 characters although more than 32 bytes.
           Case{repeat("\xc3\xa9", 31), repeat("\xc3\xa9", 31)},
           // 32 characters, not all single bytes: used unchanged.
           Case{"\xc3\xa9" + std::string(31, 'b'), "\xc3\xa9" + std::string(31, 'b')},
       }) {
    EXPECT_EQ(format_machine_id(c.id), c.want) << c.id;
  }
}

// A product UUID is used as trimmed unless it reads "Not Settable" or is blank. Otherwise the
// formatted machine id is used, and "unknown" when neither has text.
TEST(IdentityTest, SystemUuidSources) {
  const std::string mid = "0123456789abcdef0123456789abcdef";
  const std::string formatted = "01234567-89AB-CDEF-0123-456789ABCDEF";
  EXPECT_EQ(system_uuid_from(std::string("4C4C4544-0042\n"), mid), "4C4C4544-0042");
  EXPECT_EQ(system_uuid_from(std::string("Not Settable\n"), mid), formatted);
  EXPECT_EQ(system_uuid_from(std::string("  \n"), mid), formatted);
  EXPECT_EQ(system_uuid_from(std::nullopt, mid), formatted);
  EXPECT_EQ(system_uuid_from(std::nullopt, std::string("\n")), "unknown");
  EXPECT_EQ(system_uuid_from(std::nullopt, std::nullopt), "unknown");
}

TEST(IdentityTest, MacAddressChoice) {
  using I = InterfaceAddress;
  // lo is passed over, as are the all-zero, missing and blank addresses. The first remaining
  // interface in list order wins, trimmed and uppercased, so eth2 is chosen over eth3.
  EXPECT_EQ(choose_mac_address({I{"lo", "aa:aa:aa:aa:aa:aa"}, I{"eth0", "00:00:00:00:00:00\n"},
                                I{"wlan0", std::nullopt}, I{"eth1", " \n"}, I{"eth2", "0a:1b:2c:3d:4e:5f\n"},
                                I{"eth3", "11:11:11:11:11:11"}}),
            "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(choose_mac_address({I{"lo", "aa:aa:aa:aa:aa:aa"}}), std::nullopt);
  EXPECT_EQ(choose_mac_address({}), std::nullopt);
}

// The product UUID is "Not Settable", so the machine id supplies the system UUID. The platform is
// passed through unchanged.
TEST(IdentityTest, CollectsFromTheLayoutsFiles) {
  test::TempDir tmp;
  tmp.write("sys/class/net/eth0/address", "de:ad:be:ef:00:01\n");
  tmp.write("sys/class/dmi/id/product_uuid", "Not Settable\n");
  tmp.write("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  auto id = collect_identity(SystemLayout::rooted(tmp.path(), std::nullopt), "macos");
  EXPECT_EQ(id.mac_address, "DE:AD:BE:EF:00:01");
  EXPECT_EQ(id.system_uuid, "01234567-89AB-CDEF-0123-456789ABCDEF");
  EXPECT_EQ(id.platform, "macos");
  EXPECT_FALSE(id.hostname.empty());
  EXPECT_NE(id.hostname, "unknown");
  // Either no IPv4 route or a dotted address; the probe sends nothing.
  in_addr parsed{};
  // inet_pton returns 1 only for a valid dotted IPv4 address.
  EXPECT_TRUE(id.ip_address == "unknown" || ::inet_pton(AF_INET, id.ip_address.c_str(), &parsed) == 1)
      << id.ip_address;
}

// An empty root has no address, product UUID or machine id, so both values fall back to "unknown".
TEST(IdentityTest, HostWithoutTheLinuxFilesHasUnknownValues) {
  test::TempDir tmp;
  auto id = collect_identity(SystemLayout::rooted(tmp.path(), std::nullopt), "");
  EXPECT_EQ(id.mac_address, "unknown");
  EXPECT_EQ(id.system_uuid, "unknown");
  EXPECT_EQ(id.platform, "");
}

}  // namespace
}  // namespace quorvi
