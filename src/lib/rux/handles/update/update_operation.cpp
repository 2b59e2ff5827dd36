// The firmware update of one card as a library long operation (see
// update_operation.h).
#include "lib/rux/handles/update/update_operation.h"

#include <stdio.h>
#include <sys/stat.h>

#include <mutex>

#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/update/update_device.h"
#include "lib/rux/handles/update/xmega_steps.h"

namespace rux {

namespace {

constexpr uint64_t kStateDetached = 0, kStateAttached = 2, kStateAttaching = 1, kStateFailed = 6, kStateMinimal = 5;

card_facts read_facts(rux_handle_t d) {
  card_facts f;
  qor_error_t e;
  if (rux_board_has_part_number_legacy(d, &e)) f.part_number = rux_board_get_part_number_legacy(d, &e);
  if (rux_hvl_base_has_fw_current_major_ver(d, &e) && rux_hvl_base_has_fw_current_minor_ver(d, &e) &&
      rux_hvl_base_has_fw_current_micro_ver(d, &e) && rux_hvl_base_has_fw_current_revision(d, &e)) {
    f.has_version = true;
    f.current.major = rux_hvl_base_get_fw_current_major_ver(d, &e);
    f.current.minor = rux_hvl_base_get_fw_current_minor_ver(d, &e);
    f.current.micro = rux_hvl_base_get_fw_current_micro_ver(d, &e);
    f.current.revision = rux_hvl_base_get_fw_current_revision(d, &e);
    f.current.format = 1;
  }
  if (rux_hvl_base_has_ecc_correctable_bits(d, &e)) f.ecc = rux_hvl_base_get_ecc_correctable_bits(d, &e);
  if (rux_hvl_base_has_fw_barrier_major_ver(d, &e) && rux_hvl_base_has_fw_barrier_minor_ver(d, &e) &&
      rux_hvl_base_has_fw_barrier_micro_ver(d, &e)) {
    f.has_barrier = true;
    f.barrier.major = rux_hvl_base_get_fw_barrier_major_ver(d, &e);
    f.barrier.minor = rux_hvl_base_get_fw_barrier_minor_ver(d, &e);
    f.barrier.micro = rux_hvl_base_get_fw_barrier_micro_ver(d, &e);
    f.barrier.format = 0;
    if (rux_hvl_base_has_fw_barrier_revision(d, &e)) {
      f.barrier.revision = rux_hvl_base_get_fw_barrier_revision(d, &e);
      f.barrier.format = 1;
    }
  } else if (rux_hvl_base_has_fw_barrier_revision(d, &e)) {
    f.has_barrier = true;
    f.barrier.revision = rux_hvl_base_get_fw_barrier_revision(d, &e);
    f.barrier.format = 2;
  }
  if (rux_hvl_base_has_optrom_base_addr(d, &e)) f.optrom_base = rux_hvl_base_get_optrom_base_addr(d, &e);
  f.optrom_enabled = rux_hvl_base_has_optrom_base_supported(d, &e) && rux_hvl_base_get_optrom_base_supported(d, &e) &&
                     rux_hvl_base_has_optrom_enabled(d, &e) && rux_hvl_base_get_optrom_enabled(d, &e);
  return f;
}

bool lock_still_held(void *context) { return static_cast<update_lock *>(context)->held(); }

}  // namespace

qor_error_code_t hvl_update_handle::create(rux_handle_t device, const char *archive, const update_request &request,
                                           hvl_update_handle **out, qor_error_t *err) {
  *out = nullptr;
  hvl_handle *d = update_device_of(device);
  if (d == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  qor_error_t e;
  if (!rux_hvl_base_has_hvl_capabilities(device, &e) || !(rux_hvl_base_get_hvl_capabilities(device, &e) & 1))
    return qor_error_set(QOR_ERR_FW_UPDATE_NOT_SUPPORTED, 0, err);
  // The XMEGA steps of every update in the process share one lock.
  if (pdi_lock_init() != 0) return qor_error_set(QOR_ERR_SYNCHRONIZATION_FAILED, 0, err);
  static std::once_flag fini_registered;
  std::call_once(fini_registered, [] { rux_sdk_add_fini_callback(pdi_lock_fini); });
  std::unique_ptr<hvl_update_handle> h(new hvl_update_handle());
  h->device_ = d;
  h->device_handle_ = device;
  h->request_ = request;
  qor_error_code_t r = h->init(device, archive, err);
  if (r) return r;
  *out = h.release();
  return 0;
}

qor_error_code_t hvl_update_handle::init(rux_handle_t device, const char *archive, qor_error_t *err) {
  // While another process holds the device lock the driver refuses this
  // process's requests, so the card's facts would read as missing: the
  // update fails with the lock's error instead of a plan made from them.
  {
    hvl_ioctl_lock_handle *probe = nullptr;
    qor_error_t e;
    uint8_t held = 0;
    if (hvl_ioctl_lock_handle::create(update_device_path(device_).c_str(), &probe, &e) == 0) {
      if (probe->test(&held, &e) == 0 && held) {
        plan_.error = QOR_ERR_IOCTL_LOCK_FAILED;
        delete probe;
        return 0;
      }
      delete probe;
    }
  }
  facts_ = read_facts(device);
  if (archive) {
    struct stat st;
    if (stat(archive, &st) != 0) return qor_error_set(QOR_ERR_OZK_NOT_FOUND, 0, err);
    if (archive_.init(archive) != 0) return qor_error_set(QOR_ERR_OZK_INVALID, 0, err);
    archive_open_ = true;
  }
  if (facts_.part_number.empty() && request_.part_override.empty()) {
    plan_.error = QOR_ERR_MISSING_REQUIREMENT;
    return 0;
  }
  if (csr_init_by_name(update_device_path(device_).c_str(), &csr_) != 0) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  csr_open_ = true;
  port_ = std::make_unique<csr_reg_port>(&csr_);
  plan_update(facts_, request_, archive_open_ ? &archive_ : nullptr, port_.get(), &plan_);
  return 0;
}

hvl_update_handle::~hvl_update_handle() {
  shutdown();
  lock_.reset();
  delete lock_object_;
  if (csr_open_) csr_fini(&csr_);
}

qor_error_code_t hvl_update_handle::group_of(uint32_t, uint16_t *, qor_error_t *err) {
  return qor_error_set(QOR_ERR_INVALID_ATTRIBUTE, 0, err);
}

qor_error_code_t hvl_update_handle::prepare(qor_error_t *result) {
  progress_.step.store(0);
  if (plan_.error) return qor_error_set(plan_.error, 0, result);
  qor_error_t e;
  rux_handle_t d = device_handle_;
  uint64_t state = rux_hvl_get_hvl_state(d, &e);
  const bool bypass_state = (request_.bypass & 7) == 7;
  if (state == kStateDetached) {
    qor_error_code_t r = update_device_lock_channel(device_, result);
    if (r) return r;
    channel_locked_ = true;
  } else if (state == kStateAttached || state == kStateAttaching) {
    return qor_error_set(QOR_ERR_DEVICE_NOT_DETACHED, 0, result);
  } else if (state != kStateMinimal && !(state == kStateFailed && bypass_state)) {
    return qor_error_set(QOR_ERR_INVALID_DEVICE_STATE, 0, result);
  }
  qor_error_code_t r = hvl_ioctl_lock_handle::create(update_device_path(device_).c_str(), &lock_object_, &e);
  if (r == 0) {
    lock_ = std::make_unique<update_lock>(*lock_object_);
    r = lock_->acquire(result);
  } else {
    r = qor_error_set(QOR_ERR_INTERNAL_FAILURE, 0, result);
  }
  if (r && channel_locked_) {
    update_device_unlock_channel(device_, nullptr);
    channel_locked_ = false;
  }
  return r;
}

qor_error_code_t hvl_update_handle::run(qor_error_t *result) {
  run_context ctx{*port_, request_, plan_};
  outcome_ = run_update(ctx, &progress_, lock_still_held, lock_.get());
  if (outcome_.error == 0 && port_->failures() != 0 && !request_.pretend)
    outcome_.error = QOR_ERR_FW_PROGRAMMING_FAILED;  // registers the driver refused: nothing can be trusted
  return outcome_.error ? qor_error_set(outcome_.error, 0, result) : 0;
}

qor_error_code_t hvl_update_handle::cleanup(qor_error_t *result) {
  qor_error_code_t r = 0;
  if (lock_) r = lock_->release(result);
  if (channel_locked_) {
    qor_error_code_t u = update_device_unlock_channel(device_, r ? nullptr : result);
    if (!r) r = u;
    channel_locked_ = false;
  }
  return r;
}

uint8_t hvl_update_handle::percent_complete() {
  return update_percent(plan_, progress_.step.load(), progress_.percent.load());
}

}  // namespace rux
