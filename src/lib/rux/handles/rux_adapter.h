// Adapter object: the board that carries one or more device modules.
//
// Kind 0, type name "adapter". It reads everything through a device object
// of its own for the same control device (owned, destroyed with it), so it
// works wherever a control device exists: six load groups (external power,
// PCIe errors of the upstream port, bus power, identity, management-
// processor versions, upstream PCIe link). Open, close and is_open are those
// of the held device object.
#pragma once

#include "lib/rux/handles/rux_hvl.h"

namespace rux {

class adapter_handle : public adapter_base_handle {
 public:
  ~adapter_handle() override;
  // Opens and closes the device object once (its failure is returned and
  // nothing is made), then makes the adapter over a device object of its own.
  static qor_error_code_t create(hvl_handle *device, adapter_handle **out, qor_error_t *err);

  rux_object_kind_t kind_id() const override { return 0; }
  const char *type_name() const override { return "adapter"; }
  qor_error_code_t open(qor_error_t *err) override;
  qor_error_code_t close(qor_error_t *err) override;
  bool is_open(qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

  hvl_handle *device() const { return device_; }

 private:
  explicit adapter_handle(hvl_handle *device) : device_(device) {}
  int fd() const;
  qor_error_code_t load_power(qor_error_t *err);
  qor_error_code_t load_pcie_errors(qor_error_t *err);
  qor_error_code_t load_bus(qor_error_t *err);
  qor_error_code_t load_identity(qor_error_t *err);
  qor_error_code_t load_smp(qor_error_t *err);
  qor_error_code_t load_link(qor_error_t *err);

  hvl_handle *device_;
};

adapter_handle *as_adapter_handle(handle_base *object);

}  // namespace rux
