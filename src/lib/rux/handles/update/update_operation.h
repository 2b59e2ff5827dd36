// The firmware update of one card as a library long operation.
//
// hvl_update_handle (kind 18, type name "hvl_update") is made by create()
// for a device object and an archive: it reads the card's facts (part
// number, firmware version, ECC level, barrier, option-ROM base), opens the
// archive and plans (update_plan.h); a planning error stays in plan() and
// becomes the result of the started operation. create answers 88 for a card
// that does not announce firmware-update support, 50 for a missing archive,
// 51 for an invalid one. Started with rux_operation_start, the prepare step
// (caller's thread) checks the device state (0 detached: the channel lock is
// taken; 5 minimal mode; others 24 or 8) and takes the device lock (30 when
// another process holds it); the run (worker thread) programs over the
// card's register object (csr_port.h); the clean-up releases only what this
// operation took. percent_complete may be read from any thread.
#pragma once

#include <memory>
#include <string>

#include "lib/qor/csr/qor_csr.h"
#include "lib/rux/handles/rux_operation.h"
#include "lib/rux/handles/update/csr_port.h"
#include "lib/rux/handles/update/ioctl_lock.h"
#include "lib/rux/handles/update/ozk.h"
#include "lib/rux/handles/update/update_lock.h"
#include "lib/rux/handles/update/update_plan.h"
#include "lib/rux/handles/update/update_run.h"

namespace rux {

class hvl_handle;

class hvl_update_handle : public operation_handle {
 public:
  static qor_error_code_t create(rux_handle_t device, const char *archive, const update_request &request,
                                 hvl_update_handle **out, qor_error_t *err);
  ~hvl_update_handle() override;

  rux_object_kind_t kind_id() const override { return 18; }
  const char *type_name() const override { return "hvl_update"; }
  qor_error_code_t load_group(uint16_t, qor_error_t *) override { return 0; }
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;
  qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err) override;
  qor_error_code_t set_u32(uint32_t attr, uint32_t v, qor_error_t *err) override;
  qor_error_code_t set_u64(uint32_t attr, uint64_t v, qor_error_t *err) override;
  qor_error_code_t set_string(uint32_t attr, const char *v, qor_error_t *err) override;

  qor_error_code_t prepare(qor_error_t *result) override;
  qor_error_code_t run(qor_error_t *result) override;
  qor_error_code_t cleanup(qor_error_t *result) override;
  uint8_t percent_complete() override;

  const update_plan &plan() const { return plan_; }
  const card_facts &facts() const { return facts_; }
  const update_request &request() const { return request_; }
  uint64_t version_result() const { return outcome_.version_result; }
  bool attached_supported() const { return attached_supported_; }

 private:
  hvl_update_handle() = default;
  qor_error_code_t init(rux_handle_t device, const char *archive, qor_error_t *err);
  // Plans again from the request (unless creation left an error that stops
  // planning) and publishes the outcome.
  void replan();
  // Whether the card may be updated attached with the archive's images for
  // the part in force; the attached update is then enabled.
  void probe_attached();
  // The plan, the request and the run's results into the attribute cache.
  void publish();

  hvl_handle *device_ = nullptr;  // the caller's, not owned
  rux_handle_t device_handle_ = nullptr;
  update_request request_;
  card_facts facts_;
  update_plan plan_;
  qor_error_code_t init_error_ = 0;  // found at creation; planning cannot help it
  bool attached_supported_ = false, optrom_base_supported_ = false;
  uint8_t vc_convert_ = 0, optrom_arch_ = 0;
  run_outcome outcome_;
  ozk_archive archive_;
  bool archive_open_ = false;
  csr_t csr_{};
  bool csr_open_ = false;
  std::unique_ptr<csr_reg_port> port_;
  hvl_ioctl_lock_handle *lock_object_ = nullptr;
  std::unique_ptr<update_lock> lock_;
  bool channel_locked_ = false;
  step_progress progress_;
};

}  // namespace rux
