// Attribute registries of the handle classes.
//
// A registry tells which of the 421 catalogue attributes a class has and in
// which of its load groups each one loads (attribute -> group, 0 = absent),
// and lists the attributes of every group. The data comes from
// rux_class_registries.def. A registry is built on first use, kept for the
// process and freed by an SDK exit callback (a later use builds it again).
// The class attribute check adds the internal rule: an internal attribute
// passes only for the system's own tools or a handle with internal access.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "lib/qor/qor_error.h"
#include "lib/rux/handles/rux_attr.h"

namespace rux {

class handle_base;

enum class registry_class { hvl, adapter, vsu, csr_hvl, csr_adapter, host, cluster };

class class_registry {
 public:
  explicit class_registry(registry_class which) : which_(which) {}

  // Builds the registry on first use; false when memory runs out.
  bool ready();
  // 0 and the group, or error 20 for an attribute above 420, a missing
  // registry or an attribute the class does not have.
  qor_error_code_t group_of(uint32_t attr, uint16_t *group, qor_error_t *err);
  // The zero-terminated attribute list of a group, or null.
  const uint32_t *group_list(uint16_t group);
  uint16_t group_count();
  // Registry membership, then the internal rule (error 17 with the
  // attribute's catalogue name).
  qor_error_code_t check_attr(const handle_base *object, uint32_t attr, qor_error_t *err);
  // Erases every attribute of the group from the object's caches and
  // forgets the group, so that the next read loads it again.
  void invalidate(handle_base *object, uint16_t group);
  void release();

 private:
  registry_class which_;
  std::mutex lock_;
  bool built_ = false;
  uint16_t table_[RUX_ATTR_COUNT] = {};
  std::vector<std::vector<uint32_t>> lists_;  // slot g: group g, 0-terminated
};

class_registry &hvl_registry();
class_registry &adapter_registry();
class_registry &vsu_registry();
class_registry &csr_hvl_registry();
class_registry &csr_adapter_registry();
class_registry &host_registry();
class_registry &cluster_registry();

}  // namespace rux
