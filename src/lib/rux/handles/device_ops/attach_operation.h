// The attach of one card's storage device as a library long operation.
//
// hvl_attach_handle (kind 12, "hvl_attach") works on the caller's device
// object, which the caller keeps alive until the attach object is
// destroyed. Its settings (group 1, loaded from construction): the internal
// auto_online_all_vsu (1: the storage units are brought online, flag bit
// 0), two internal options (132 at 0 sends bit 5, 133 non-zero bit 6) and
// scan_mode (0 the driver decides, 1 clean only: bit 3, 2 force a metadata
// rescan: bit 2). The default flags are 1.
//
// prepare (caller's thread): an attached card answers 26, a failed one or
// one in minimal mode 8; otherwise a channel reference is taken (9 when it
// cannot be). run (worker thread): a card without a persistent erase-block
// map answers 31 and is never asked to attach; the attach request's ENOENT
// reads 47 (old data format), EAGAIN 48 (clean-only attach needs a full
// scan); then, with auto_online_all_vsu, every block-device unit's name and
// path are read again. percent_complete reads the driver's client state
// through a monitor (device_monitor.h): attaching 0-10 %, metadata scan
// 10-20 %, data scan 20-100 %; any trouble answers 0. cleanup drops the
// channel reference and the monitor.
#pragma once

#include "lib/rux/handles/device_ops/device_monitor.h"
#include "lib/rux/handles/rux_hvl.h"
#include "lib/rux/handles/rux_operation.h"

namespace rux {

class hvl_attach_handle : public operation_handle {
 public:
  // 1 for a null or non-device object, 6 when memory runs out.
  static qor_error_code_t create(handle_base *device, hvl_attach_handle **out, qor_error_t *err);
  ~hvl_attach_handle() override { shutdown(); }

  rux_object_kind_t kind_id() const override { return RUX_KIND_HVL_ATTACH; }
  const char *type_name() const override { return "hvl_attach"; }
  qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err) override;
  qor_error_code_t set_u64(uint32_t attr, uint64_t v, qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t, qor_error_t *) override { return 0; }
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  qor_error_code_t prepare(qor_error_t *result) override;
  qor_error_code_t run(qor_error_t *result) override;
  qor_error_code_t cleanup(qor_error_t *result) override;
  uint8_t percent_complete() override;

  // The attach flags word of the current settings.
  uint32_t flags() const;
  // The driver's refusal of the attach request as a library error.
  static qor_error_code_t map_errno(int errno_value, qor_error_t *err);
  // The progress of a client state and its step's progress, in percent.
  static uint8_t progress_of(uint32_t client_state, uint32_t step_percent, bool finished);

 private:
  explicit hvl_attach_handle(hvl_handle *device) : device_(device) {}

  hvl_handle *device_;  // the caller's
  bool holds_channel_ = false;
  device_monitor monitor_;
};

}  // namespace rux
