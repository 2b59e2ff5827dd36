// Register-level device and adapter objects.
//
// Kinds 3 ("csr_hvl") and 2 ("csr_adapter"): objects that would reach a card
// through its registers and PCI configuration instead of the driver. This
// system offers no such access: every create call answers error 15 "Not
// supported on current OS.", the register-level iteration is empty and open
// answers 15. The classes and registries exist so that tools can call them
// uniformly; their derived status loaders are kept for a platform that has
// register access.
#pragma once

#include "lib/rux/handles/rux_hvl_base.h"

namespace rux {

class csr_hvl_handle : public hvl_base_handle {
 public:
  ~csr_hvl_handle() override;
  rux_object_kind_t kind_id() const override { return 3; }
  const char *type_name() const override { return "csr_hvl"; }
  qor_error_code_t open(qor_error_t *err) override;
  qor_error_code_t close(qor_error_t *err) override;
  bool is_open(qor_error_t *err) override { return open_count_ != 0; }
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;
  const char *location_text() override;
  qor_error_code_t map_csr(qor_error_t *err) override;
  register_window *csr() override { return regs_; }
  qor_error_code_t unmap_csr(qor_error_t *err) override;

 private:
  register_window *regs_ = nullptr;
  uint32_t index_ = 0;
  uint32_t word_ = 0;
  uint16_t open_count_ = 0;
};

class csr_adapter_handle : public adapter_base_handle {
 public:
  ~csr_adapter_handle() override;
  rux_object_kind_t kind_id() const override { return 2; }
  const char *type_name() const override { return "csr_adapter"; }
  qor_error_code_t open(qor_error_t *err) override;
  qor_error_code_t close(qor_error_t *err) override;
  bool is_open(qor_error_t *err) override { return open_count_ != 0; }
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

 private:
  csr_hvl_handle *device_ = nullptr;
  uint16_t open_count_ = 0;
  uint32_t word_ = 0;
};

}  // namespace rux
