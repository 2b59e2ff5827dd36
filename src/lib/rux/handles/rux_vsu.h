// Storage-unit handle: one block device the driver exposes from a card.
//
// Kind 23, type name "vsu". A numbered unit is found through the driver's
// storage-unit lookup and read from its storage-unit record; the default
// unit (id 0) stands for the whole card when the driver offers no lookup
// (EIO or ENXIO) and reads the card's format data. The handle owns a device
// object of its own for the card. Seven load groups; every write is refused.
// Iteration walks the driver's units in its order: the first lookup asks for
// the first unit, each further one for the unit after the cursor the driver
// answered; ENOENT ends it, and a unit answered twice in a row ends it too.
#pragma once

#include <cstdint>
#include <memory>

#include "abi/control/control.h"
#include "lib/rux/handles/rux_hvl.h"

namespace rux {

class vsu_handle : public access_handle {
 public:
  ~vsu_handle() override;

  // A unit with the same device as `device` (a device object) and the id.
  static vsu_handle *create(hvl_handle *device, uint64_t id, bool numbered);
  static bool iterate_next(vsu_handle **cursor, hvl_handle *device, bool destroy_previous, qor_error_t *err);

  rux_object_kind_t kind_id() const override { return 23; }
  const char *type_name() const override { return "vsu"; }
  qor_error_code_t open(qor_error_t *err) override;
  qor_error_code_t close(qor_error_t *err) override;
  bool is_open(qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  qor_error_code_t clean(qor_error_t *err);
  qor_error_code_t remove(qor_error_t *err);

  hvl_handle *device() const { return device_; }
  uint64_t id() const { return id_; }
  bool numbered() const { return numbered_; }

 private:
  vsu_handle(hvl_handle *device, uint64_t id, bool numbered);
  qor_error_code_t begin_request(bool need_attached, qor_error_t *err);
  qor_error_code_t load_info(qor_error_t *err);
  qor_error_code_t load_state(qor_error_t *err);
  qor_error_code_t load_path(qor_error_t *err);
  qor_error_code_t load_usage(qor_error_t *err);
  qor_error_code_t load_default_name(qor_error_t *err);
  qor_error_code_t load_default_type(qor_error_t *err);
  qor_error_code_t load_default_size(qor_error_t *err);
  int fd() const;

  uint64_t id_;
  std::unique_ptr<norwyn_ioctl_vsu_lookup_t> lookup_;
  hvl_handle *device_;
  bool numbered_;
};

vsu_handle *as_vsu_handle(handle_base *object);

// The driver's block-device prefix and the card maker's IEEE organisation
// identifier that the driver also places in the units' SCSI identifiers.
constexpr const char kBlockPrefix[] = "qorhvl";
constexpr uint32_t kMakerOui = 0x0023A7;
// "/dev/disks/eui." + the UID's 32 digits with digits 16-21 replaced by the
// identifier; empty when the UID text has fewer than 22 digits.
std::string eui_device_path(const char *uid);

}  // namespace rux
