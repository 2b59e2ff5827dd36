// The host object (kind 10, "host") and the cluster object (kind 1,
// "cluster"): facts about the machine the tools run on and the cluster it
// belongs to, read from a platform object (rux_host_platform.h), never from
// a card.
//
// Host load groups: 1 cluster master; 2 driver loaded (from the library's
// own driver test, not the platform object); 3 the memory figures; 4 the
// TRIM flags. A group's status is the record's code after its first item,
// replaced by the code after each further item while it is not 0, so a
// group succeeds when one item answers; the host records it, and a failed
// group keeps failing with the same code until the cache is flushed. The
// cluster records no status: every read runs its refresh again, and the
// platform object's fetched bits keep an item from being asked twice.
// Setting trim_enabled hands 0 or 1 to the platform object; every other
// setter refuses (5). Neither object opens or closes (20).
#pragma once

#include <memory>

#include "lib/rux/handles/host/rux_host_platform.h"
#include "lib/rux/handles/rux_handle.h"

namespace rux {

class host_handle : public cachable_handle {
 public:
  explicit host_handle(std::shared_ptr<host_handle_platform> platform) : platform_(std::move(platform)) {}
  rux_object_kind_t kind_id() const override { return RUX_KIND_HOST; }
  const char *type_name() const override { return "host"; }
  qor_error_code_t set_u8(uint32_t attr, uint8_t v, qor_error_t *err) override;
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;

 private:
  // Asks for the item once and caches its value when it has one.
  void load_item(unsigned item, uint32_t attr, qor_error_t *local);
  std::shared_ptr<host_handle_platform> platform_;
};

class cluster_handle : public handle_base {
 public:
  explicit cluster_handle(std::shared_ptr<cluster_handle_platform> platform) : platform_(std::move(platform)) {}
  rux_object_kind_t kind_id() const override { return RUX_KIND_CLUSTER; }
  const char *type_name() const override { return "cluster"; }
  qor_error_code_t load_group(uint16_t group, qor_error_t *err) override;
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err) override;
  // Fills cluster_name and ip_address from the platform object.
  qor_error_code_t refresh(qor_error_t *err);

 private:
  std::shared_ptr<cluster_handle_platform> platform_;
};

}  // namespace rux
