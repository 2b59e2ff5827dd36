// The text report of the record tree.
//
// Prints, after the summary and driver lines, per adapter its header and per
// module its block, followed by the storage units of an attached module.
// Which optional lines appear is chosen by the detail mask (bits below) and
// the err-warn mode, which shortens adapter headers and module blocks to
// identity and conditions. Values are the texts of the record slots, printed
// as stored; the few lines that test or compute a value read the library
// object. A missing value leaves out its item or line; nothing aborts the
// report.
#pragma once

#include <cstdint>
#include <string>

#include "tools/status/status_text_out.h"
#include "tools/status/status_tree.h"

namespace rux_status {

namespace detail_bit {
constexpr uint32_t kDataVolumes = 0x10;
constexpr uint32_t kRamUsage = 0x20;
constexpr uint32_t kPartNumbers = 0x40;
constexpr uint32_t kPersistent = 0x100;  // enables no line
constexpr uint32_t kPciIdentity = 0x800;
constexpr uint32_t kSlotPower = 0x1000;
constexpr uint32_t kPcieErrors = 0x2000;
constexpr uint32_t kPcieLink = 0x4000;
constexpr uint32_t kPowerLoss = 0x10000;
constexpr uint32_t kFormat = 0x20000;
constexpr uint32_t kVoltages = 0x100000;
constexpr uint32_t kExternalPower = 0x400000;
constexpr uint32_t kEndurance = 0x1000000;
constexpr uint32_t kSmpVersions = 0x2000000;
}  // namespace detail_bit

void print_text_report(text_out &out, const system_record *tree, uint32_t detail, bool driver_loaded,
                       bool err_warn);
void print_module_text(text_out &out, const module_record *module, const adapter_record *adapter,
                       uint32_t detail, bool driver_loaded, bool err_warn);
void print_vsu_text(text_out &out, const vsu_record *unit, uint32_t detail);

// 1234567 gives "1,234,567".
std::string format_with_commas(uint64_t value);

}  // namespace rux_status
