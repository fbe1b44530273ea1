/*
 * Tests the pure rules of the device description through small tables: the version text with the
 * Windows 11 rename, the model text, and which headers are sent. A last test checks that
 * GetDeviceInfo hands back one cached object.
 */
#include "wininteg/device_identity.h"

#include <gtest/gtest.h>

namespace ost::wininteg {
namespace {

TEST(DeviceIdentityTest, WindowsVersion) {
  struct Case {
    const char* name;
    const char* product;
    const char* display;
    const char* build;
    const char* want;
  };
  // Build 22631 is at least 22000, so the name is renamed; 19045 is not. Spaces around the product
  // are trimmed, and "22x" keeps the Windows 10 name but still shows its build.
  const Case cases[] = {
      {"11 from 10 by build", "Windows 10 Pro", "23H2", "22631", "Windows 11 Pro 23H2 build 22631"},
      {"10 stays 10", "Windows 10 Pro", "22H2", "19045", "Windows 10 Pro 22H2 build 19045"},
      {"no display version", " Windows 10 Home ", "", "19041", "Windows 10 Home build 19041"},
      {"unparsable build", "Windows 10 Pro", "", "22x", "Windows 10 Pro build 22x"},
      {"nothing", "", "", "", ""},
  };
  for (const auto& tc : cases) {
    platform::DeviceFacts f;
    f.productName = tc.product;
    f.displayVersion = tc.display;
    f.currentBuildNumber = tc.build;
    EXPECT_EQ(readWindowsVersion(f), tc.want) << tc.name;
  }
}

TEST(DeviceIdentityTest, DeviceModel) {
  struct Case {
    const char* maker;
    const char* product;
    const char* want;
  };
  // The first case repeats the maker in a different case, so only the product is kept; the second
  // does not, so the maker is prepended.
  const Case cases[] = {
      {"LENOVO", "Lenovo ThinkPad X1", "Lenovo ThinkPad X1"},
      {"Dell Inc.", "XPS 13 9310", "Dell Inc. XPS 13 9310"},
      {"", "Virtual Machine", "Virtual Machine"},
      {"QEMU", "", "QEMU"},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    platform::DeviceFacts f;
    f.systemManufacturer = tc.maker;
    f.systemProductName = tc.product;
    EXPECT_EQ(readDeviceModel(f), tc.want) << tc.maker << "/" << tc.product;
  }
}

TEST(DeviceIdentityTest, HeadersSkipEmptyFactsButNeverTheOS) {
  // Empty facts leave only the OS header, so the map holds one entry.
  auto h = SubscriptionHeaders(DeviceInfoFromFacts({}));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h["x-device-os"], kDeviceOS);
  platform::DeviceFacts f;
  // The spaces around the GUID are trimmed before it becomes x-hwid.
  f.machineGuid = " 3f2a ";
  f.productName = "Windows 10 Pro";
  f.systemManufacturer = "ACME";
  h = SubscriptionHeaders(DeviceInfoFromFacts(f));
  EXPECT_EQ(h["x-hwid"], "3f2a");
  EXPECT_EQ(h["x-ver-os"], "Windows 10 Pro");
  EXPECT_EQ(h["x-device-model"], "ACME");
}

TEST(DeviceIdentityTest, ThisDeviceIsDescribedOnce) {
  const DeviceInfo& a = GetDeviceInfo();
  const DeviceInfo& b = GetDeviceInfo();
  // The same address on both calls shows the description was built once and is kept.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.OS, kDeviceOS);
}

}  // namespace
}  // namespace ost::wininteg
