// A fabricated machine below a scratch root: the /sys, /proc, /dev and /usr files the
// diagnostics program reads, for the tests of its readers and device tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/test_support.h"

namespace diag::program {

// A small machine: two processors, one hard drive, one solid-state drive, one optical drive,
// a loop device, one wired interface and the loopback interface.
class FakeMachine {
 public:
  FakeMachine() {
    write("/sys/class/dmi/id/sys_vendor", "Example Systems\n");
    write("/sys/class/dmi/id/product_name", "Model 7\n");
    write("/sys/class/dmi/id/bios_vendor", "Example Firmware\n");
    write("/sys/class/dmi/id/bios_version", "1.02\n");
    write("/proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineExample\nmodel name\t: Example CPU 3000\n"
          "cpu MHz\t\t: 2999.998\nphysical id\t: 0\ncpu cores\t: 2\n\n"
          "processor\t: 1\nvendor_id\t: GenuineExample\nmodel name\t: Example CPU 3000\n"
          "cpu MHz\t\t: 1200.001\nphysical id\t: 0\ncpu cores\t: 2\n\n");
    write("/proc/meminfo", "MemTotal:       16384000 kB\nMemFree:  123 kB\nMemAvailable: 999 kB\n");
    disk("sda", "Spinning Disk", "1953525168", "1", "0");
    disk("nvme0n1", "Fast Disk", "1000215216", "0", "0");
    disk("sr0", "DVD Writer", "0", "1", "1");
    write("/sys/block/loop0/size", "100\n");  // no device link: not hardware
    write("/sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
    write("/sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
    write("/sys/bus/pci/devices/0000:00:02.0/device", "0x1234\n");
    net("eth0", "1", "00:11:22:33:44:55", "up", "1");
    write("/sys/class/net/lo/type", "772\n");
    write("/proc/sys/kernel/osrelease", "6.1.0-test\n");
    write("/etc/os-release", "NAME=Example\nPRETTY_NAME=\"Example Linux 12\"\n");
  }

  void write(const std::string& path, std::string_view content) {
    const std::string full = root.path() + path.substr(1);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    testing_support::WriteFile(full, content);
  }
  // A symbolic link at `path` to `target`, as sysfs links its classes to the device tree.
  void link(const std::string& path, const std::string& target) {
    const std::string full = root.path() + path.substr(1);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::filesystem::create_symlink(target, full);
  }
  void directory(const std::string& path) {
    std::filesystem::create_directories(root.path() + path.substr(1));
  }
  // An executable script at `path`.
  void script(const std::string& path, std::string_view text) {
    write(path, text);
    std::filesystem::permissions(root.path() + path.substr(1), std::filesystem::perms::owner_all);
  }
  void disk(const std::string& name, const std::string& model, const std::string& sectors,
            const std::string& rotational, const std::string& removable) {
    write("/sys/block/" + name + "/device/model", model + "\n");
    write("/sys/block/" + name + "/size", sectors + "\n");
    write("/sys/block/" + name + "/queue/rotational", rotational + "\n");
    write("/sys/block/" + name + "/removable", removable + "\n");
  }
  void net(const std::string& name, const std::string& type, const std::string& mac,
           const std::string& operstate, const std::string& carrier) {
    write("/sys/class/net/" + name + "/type", type + "\n");
    write("/sys/class/net/" + name + "/address", mac + "\n");
    write("/sys/class/net/" + name + "/operstate", operstate + "\n");
    write("/sys/class/net/" + name + "/carrier", carrier + "\n");
    write("/sys/class/net/" + name + "/device/vendor", "0x8086\n");
  }
  // The root prefix for the readers: the scratch path without its trailing '/'.
  std::string prefix() const { return root.path().substr(0, root.path().size() - 1); }

  testing_support::ScratchDirectory root;
};

}  // namespace diag::program
