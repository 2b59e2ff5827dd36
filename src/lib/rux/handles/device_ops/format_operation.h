// The low-level format of one card as a library long operation.
//
// hvl_format_handle (kind 14, "hvl_format") is made for a device object and
// works through a device object of its own for the same control device,
// with internal access on. It carries the request as attributes
// (device_op_attributes.def) whose card-dependent values load in groups: 2
// the sector size limits (512 only, a power of two); 3 the plain settings;
// 4 the size in bytes from the percentage, 5 the percentage from the size
// (size_pct or size_bytes is the authoritative one, whichever was set
// last; 100 % at creation); 6, 7 and 9 the capacity query (default and
// largest size, overformat refusal, parameter store reserve, the sector
// size the format would use); 8 the reserve the proposal would leave
// (format_reserve.h); 10 the channel geometry's sector size multiplier.
// Every u8, u32 and u64 setter call clears the checked flag, a refused one
// too, except a size below 1 GB.
//
// check_parameters runs once until a setter changes the request: the
// device must be detached (8 in minimal mode, failed or stopped, else 24),
// every value must load, then the sector size (45 range, 44 power of two,
// 43 multiplier), the size (39 above the largest, 38 zero), the LEB map
// (31), the skipped NV-data scan without force (37), the reserve (46) and
// the features that need fast rescan (91). A multiplier of 0 means the
// geometry could not be read: group 10 fails with 9, the check never
// divides by it.
//
// Started with rux_operation_start: prepare (caller's thread) checks and
// opens the own device; run (worker thread) completes a pending
// virtual-controller change, sends the format request and polls the
// driver's state every 200 ms until the format has ended (percent 1..99 as
// the driver reports, 100 at the end); cleanup closes the own device. The
// driver's EAGAIN reads as 31, EBUSY as 24. The percent byte is written by
// the worker and read by the caller's thread through an atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/rux/handles/rux_hvl.h"
#include "lib/rux/handles/rux_operation.h"

namespace rux {

class hvl_format_handle : public operation_handle {
 public:
  // A format object for the device object's control device; 6 when memory
  // runs out, 1 for a null or non-device object, or the error of making the
  // own device object.
  static qor_error_code_t create(handle_base *device, hvl_format_handle **out, qor_error_t *err);
  ~hvl_format_handle() override;

  rux_object_kind_t kind_id() const override { return RUX_KIND_HVL_FORMAT; }
  const char *type_name() const override { return "hvl_format"; }
  qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err) override;
  qor_error_code_t set_u32(uint32_t attr, uint32_t v, qor_error_t *err) override;
  qor_error_code_t set_u64(uint32_t attr, uint64_t v, qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  qor_error_code_t check_parameters(qor_error_t *err);

  qor_error_code_t prepare(qor_error_t *result) override;
  qor_error_code_t run(qor_error_t *result) override;
  qor_error_code_t cleanup(qor_error_t *result) override;
  uint8_t percent_complete() override { return percent_.load(std::memory_order_relaxed); }

  hvl_handle *device() const { return device_; }

  // The driver's answer to a refused format or state request as a library
  // error: EAGAIN 31, EBUSY 24, anything else through errno_to_error.
  static qor_error_code_t map_errno(int errno_value, qor_error_t *err);

 private:
  hvl_format_handle() = default;
  void invalidate(uint16_t group);
  // Invalidates groups 6 and 8, then the size group that derives from the
  // authoritative one.
  void invalidate_sizes();
  // The attribute loaded and cached: a failed group answers its error, a
  // value its group did not store 12.
  qor_error_code_t need(uint32_t attr, qor_error_t *err);
  qor_error_code_t load_size_from_percent(qor_error_t *err);
  qor_error_code_t load_percent_from_size(qor_error_t *err);
  qor_error_code_t load_capacity(uint16_t group, qor_error_t *err);
  qor_error_code_t load_reserve(qor_error_t *err);
  qor_error_code_t load_sector_size_multiplier(qor_error_t *err);
  // Whether the own device reports the attribute as available and non-zero.
  bool device_flag(uint32_t attr, bool *value);

  hvl_handle *device_ = nullptr;  // owned
  bool size_in_percent_ = true;
  bool checked_ = false;
  bool device_open_ = false;
  std::atomic<uint8_t> percent_{0};
};

hvl_format_handle *as_format_handle(handle_base *object);

}  // namespace rux
