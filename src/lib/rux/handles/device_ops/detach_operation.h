// The detach of one card's storage device as a library long operation.
//
// hvl_detach_handle (kind 13, "hvl_detach") works on the caller's device
// object, which the caller keeps alive until the detach object is
// destroyed. Settings (group 1): force (stored; no step reads it) and an
// internal immediate-detach option, refused with 19.
//
// prepare (caller's thread): a detached card answers 26; otherwise a
// channel reference is taken (9 when it cannot be); a card whose state
// cannot be read counts as not detached. begin (caller's thread) asks the
// driver whether the card may be detached, waiting 200 ms between asks; run
// (worker thread) sends the detach request, again waiting 200 ms after each
// EBUSY. The two share one budget of 10 waits (about 2 s), so a card that
// stayed not ready for all of them gets a single detach request at most;
// a card still busy answers 32, any other refusal its system error.
// percent_complete reads the driver's progress through a monitor
// (device_monitor.h), 0..99 until the operation ends; cleanup drops the
// channel reference and the monitor.
#pragma once

#include "lib/rux/handles/device_ops/device_monitor.h"
#include "lib/rux/handles/rux_hvl.h"
#include "lib/rux/handles/rux_operation.h"

namespace rux {

class hvl_detach_handle : public operation_handle {
 public:
  // 1 for a null or non-device object, 6 when memory runs out.
  static qor_error_code_t create(handle_base *device, hvl_detach_handle **out, qor_error_t *err);
  ~hvl_detach_handle() override { shutdown(); }

  rux_object_kind_t kind_id() const override { return RUX_KIND_HVL_DETACH; }
  const char *type_name() const override { return "hvl_detach"; }
  qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  qor_error_code_t prepare(qor_error_t *result) override;
  qor_error_code_t begin(qor_error_t *result) override;
  qor_error_code_t run(qor_error_t *result) override;
  qor_error_code_t end(qor_error_t *result) override;
  qor_error_code_t cleanup(qor_error_t *result) override;
  uint8_t percent_complete() override;

  // The waits spent so far (0..10).
  int retries() const { return retries_; }
  static constexpr int kMaxWaits = 10;

 private:
  explicit hvl_detach_handle(hvl_handle *device) : device_(device) {}

  hvl_handle *device_;  // the caller's
  bool holds_channel_ = false;
  int retries_ = 0;
  device_monitor monitor_;
};

}  // namespace rux
