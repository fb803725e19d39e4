// Fuzz target: the diagnostics program's readers of text it does not control, from any bytes:
// the drive health tool's JSON report and its rules, the hwdata databases, the kernel log's
// machine checks, a baseline record's hardware errors, and the cleaning of any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "diagprogram/hardware_errors.h"
#include "diagprogram/hwdata.h"
#include "diagprogram/messages.h"
#include "diagprogram/smart.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace diag::program;

  if (const auto report = ParseJson(text)) {
    const SmartAssessment assessment = AssessSmartReport(*report, static_cast<int>(size & 0xFF));
    for (const SmartFinding& failure : assessment.failures) FUZZ_CHECK(!failure.detail.empty());
    const SelfTestStatus status = ReadSelfTestStatus(*report);
    (void)status;
  }

  const std::vector<HardwareId> wanted = {{DeviceBus::pci, 0x8086, 0x1234},
                                          {DeviceBus::usb, 0x1d6b, 0x0002}};
  for (const DeviceBus bus : {DeviceBus::pci, DeviceBus::usb}) {
    const auto names = ParseIdsDatabase(text, bus, wanted);
    FUZZ_CHECK(names.size() <= 1);
    for (const HardwareId& id : wanted) {
      const std::string named = NamedHardware(names, id);
      FUZZ_CHECK(named.empty() || named.ends_with("[" + IdText(id) + "]"));
    }
  }

  const ErrorCounts counts = CountMachineChecks(text);
  FUZZ_CHECK(counts.corrected + counts.uncorrected <= size);
  (void)BaselineErrorCounts(text);

  // Clean text is a fixed point, within its limit, and valid in the exchange files.
  const std::string clean = CleanText(text, 200);
  FUZZ_CHECK(clean.size() <= 200);
  FUZZ_CHECK(CleanText(clean, 200) == clean);
  FUZZ_CHECK(clean.find_first_of("\"'`<>\r\n") == std::string::npos);
  return 0;
}
