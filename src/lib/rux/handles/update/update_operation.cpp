// The firmware update of one card as a library long operation (see
// update_operation.h).
#include "lib/rux/handles/update/update_operation.h"

#include <stdio.h>
#include <sys/stat.h>

#include <mutex>

#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_attr.h"
#include "lib/rux/handles/rux_handle.h"
#include "lib/rux/handles/update/update_device.h"
#include "lib/rux/handles/update/xmega_steps.h"

namespace rux {

namespace {

// Plans and runs the firmware update of one card. create checks the device and hands over to init,
// which gathers the card's facts, opens the archive and the registers, and has replan turn them
// and the request into a plan. publish then copies plan, request and outcome into the attribute
// cache, so a setter that changes anything must end in publish, directly or through replan. A
// started operation goes through prepare, run and cleanup: prepare refuses a plan with an error
// and takes the locks, run works on the plan as it then stands, and cleanup gives back what is
// still held.
constexpr uint64_t kStateDetached = 0, kStateAttached = 2, kStateAttaching = 1, kStateFailed = 6, kStateMinimal = 5;

// Each value is read only after its availability test, so an attribute the card does not report
// keeps the default of card_facts instead of failing the creation. The error record is reused from
// call to call and not examined.
card_facts read_facts(rux_handle_t d) {
  card_facts f;
  qor_error_t e;
  if (rux_board_has_part_number_legacy(d, &e)) f.part_number = rux_board_get_part_number_legacy(d, &e);
  // The version counts only when all four numbers are there; with one missing, has_version stays
  // as it was and publish erases the fw_before attributes rather than showing a partial version.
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
  // format tells which numbers of the barrier are filled in. Major, minor and micro alone give 0,
  // the same three with a revision give 1, and a revision alone gives 2, in which case the other
  // three keep their defaults.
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
  // The literal 2 is the value of kStateAttached; a card that reports no state counts as not
  // attached.
  f.attached = rux_hvl_has_hvl_state(d, &e) && rux_hvl_get_hvl_state(d, &e) == 2;
  if (rux_hvl_base_has_virtual_controller_configured_count(d, &e))
    f.vc_configured = rux_hvl_base_get_virtual_controller_configured_count(d, &e);
  if (rux_hvl_has_virtual_controller_active_count(d, &e)) f.vc_active = rux_hvl_get_virtual_controller_active_count(d, &e);
  // Both numbers are needed together, so has_wear is set only when the written bytes and the rated
  // endurance are both available.
  f.has_wear = rux_hvl_has_total_physical_bytes_written(d, &e) && rux_hvl_base_has_rated_endurance_tbytes(d, &e);
  if (f.has_wear) {
    f.bytes_written = rux_hvl_get_total_physical_bytes_written(d, &e);
    f.rated_tbytes = rux_hvl_base_get_rated_endurance_tbytes(d, &e);
  }
  return f;
}

// run passes lock_.get() as the context; it is cast and dereferenced unchecked, so it must be a
// live update_lock.
bool lock_still_held(void *context) { return static_cast<update_lock *>(context)->held(); }

// The request that turns the card into a single virtual controller. The
// driver takes it only from the device lock's owner or while nobody holds
// the lock, so the lock is given back around it and taken again, whatever
// the answer.
qor_error_code_t change_to_single_controller(rux_handle_t device, update_lock *lock) {
  qor_error_t e;
  qor_error_code_t r = lock ? lock->release(&e) : 0;
  // With multiple false the request's operation is 1, and 2 travels as its argument. A refusal by
  // the driver (-1) and a missing control descriptor (1) are treated alike, and either replaces an
  // error left by the release.
  if (update_device_set_virtual_controllers(device, false, 2) != 0) {
    fprintf(stderr, "Error: the card refused the virtual controller change.\n");
    r = QOR_ERR_FW_PROGRAMMING_FAILED;
  }
  // The answer is dropped here; run_update is handed lock_still_held as its means of asking
  // whether the lock came back.
  if (lock) (void)lock->acquire(&e);
  return r;
}

}  // namespace

qor_error_code_t hvl_update_handle::create(rux_handle_t device, const char *archive, const update_request &request,
                                           hvl_update_handle **out, qor_error_t *err) {
  *out = nullptr;
  // Until the last step h owns the new object, so each early return destroys it, with whatever
  // init had opened, and leaves out null.
  hvl_handle *d = update_device_of(device);
  if (d == nullptr) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  qor_error_t e;
  // Bit 0 of the capabilities announces firmware update: 0x6 is refused, 0x7 passes. A card that
  // reports no capabilities is refused as well.
  if (!rux_hvl_base_has_hvl_capabilities(device, &e) || !(rux_hvl_base_get_hvl_capabilities(device, &e) & 1))
    return qor_error_set(QOR_ERR_FW_UPDATE_NOT_SUPPORTED, 0, err);
  // The XMEGA steps of every update in the process share one lock.
  if (pdi_lock_init() != 0) return qor_error_set(QOR_ERR_SYNCHRONIZATION_FAILED, 0, err);
  // Creation runs once per update object, but the matching teardown must be registered a single
  // time for the process, hence the once flag.
  static std::once_flag fini_registered;
  std::call_once(fini_registered, [] { rux_sdk_add_fini_callback(pdi_lock_fini); });
  std::unique_ptr<hvl_update_handle> h(new hvl_update_handle());
  h->device_ = d;
  h->device_handle_ = device;
  h->request_ = request;
  // init lets probe_attached overwrite attached_update, so the caller's wish is set aside and
  // applied afterwards through set_u8, which fails the creation when the card cannot do it. A wish
  // of false does not switch off what probe_attached enabled.
  const bool attached_asked = request.attached_update;
  h->request_.attached_update = false;
  qor_error_code_t r = h->init(device, archive, err);
  if (r) return r;
  if (attached_asked) {
    r = h->set_u8(attr::attached_update_enabled, 1, err);
    if (r) return r;
  }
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
    // The probe only tests the lock and is deleted on both paths. If it cannot be made or the test
    // fails, the lock counts as free and init goes on.
    if (hvl_ioctl_lock_handle::create(update_device_path(device_).c_str(), &probe, &e) == 0) {
      if (probe->test(&held, &e) == 0 && held) {
        init_error_ = QOR_ERR_IOCTL_LOCK_FAILED;
        delete probe;
        // Creation still succeeds here, with no facts, archive or port. replan produces an empty
        // plan carrying the lock error, and since replan clears only the missing-requirement
        // error, no later setter can lift it.
        replan();
        return 0;
      }
      delete probe;
    }
  }
  facts_ = read_facts(device);
  if (archive) {
    struct stat st;
    // The separate stat tells a missing archive from one that exists but cannot be opened as an
    // archive; init of the archive alone would give one error for both.
    if (stat(archive, &st) != 0) return qor_error_set(QOR_ERR_OZK_NOT_FOUND, 0, err);
    if (archive_.init(archive) != 0) return qor_error_set(QOR_ERR_OZK_INVALID, 0, err);
    archive_open_ = true;
  }
  if (csr_init_by_name(update_device_path(device_).c_str(), &csr_) != 0) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  // Set only after the open succeeded, so the destructor closes the registers only if there is
  // something to close.
  csr_open_ = true;
  port_ = std::make_unique<csr_reg_port>(&csr_);
  // An unknown part number does not fail the creation, because a part override set later can still
  // supply it; replan then clears this error.
  if (facts_.part_number.empty() && request_.part_override.empty()) init_error_ = QOR_ERR_MISSING_REQUIREMENT;
  qor_error_t e;
  // Kept in a member because probe_attached runs again for each new part override, without a
  // device handle to ask.
  optrom_base_supported_ =
      rux_hvl_base_has_optrom_base_supported(device, &e) && rux_hvl_base_get_optrom_base_supported(device, &e);
  // This must come before replan, as the planner reads the attached_update flag that it sets.
  probe_attached();
  replan();
  return 0;
}

void hvl_update_handle::probe_attached() {
  // An attached update is possible where the card supports the option-ROM
  // base and the archive has an option ROM for its part; it is then on.
  const std::string &part = request_.part_override.empty() ? facts_.part_number : request_.part_override;
  attached_supported_ = false;
  if (archive_open_ && !part.empty() && optrom_base_supported_) {
    // The part is opened only to learn whether the archive has an option ROM for it; the opened
    // part is then discarded.
    ozk_part rom;
    attached_supported_ = archive_.open(&rom, part.c_str(), FW_KIND_UEFI) == 0;
  }
  // This replaces the current setting, so a new part override also undoes an
  // attached_update_enabled of 0 set earlier.
  request_.attached_update = attached_supported_;
}

void hvl_update_handle::replan() {
  // A missing part number is the one creation error an override can cure; a lock error found by
  // init stays.
  if (init_error_ == QOR_ERR_MISSING_REQUIREMENT && !request_.part_override.empty()) init_error_ = 0;
  if (init_error_ || !port_) {
    // Starting from an empty plan keeps components of an earlier plan from showing beside the
    // error.
    plan_ = update_plan{};
    plan_.error = init_error_ ? init_error_ : qor_error_code_t(QOR_ERR_INVALID_HANDLE);
  } else {
    plan_update(facts_, request_, archive_open_ ? &archive_ : nullptr, port_.get(), &plan_);
  }
  publish();
}

void hvl_update_handle::publish() {
  // An empty text erases the cached entry instead of storing an empty string. Part numbers get a
  // size of 64, version texts 32.
  auto text = [this](uint32_t id, const std::string &v) {
    if (v.empty()) erase_cached(id);
    else set_cached_string(id, v.c_str(), id == attr::update_part_number || id == attr::override_part_number ? 64 : 32);
  };
  // Each row names its component index, so row order is free. The attribute names differ from the
  // component names in places: ctrlpdi reports its versions as smpctrl, and optrom as uefi.
  struct component_attrs {
    uint32_t index, result, before, after;
  } const table[] = {
      {UPDATE_controller, attr::fpga_result, attr::controller_before_ver, attr::controller_after_ver},
      {UPDATE_smp, attr::smp_result, attr::smp_before_ver, attr::smp_after_ver},
      {UPDATE_smpbase, attr::smpbase_result, attr::smpbase_before_ver, attr::smpbase_after_ver},
      {UPDATE_ctrlpdi, attr::ctrlpdi_result, attr::smpctrl_before_ver, attr::smpctrl_after_ver},
      {UPDATE_adaptpdi, attr::adaptpdi_result, attr::smpadapt_before_ver, attr::smpadapt_after_ver},
      {UPDATE_optrom, attr::optrom_result, attr::uefi_before_ver, attr::uefi_after_ver},
  };
  for (const component_attrs &a : table) {
    const component_plan &c = plan_.c[a.index];
    set_cached_u64(a.result, c.result);
    text(a.before, c.before);
    text(a.after, c.after);
  }
  // This must follow the loop, which has just written the option ROM's own result to the same
  // attribute; a nonzero erase result replaces it.
  if (plan_.wipe && outcome_.wipe_result) set_cached_u64(attr::optrom_result, outcome_.wipe_result);
  set_cached_u64(attr::version_result, outcome_.version_result);
  text(attr::update_part_number, facts_.part_number);
  set_cached_u8(attr::forcing_downgrade, plan_.forcing ? 1 : 0);
  // The four arrays run in parallel: position 0 is major, 1 minor, 2 micro and 3 revision in each.
  const uint32_t before[4] = {attr::fw_before_major_ver, attr::fw_before_minor_ver, attr::fw_before_micro_ver,
                              attr::fw_before_revision};
  const uint32_t after[4] = {attr::fw_after_major_ver, attr::fw_after_minor_ver, attr::fw_after_micro_ver,
                             attr::fw_after_revision};
  const uint32_t now[4] = {facts_.current.major, facts_.current.minor, facts_.current.micro, facts_.current.revision};
  const uint32_t next[4] = {plan_.after.major, plan_.after.minor, plan_.after.micro, plan_.after.revision};
  for (int i = 0; i < 4; i++) {
    if (facts_.has_version) set_cached_u32(before[i], now[i]);
    else erase_cached(before[i]);
    if (plan_.has_after) set_cached_u32(after[i], next[i]);
    else erase_cached(after[i]);
  }
  // The request as it stands.
  set_cached_u8(attr::attached_update_enabled, request_.attached_update ? 1 : 0);
  set_cached_u64(attr::bypass_check, request_.bypass);
  set_cached_u32(attr::nor_address, request_.nor_address);
  set_cached_u32(attr::optrom_nor_address, request_.optrom_nor_address);
  text(attr::override_part_number, request_.part_override);
  set_cached_u8(attr::pretend, request_.pretend ? 1 : 0);
  // The position here serves as the index into request_.program, which set_u8 indexes with the
  // UPDATE_ constants, so this list has to follow their order.
  const uint32_t program[5] = {attr::program_fpga, attr::program_smpbase, attr::program_smp, attr::program_ctrlpdi,
                               attr::program_adaptpdi};
  for (uint32_t i = 0; i < 5; i++) set_cached_u8(program[i], request_.program[i] ? 1 : 0);
  // The request has three states: -1 leaves the choice to the card, 0 declines and 1 asks. Only 1
  // reads back as 1, so -1 and 0 look the same to a caller.
  set_cached_u8(attr::program_optrom, request_.program_optrom == 1 ? 1 : 0);
  set_cached_u8(attr::wipe_optrom, request_.wipe_optrom ? 1 : 0);
  set_cached_u8(attr::virtual_controller_convert, vc_convert_);
  set_cached_u64(attr::optrom_arch, optrom_arch_);
}

hvl_update_handle::~hvl_update_handle() {
  shutdown();
  // The session goes before the lock object because it holds a reference to it and its destructor
  // releases through it; the other order would use a deleted object.
  lock_.reset();
  delete lock_object_;
  if (csr_open_) csr_fini(&csr_);
}

qor_error_code_t hvl_update_handle::group_of(uint32_t a, uint16_t *group, qor_error_t *err) {
  // The range test relies on adaptpdi_result being the lowest and wipe_optrom the highest
  // attribute id of this kind. All belong to group 1, whose load does nothing because publish
  // fills the cache.
  if (a < attr::adaptpdi_result || a > attr::wipe_optrom) return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  if (group) *group = 1;
  return 0;
}

namespace {
// The component index of a program_<component> attribute, or -1.
int program_index(uint32_t a) {
  switch (a) {
    case attr::program_fpga: return UPDATE_controller;
    case attr::program_smp: return UPDATE_smp;
    case attr::program_smpbase: return UPDATE_smpbase;
    case attr::program_ctrlpdi: return UPDATE_ctrlpdi;
    case attr::program_adaptpdi: return UPDATE_adaptpdi;
    // program_optrom ends up here too, since its three-state request is handled by the switch in
    // set_u8.
    default: return -1;
  }
}

qor_error_code_t not_settable(uint32_t a, qor_error_t *err) {
  return qor_error_format(QOR_ERR_ATTRIBUTE_NOT_SETTABLE, 0, err, a, "hvl_update");
}
}  // namespace

qor_error_code_t hvl_update_handle::set_u8(uint32_t a, uint8_t v, qor_error_t *err) {
  const int component_index = program_index(a);
  if (component_index >= 0) {
    // Leaving a component out needs no new plan; asking for it again
    // counts at the next planning.
    request_.program[component_index] = v != 0;
    if (v == 0) plan_.c[component_index] = component_plan{};
    // When nothing is left to program, the plan gets the up-to-date error, so prepare refuses to
    // start an empty update. If only smp was planned, program_smp 0 clears its entry and
    // any_planned finds nothing. An error already there is kept.
    if (!plan_.any_planned() && plan_.error == 0) plan_.error = QOR_ERR_FW_UP_TO_DATE;
    publish();
    return 0;
  }
  switch (a) {
    case attr::attached_update_enabled:
      if (v && !attached_supported_) return qor_error_format(QOR_ERR_FEATURE_NOT_SUPPORTED, 0, err, "attached update");
      request_.attached_update = v != 0;
      replan();
      return 0;
    // Written into the plan itself and not the request, so publishing is enough.
    case attr::forcing_downgrade: plan_.forcing = v != 0; publish(); return 0;
    case attr::pretend: request_.pretend = v != 0; publish(); return 0;
    case attr::optrom_arch: optrom_arch_ = v; replan(); return 0;
    case attr::program_optrom:
      if (v == 0) {
        // A request for the option ROM stands; a 0 declines only the card's
        // own choice (a component selection leaves the ROM out, also on a
        // card that boots one).
        if (request_.program_optrom == -1) {
          request_.program_optrom = 0;
          plan_.c[UPDATE_optrom] = component_plan{};
          if (!plan_.any_planned() && plan_.error == 0) plan_.error = QOR_ERR_FW_UP_TO_DATE;
          publish();
        }
        return 0;
      }
      request_.program_optrom = 1;
      // Programming and erasing the option ROM exclude each other, so asking for one withdraws the
      // other.
      request_.wipe_optrom = false;
      replan();
      return 0;
    case attr::wipe_optrom:
      request_.wipe_optrom = v != 0;
      // Taking the erase back later does not restore the earlier choice: wipe_optrom 1 followed by
      // 0 leaves program_optrom at 0, not at -1.
      if (v) request_.program_optrom = 0;
      replan();
      return 0;
    case attr::virtual_controller_convert:
      if (v > 1) return qor_error_set(QOR_ERR_OS_NOT_SUPPORTED, 0, err);
      // One copy is for publish to show, the other is what the planner and the run see.
      vc_convert_ = v;
      request_.vc_convert = v;
      replan();
      return 0;
    default: return not_settable(a, err);
  }
}

qor_error_code_t hvl_update_handle::set_u32(uint32_t a, uint32_t v, qor_error_t *err) {
  switch (a) {
    // The address does not lead to a new plan; it reaches the run through request_.
    case attr::nor_address: request_.nor_address = v; break;
    case attr::optrom_nor_address:
      // The option-ROM check reads the flash at that address.
      request_.optrom_nor_address = v;
      replan();
      return 0;
    default: return not_settable(a, err);
  }
  publish();
  return 0;
}

qor_error_code_t hvl_update_handle::set_u64(uint32_t a, uint64_t v, qor_error_t *err) {
  if (a != attr::bypass_check) return not_settable(a, err);
  // The whole value is kept, while force is derived afresh from the low three bits at each call: 7
  // and 15 set it, 3 clears it again.
  request_.bypass = v;
  // Every check bypassed is the forced update: raw flash ranges over the
  // reserved windows are then allowed too.
  request_.force = (v & 7) == 7;
  replan();
  return 0;
}

qor_error_code_t hvl_update_handle::set_string(uint32_t a, const char *v, qor_error_t *err) {
  if (a != attr::override_part_number) return not_settable(a, err);
  // Null or an empty string withdraws the override, and the card's own part number is in force
  // again.
  request_.part_override = v ? v : "";
  probe_attached();
  replan();
  return 0;
}

qor_error_code_t hvl_update_handle::prepare(qor_error_t *result) {
  progress_.step.store(0);
  // Handled apart from other plan errors because its message takes the feature's name as an
  // argument. Both returns come before any lock is taken, so there is nothing to undo.
  if (plan_.error == QOR_ERR_FEATURE_NOT_SUPPORTED) return qor_error_format(plan_.error, 0, result, "attached update");
  if (plan_.error) return qor_error_set(plan_.error, 0, result);
  qor_error_t e;
  rux_handle_t d = device_handle_;
  uint64_t state = rux_hvl_get_hvl_state(d, &e);
  // Bypassing every check admits a card in the failed state: state 6 with bypass 7 goes on to the
  // device lock, with bypass 3 it is refused. It does not admit an attached card; only an attached
  // update does.
  const bool bypass_state = (request_.bypass & 7) == 7;
  if (state == kStateDetached) {
    qor_error_code_t r = update_device_lock_channel(device_, result);
    if (r) return r;
    // Remembers that this operation took the channel, so that cleanup leaves it alone in the
    // states where it was not taken.
    channel_locked_ = true;
  } else if (state == kStateAttached && request_.attached_update) {
    // An attached update: the device stays attached; its channel is not
    // taken.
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
  // Without the device lock the channel is given back at once. Clearing the flag keeps cleanup
  // from unlocking it twice, and the null error record keeps the lock failure as the reported
  // result.
  if (r && channel_locked_) {
    update_device_unlock_channel(device_, nullptr);
    channel_locked_ = false;
  }
  return r;
}

qor_error_code_t hvl_update_handle::run(qor_error_t *result) {
  run_context ctx{*port_, request_, plan_};
  struct change_args {
    rux_handle_t device;
    update_lock *lock;
  } change{device_handle_, lock_.get()};
  // The callback captures nothing and gets the device and lock through its context. That context
  // lives in this stack frame, which is enough because run_update is called from here.
  ctx.change_controllers = [](void *c) {
    auto *a = static_cast<change_args *>(c);
    return change_to_single_controller(a->device, a->lock);
  };
  ctx.change_context = &change;
  outcome_ = run_update(ctx, &progress_, lock_still_held, lock_.get());
  if (port_->failures() != 0 && !request_.pretend) {
    // Registers the driver refused: what the programmers read then cannot
    // be trusted, so the run fails and says why.
    fprintf(stderr, "Error: %llu register accesses to %s failed during the update.\n",
            (unsigned long long)port_->failures(), update_device_path(device_).c_str());
    // An error the run itself reported is kept; the refused accesses only turn an apparent success
    // into a failure.
    if (outcome_.error == 0) outcome_.error = QOR_ERR_FW_PROGRAMMING_FAILED;
  }
  // Published before the result is returned, so the steps' results can be read after a failed run
  // too.
  publish();
  return outcome_.error ? qor_error_set(outcome_.error, 0, result) : 0;
}

qor_error_code_t hvl_update_handle::cleanup(qor_error_t *result) {
  qor_error_code_t r = 0;
  // The session is null when prepare stopped before making it. The device lock goes first and the
  // channel second, the reverse of how prepare took them.
  if (lock_) r = lock_->release(result);
  if (channel_locked_) {
    // The channel is unlocked even when the lock's release failed. The first error wins: the
    // unlock then gets no record to write to, and its code is ignored.
    qor_error_code_t u = update_device_unlock_channel(device_, r ? nullptr : result);
    if (!r) r = u;
    channel_locked_ = false;
  }
  return r;
}

uint8_t hvl_update_handle::percent_complete() {
  // Step and percent are atomic loads from the progress object that run hands to run_update, so a
  // caller can poll while the worker advances them.
  return update_percent(plan_, progress_.step.load(), progress_.percent.load());
}

}  // namespace rux
