// Device names from the hwdata database, in the record and the catalog, and the fall-back to
// the class names without it.
#include "diagprogram/hwdata.h"

#include <gtest/gtest.h>

#include "diagprogram/device_tests.h"
#include "diagprogram/machine.h"
#include "tests/diagprogram/fake_machine.h"

namespace diag::program {
namespace {

// A few lines in the databases' own format: comments, a vendor whose devices are not wanted,
// subsystem lines, and the class section that follows the vendors.
constexpr std::string_view kPciIds =
    "# pci.ids excerpt\n"
    "#\tcomment with a tab\n"
    "1000  Broadcom / LSI\n"
    "\t0001  53c810\n"
    "1af4  Red Hat, Inc.\n"
    "\t1000  Virtio network device\n"
    "\t\t01de fffb  Some subsystem\n"
    "\t1041  Virtio 1.0 network device\n"
    "\t1042  Virtio 1.0 block device\n"
    "8086  Intel Corporation\n"
    "\t1234  Example Graphics\n"
    "C 02  Network controller\n"
    "\t00  Ethernet controller\n";

// The USB database ends with a class line (C) and a language line (L) after its vendors. These
// must not be read as vendors or devices.
constexpr std::string_view kUsbIds =
    "1d6b  Linux Foundation\n"
    "\t0002  2.0 root hub\n"
    "\t0003  3.0 root hub\n"
    "C 09  Hub\n"
    "L 0409  English (US)\n";

// Only wanted ids are kept. NamedHardware gives "vendor device [vvvv:dddd]", only the vendor when
// the device is not listed, and an empty string when the vendor is unknown.
TEST(IdsDatabase, NamesWantedDevicesAndTheirVendors) {
  const std::vector<HardwareId> wanted = {{DeviceBus::pci, 0x1af4, 0x1041},
                                          {DeviceBus::pci, 0x1af4, 0x9999},
                                          {DeviceBus::pci, 0x8086, 0x1234},
                                          {DeviceBus::pci, 0xabcd, 0x0001}};
  const auto names = ParseIdsDatabase(kPciIds, DeviceBus::pci, wanted);
  EXPECT_EQ(NamedHardware(names, wanted[0]), "Red Hat, Inc. Virtio 1.0 network device [1af4:1041]");
  EXPECT_EQ(NamedHardware(names, wanted[1]), "Red Hat, Inc. [1af4:9999]") << "vendor only";
  EXPECT_EQ(NamedHardware(names, wanted[2]), "Intel Corporation Example Graphics [8086:1234]");
  EXPECT_EQ(NamedHardware(names, wanted[3]), "") << "unknown vendor";
  // One entry each for the three wanted ids whose vendor is listed; 0xabcd has none.
  EXPECT_EQ(names.size(), 3u);
  // Class lines are not devices of the vendor before them.
  const auto classes =
      ParseIdsDatabase(kPciIds, DeviceBus::pci, {{DeviceBus::pci, 0x8086, 0x0000}});
  EXPECT_EQ(NamedHardware(classes, {DeviceBus::pci, 0x8086, 0x0000}),
            "Intel Corporation [8086:0000]");
  // Ids of the other bus are not looked up in this database.
  EXPECT_TRUE(ParseIdsDatabase(kPciIds, DeviceBus::usb, wanted).empty());
}

// The fake machine with its network card and a virtual drive on PCI functions, linked the way
// sysfs links them, and the databases when `withDatabase`.
void AddPciHardware(FakeMachine& machine, bool withDatabase) {
  // A network card on a PCI function with a virtio child, where the interface's device link will
  // point. Its class 0x020000 shows in the record as "Ethernet controller".
  const std::string nic = "/sys/devices/pci0000:00/0000:00:03.0";
  machine.write(nic + "/vendor", "0x1af4\n");
  machine.write(nic + "/device", "0x1041\n");
  machine.write(nic + "/class", "0x020000\n");
  machine.directory(nic + "/virtio2");
  const std::string disk = "/sys/devices/pci0000:00/0000:00:04.0";
  machine.write(disk + "/vendor", "0x1af4\n");
  machine.write(disk + "/device", "0x1042\n");
  machine.write(disk + "/class", "0x018000\n");
  machine.directory(disk + "/virtio1/block/vda");
  // Bus entries are links into the device tree, as sysfs lays them out. They differ from the plain
  // 0000:00:02.0 directory made by FakeMachine.
  machine.link("/sys/bus/pci/devices/0000:00:03.0", "../../../devices/pci0000:00/0000:00:03.0");
  machine.link("/sys/bus/pci/devices/0000:00:04.0", "../../../devices/pci0000:00/0000:00:04.0");
  // net() made eth0's device as a real directory. It is removed because create_symlink fails on a
  // path that already exists.
  std::filesystem::remove_all(machine.root.path() + "sys/class/net/eth0/device");
  machine.link("/sys/class/net/eth0/device", "../../../devices/pci0000:00/0000:00:03.0/virtio2");
  // The drive's size is 536870912 sectors of 512 bytes, which is 274877906944 bytes, shown as 275
  // GB. The drive has no device/model file.
  machine.write("/sys/block/vda/size", "536870912\n");
  machine.write("/sys/block/vda/queue/rotational", "1\n");
  machine.write("/sys/block/vda/removable", "0\n");
  machine.link("/sys/block/vda/device", "../../devices/pci0000:00/0000:00:04.0/virtio1");
  machine.write("/sys/bus/usb/devices/usb1/idVendor", "1d6b\n");
  machine.write("/sys/bus/usb/devices/usb1/idProduct", "0002\n");
  machine.write("/sys/bus/usb/devices/usb1/product", "EHCI Host Controller\n");
  if (withDatabase) {
    // pci.ids and usb.ids are placed in different directories, so both places are searched.
    machine.write("/usr/share/hwdata/pci.ids", kPciIds);
    machine.write("/usr/share/misc/usb.ids", kUsbIds);  // the other place it may lie
  }
}

// With the databases, PCI lines read "class, vendor device [ids]", and the USB line uses only the
// database name.
TEST(NamedDevices, RecordAndCatalogNameTheHardware) {
  FakeMachine machine;
  AddPciHardware(machine, true);
  const MachineInfo info = InspectMachine(machine.prefix());
  const std::string record = FormatRecord(info.record);
  EXPECT_NE(record.find("0000:00:03.0: Ethernet controller, Red Hat, Inc. Virtio 1.0 network "
                        "device [1af4:1041]\n"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("0000:00:04.0: Storage controller, Red Hat, Inc. Virtio 1.0 block device "
                        "[1af4:1042]\n"),
            std::string::npos);
  // This PCI function is a plain directory in the bus list, not a link, and is named the same way.
  EXPECT_NE(record.find("0000:00:02.0: Display controller, Intel Corporation Example Graphics "
                        "[8086:1234]\n"),
            std::string::npos)
      << "a plain directory in the bus list is read as before";
  EXPECT_NE(record.find("usb1: Linux Foundation 2.0 root hub [1d6b:0002]\n"), std::string::npos);
  // A drive without a model of its own is named by the hardware it lies on.
  EXPECT_NE(record.find("vda Model: Red Hat, Inc. Virtio 1.0 block device [1af4:1042]\n"),
            std::string::npos);

  // healthToolInstalled lets the hard drive offer its second, health-data test.
  const std::vector<CatalogDeviceEntry> catalog = BuildCatalog(info, {.healthToolInstalled = true});
  // Returns an empty entry for a missing section, so the checks below fail by comparison instead
  // of reading past the end.
  const auto device = [&catalog](std::string_view section) {
    for (const CatalogDeviceEntry& entry : catalog) {
      if (entry.section == section) return entry;
    }
    return CatalogDeviceEntry{};
  };
  // The named hardware is followed by the MAC address.
  EXPECT_EQ(device("Network_eth0").description,
            "Red Hat, Inc. Virtio 1.0 network device [1af4:1041], MAC 00:11:22:33:44:55");
  EXPECT_EQ(device("Drive_vda").description,
            "Red Hat, Inc. Virtio 1.0 block device [1af4:1042], 275 GB");
  // A virtual drive has no health data to offer; the hard drive beside it does.
  ASSERT_EQ(device("Drive_vda").tests.size(), 1u);
  EXPECT_EQ(device("Drive_sda").tests.size(), 2u);
}

// Without the databases, PCI lines fall back to the class name and raw "vendor:device" ids. The
// USB line uses its ids and its product file. The model-less drive shows "(unknown)".
TEST(NamedDevices, WithoutTheDatabaseTheClassNamesAndIdsAsBefore) {
  FakeMachine machine;
  AddPciHardware(machine, false);
  const MachineInfo info = InspectMachine(machine.prefix());
  const std::string record = FormatRecord(info.record);
  EXPECT_NE(record.find("0000:00:03.0: Ethernet controller, 1af4:1041\n"), std::string::npos)
      << record;
  EXPECT_NE(record.find("usb1: 1d6b:0002, EHCI Host Controller\n"), std::string::npos);
  EXPECT_NE(record.find("vda Model: (unknown)\n"), std::string::npos);
  // Empty options, so the health tool is not installed.
  for (const CatalogDeviceEntry& entry : BuildCatalog(info, {})) {
    if (entry.section == "Network_eth0") {
      EXPECT_EQ(entry.description, "virtual, MAC 00:11:22:33:44:55") << "no driver link here";
    }
  }
}

// HardwareOf follows a device link upward to the nearest PCI function or USB device. For eth1 the
// USB device 1-2 is nearer than its PCI host controller, so the result is usb 0bda:8153, not pci
// 8086:a36d.
TEST(HardwareOf, TheNearestPciFunctionOrUsbDeviceBelowTheRoot) {
  FakeMachine machine;
  AddPciHardware(machine, false);
  machine.write("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/idVendor", "0bda\n");
  machine.write("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/idProduct", "8153\n");
  machine.write("/sys/devices/pci0000:00/0000:00:14.0/vendor", "0x8086\n");
  machine.write("/sys/devices/pci0000:00/0000:00:14.0/device", "0xa36d\n");
  // Creates eth1's directory under the USB interface so that the link made next has a target.
  machine.directory("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/net/eth1");
  machine.link("/sys/class/net/eth1/device",
               "../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
  const struct {
    const char* path;
    std::optional<HardwareId> hardware;
  } cases[] = {
      {"/sys/class/net/eth0/device", HardwareId{DeviceBus::pci, 0x1af4, 0x1041}},
      {"/sys/block/vda/device", HardwareId{DeviceBus::pci, 0x1af4, 0x1042}},
      {"/sys/class/net/eth1/device", HardwareId{DeviceBus::usb, 0x0bda, 0x8153}},
      {"/sys/block/sda/device", std::nullopt},  // a plain directory on no bus
      {"/sys/class/net/missing/device", std::nullopt},
  };
  // Each path is read below machine.prefix(). sda's device is a plain directory made by disk(),
  // and the missing interface has no link, so both give nullopt.
  for (const auto& c : cases) EXPECT_EQ(HardwareOf(machine.prefix(), c.path), c.hardware) << c.path;
}

}  // namespace
}  // namespace diag::program
