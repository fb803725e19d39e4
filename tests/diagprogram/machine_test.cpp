// The machine readers and the catalog they produce, on a fabricated /sys and /proc tree.
#include "diagprogram/machine.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "diagprogram/device_tests.h"
#include "tests/diagprogram/fake_machine.h"
#include "tests/support/test_support.h"

namespace diag::program {
namespace {

using testing_support::ScratchDirectory;

// The helper finds the title followed by a newline and takes the text up to the next blank line.
// It splits that on newlines. For example, "Memory\n___\nTotal: 16000 MB\n\n" gives the title, the
// separator and one value line. A missing title gives an empty vector.
std::vector<std::string> SectionText(const std::string& record, const std::string& title) {
  std::vector<std::string> lines;
  std::size_t at = record.find(title + "\n");
  if (at == std::string::npos) return lines;
  // When no blank line follows, end is npos and end - at wraps to a huge count. substr then takes
  // the rest of the record.
  std::size_t end = record.find("\n\n", at);
  std::string body = record.substr(at, end - at);
  std::size_t start = 0;
  // With <= a body ending in a newline yields a last empty line, and an empty body still yields
  // one empty line.
  while (start <= body.size()) {
    std::size_t newline = body.find('\n', start);
    if (newline == std::string::npos) newline = body.size();
    lines.push_back(body.substr(start, newline - start));
    start = newline + 1;
  }
  return lines;
}

TEST(ConfigurationRecord, SectionsHaveTitleSeparatorAndKeyValueLines) {
  FakeMachine machine;
  const MachineInfo info = InspectMachine(machine.prefix());
  const std::string record = FormatRecord(info.record);
  // Each section's second line must be exactly 46 underscores.
  const std::string separator(46, '_');
  for (const RecordSection& section : info.record) {
    const std::vector<std::string> lines = SectionText(record, section.title);
    // At least three lines are needed: the title, the separator and one key-value line.
    ASSERT_GE(lines.size(), 3u) << section.title;
    EXPECT_EQ(lines[1], separator) << section.title;
    for (std::size_t i = 2; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(": "), std::string::npos) << lines[i];
      // Every value line must stay within 150 bytes, the limit the hostile-value test below relies
      // on.
      EXPECT_LE(lines[i].size(), 150u);
    }
  }
  EXPECT_LE(info.record.size(), 30u);  // the comparison pages show at most 30 sections
  EXPECT_NE(record.find("Manufacturer: Example Systems\n"), std::string::npos);
  EXPECT_NE(record.find("Model: Example CPU 3000\n"), std::string::npos);
  EXPECT_NE(record.find("Logical Processors: 2\n"), std::string::npos);
  EXPECT_NE(record.find("Total: 16000 MB\n"), std::string::npos);
  EXPECT_NE(record.find("sda Type: Rotational\n"), std::string::npos);
  EXPECT_NE(record.find("0000:00:02.0: Display controller, 8086:1234\n"), std::string::npos);
  EXPECT_NE(record.find("eth0 MAC: 00:11:22:33:44:55\n"), std::string::npos);
  EXPECT_NE(record.find("Name: Example Linux 12\n"), std::string::npos);
  // Loop devices must be left out. The fake's clock of 2999 MHz must not appear, since the clock
  // changes between inspections.
  EXPECT_EQ(record.find("loop0"), std::string::npos);
  EXPECT_EQ(record.find("MHz: 2999"), std::string::npos);  // changing clock is left out
}

TEST(ConfigurationRecord, UnchangedMachineGivesIdenticalRecordAndAChangeShowsInItsSection) {
  FakeMachine machine;
  const std::string first = FormatRecord(InspectMachine(machine.prefix()).record);
  // Volatile values move between inspections; the record must not.
  machine.write("/proc/meminfo", "MemTotal:       16384000 kB\nMemFree:  99999 kB\n");
  // The two processors now report 800 and 3100 MHz. Vendor, model and core counts stay the same,
  // so the Processors section must not change.
  machine.write("/proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: GenuineExample\nmodel name\t: Example CPU 3000\n"
                "cpu MHz\t\t: 800.000\nphysical id\t: 0\ncpu cores\t: 2\n\n"
                "processor\t: 1\nvendor_id\t: GenuineExample\nmodel name\t: Example CPU 3000\n"
                "cpu MHz\t\t: 3100.000\nphysical id\t: 0\ncpu cores\t: 2\n\n");
  EXPECT_EQ(FormatRecord(InspectMachine(machine.prefix()).record), first);

  // Replacing sda's model and size must change the Storage section and leave every other listed
  // section as before.
  machine.disk("sda", "Replacement Disk", "1953525168", "1", "0");
  const std::string changed = FormatRecord(InspectMachine(machine.prefix()).record);
  EXPECT_NE(SectionText(changed, "Storage"), SectionText(first, "Storage"));
  for (const char* title :
       {"System", "Firmware", "Processors", "Memory", "Network", "PCI Devices"}) {
    EXPECT_EQ(SectionText(changed, title), SectionText(first, title)) << title;
  }
}

// Section titles, labels and fixed values such as Rotational or Yes follow the chosen language.
TEST(ConfigurationRecord, TitlesLabelsAndFixedValuesInTheRunsLanguage) {
  FakeMachine machine;
  const std::string german =
      FormatRecord(InspectMachine(machine.prefix(), Language::german).record);
  for (const char* line :
       {"Prozessoren\n", "Logische Prozessoren: 2\n", "Gesamt: 16000 MB\n",
        "sda Bauart: Rotierend\n", "sr0 Wechselmedium: Ja\n", "eth0 Verbindung: Verbunden\n",
        "Hardwarefehler\n", "EDAC: (von diesem Rechner nicht gemeldet)\n"}) {
    EXPECT_NE(german.find(line), std::string::npos) << line << german;
  }
  // What the machine says of itself stays as it is.
  EXPECT_NE(german.find("Hersteller: Example Systems\n"), std::string::npos);
  const std::string japanese =
      FormatRecord(InspectMachine(machine.prefix(), Language::japanese).record);
  // The Japanese title must be followed directly by the 46-underscore separator, whatever the
  // title's byte length.
  EXPECT_NE(japanese.find("ハードウェア エラー\n" + std::string(46, '_')), std::string::npos);
  EXPECT_NE(japanese.find("sda 種類: 回転式\n"), std::string::npos) << japanese;
}

TEST(Catalog, TitlesAndDescriptionsInTheRunsLanguage) {
  FakeMachine machine;
  const MachineInfo info = InspectMachine(machine.prefix());
  const std::vector<CatalogDeviceEntry> french =
      BuildCatalog(info, {.healthToolInstalled = true, .language = Language::french});
  // Entries keep the same order as in English: processors first, memory second, and sda at index
  // 3.
  EXPECT_EQ(french[0].title, "Processeurs");
  EXPECT_EQ(french[1].title, "Mémoire système (Memory)");
  EXPECT_EQ(french[1].description, "16000 Mo installés");
  EXPECT_EQ(french[3].title, "Disque dur /dev/sda (Drive)");
  EXPECT_EQ(french[3].tests[1].description, "Contrôle de l’état du disque");
  // Keywords name the tests to the program and never change with the language.
  const std::vector<CatalogDeviceEntry> english = BuildCatalog(info, {.healthToolInstalled = true});
  // Both languages must give the same count of entries, the same section names and the same test
  // keywords at each position. Only titles and descriptions may differ.
  ASSERT_EQ(french.size(), english.size());
  for (std::size_t i = 0; i < french.size(); ++i) {
    EXPECT_EQ(french[i].section, english[i].section);
    ASSERT_EQ(french[i].tests.size(), english[i].tests.size());
    for (std::size_t k = 0; k < french[i].tests.size(); ++k) {
      EXPECT_EQ(french[i].tests[k].keyword, english[i].tests[k].keyword);
    }
  }
  // The hardware error log check is offered both under Processors, as its third test, and under
  // Memory, as its second.
  EXPECT_EQ(english[0].tests[2].keyword, "Hardware Error Log Check");
  EXPECT_EQ(english[1].tests[1].keyword, "Hardware Error Log Check");
}

TEST(ConfigurationRecord, HostileValuesCannotBreakTheFormat) {
  FakeMachine machine;
  // Angle brackets become parentheses, and double quotes and the apostrophe are dropped. The form
  // feed becomes a blank, and blanks collapse to one, giving "(Model) 7 its".
  machine.write("/sys/class/dmi/id/product_name", "<Model> \"7\"\f it's\n");
  const std::string record = FormatRecord(InspectMachine(machine.prefix()).record);
  EXPECT_NE(record.find("Product: (Model) 7 its\n"), std::string::npos);
  // A long value of two-byte characters is cut between characters.
  std::string wide;
  // 100 two-byte characters make 200 bytes, over the 150-byte line limit, so the value must be
  // cut.
  for (int i = 0; i < 100; ++i) wide += "é";
  machine.write("/sys/class/dmi/id/product_name", wide + "\n");
  const std::string cut = FormatRecord(InspectMachine(machine.prefix()).record);
  const std::size_t at = cut.find("Product: ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = cut.substr(at, cut.find('\n', at) - at);
  EXPECT_LE(line.size(), 150u);
  // CleanText drops broken UTF-8, so returning the line unchanged shows the cut fell between
  // characters.
  EXPECT_EQ(CleanText(line, 1000), line) << "no character cut in half";
}

TEST(Catalog, OffersEachTestableDeviceWithAdministratorTitles) {
  FakeMachine machine;
  const MachineInfo info = InspectMachine(machine.prefix());
  const std::vector<CatalogDeviceEntry> withTool =
      BuildCatalog(info, {.healthToolInstalled = true});
  std::vector<std::string> sections;
  for (const CatalogDeviceEntry& device : withTool) sections.push_back(device.section);
  // Drives come before the removable drive, which comes before network interfaces. Within drives,
  // nvme0n1 comes before sda.
  EXPECT_EQ(sections, (std::vector<std::string>{"Processors", "Memory", "Drive_nvme0n1",
                                                "Drive_sda", "Removable_sr0", "Network_eth0"}));
  EXPECT_EQ(withTool[1].title, "System Memory");
  EXPECT_EQ(withTool[2].title, "Solid State Drive /dev/nvme0n1");
  EXPECT_EQ(withTool[3].title, "Hard Drive /dev/sda");
  EXPECT_EQ(withTool[4].title, "CD/DVD Drive /dev/sr0");
  EXPECT_EQ(withTool[5].title, "Network Interface eth0");
  // Drive self-tests carry the marker keyword; media tests need a medium.
  ASSERT_EQ(withTool[3].tests.size(), 2u);
  // sda's second test is its self-test, marked by the keyword "ZDP Test".
  EXPECT_NE(withTool[3].tests[1].keyword.find("ZDP Test"), std::string::npos);
  // Every test of the removable drive sr0 must have media set to 1.
  for (const CatalogTestEntry& test : withTool[4].tests) EXPECT_EQ(test.media, 1);
  // Without the self-test tool, no self-test is offered.
  const std::vector<CatalogDeviceEntry> withoutTool =
      BuildCatalog(info, {.healthToolInstalled = false});
  for (const CatalogDeviceEntry& device : withoutTool) {
    for (const CatalogTestEntry& test : device.tests) {
      // With healthToolInstalled false, no keyword may hold the marker at all.
      EXPECT_EQ(test.keyword.find("ZDP Test"), std::string::npos);
    }
  }
}

TEST(Catalog, SectionNamesFitTheAgentsListBuffer) {
  FakeMachine machine;
  // 80 disks named sd1000 to sd1079 give section names such as Drive_sd1000 of 12 bytes. 80 of
  // them would need well over 512 bytes, so only some can be listed.
  for (int i = 0; i < 80; ++i)
    machine.disk("sd" + std::to_string(1000 + i), "Disk", "1000", "1", "0");
  const std::vector<CatalogDeviceEntry> devices =
      BuildCatalog(InspectMachine(machine.prefix()), {});
  // The count starts with "Diagnostics" and one separator byte, 12 bytes. Each section adds its
  // name and one byte, and 2 bytes more must still fit in 512.
  std::size_t bytes = std::string("Diagnostics").size() + 1;
  for (const CatalogDeviceEntry& device : devices) bytes += device.section.size() + 1;
  EXPECT_LE(bytes + 2, 512u);
  // More than 30 entries must remain, so the limit is on bytes and not on a count of 30.
  // Processors must stay first.
  EXPECT_GT(devices.size(), 30u);
  EXPECT_EQ(devices[0].section, "Processors");
}

TEST(ModuleDetails, MemoryDeviceRecordsOfTheFirmwareTables) {
  FakeMachine machine;
  // Structure type 17, 0x28 bytes formatted: size 8192 MB, speed 3200, then the strings.
  std::string raw(0x28, '\0');
  // This is SMBIOS structure type 17 with a formatted length of 0x28. Fields are at their SMBIOS
  // offsets, and string indices count from 1.
  raw[0] = 17;
  raw[1] = 0x28;
  raw[0x0C] = 0x00;
  raw[0x0D] = 0x20;  // 0x2000 = 8192 MB
  raw[0x10] = 1;     // device locator: string 1
  // 3200 is 0x0C80, stored little-endian: 0x80 at 0x15 and 0x0C at 0x16.
  raw[0x15] = static_cast<char>(3200 & 0xFF);
  raw[0x16] = static_cast<char>(3200 >> 8);
  raw[0x17] = 2;  // manufacturer: string 2
  raw[0x1A] = 3;  // part number: string 3
  // The part number's trailing blanks must be trimmed, since the record shows "PART-1".
  raw += std::string("DIMM A1\0Example Memory\0PART-1   \0\0", 33);
  machine.write("/sys/firmware/dmi/entries/17-0/raw", raw);
  // Size 0 marks an empty slot. Only the locator string is given, and its line reads "empty" with
  // no size, speed or maker.
  std::string empty(0x28, '\0');
  empty[0] = 17;
  empty[1] = 0x28;
  empty[0x10] = 1;
  empty += std::string("DIMM B1\0\0", 9);
  machine.write("/sys/firmware/dmi/entries/17-1/raw", empty);
  const std::string record = FormatRecord(InspectMachine(machine.prefix()).record);
  EXPECT_NE(record.find("DIMM A1: 8192 MB, 3200 MT/s, Example Memory, PART-1\n"), std::string::npos)
      << record;
  EXPECT_NE(record.find("DIMM B1: empty\n"), std::string::npos);
}

TEST(Catalog, VirtualInterfacesOnlyWhenThereIsNoPhysicalOne) {
  FakeMachine machine;
  // veth1 is up and has type 1, yet it is offered only once no physical interface remains.
  machine.write("/sys/class/net/veth1/type", "1\n");
  machine.write("/sys/class/net/veth1/operstate", "up\n");
  auto networks = [&machine] {
    std::vector<std::string> names;
    for (const CatalogDeviceEntry& device : BuildCatalog(InspectMachine(machine.prefix()), {})) {
      if (device.section.rfind("Network_", 0) == 0) names.push_back(device.section);
    }
    return names;
  };
  EXPECT_EQ(networks(), std::vector<std::string>{"Network_eth0"});
  // Removing eth0's directory from the fake tree leaves veth1 as the only interface.
  std::filesystem::remove_all(machine.root.path() + "sys/class/net/eth0");
  EXPECT_EQ(networks(), std::vector<std::string>{"Network_veth1"});
}

}  // namespace
}  // namespace diag::program
