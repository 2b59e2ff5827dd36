// Platform objects of the host and cluster objects: small per-system objects
// that answer numbered information items.
//
// A platform object is asked for each item at most once in its life (the
// caller sets the item's fetched bit after asking, whatever the answer); one
// that can answer stores the value and sets the item's available bit, and
// the caller copies a value only when that bit is set. Host items: 0 total
// physical, 1 available physical, 2 total virtual, 3 available virtual,
// 4 available kernel memory (bytes), 5 TRIM enabled, 6 system TRIM
// supported, 7 system TRIM active, 8 driver TRIM running, 9 cluster master.
// Cluster items: 0 cluster name, 1 IP address. The generic host platform
// object answers every item with 15 "Not supported on current OS." and
// refuses to set TRIM (5); there is no cluster platform object on this
// system, so its factory answers 15.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/qor/qor_error.h"

namespace rux {

class host_handle_platform {
 public:
  virtual ~host_handle_platform() = default;
  virtual qor_error_code_t fetch(unsigned item, qor_error_t *err) = 0;
  // Sets the system's TRIM switch to 0 or 1.
  virtual qor_error_code_t set_value(uint8_t value, qor_error_t *err);

  uint32_t fetched = 0;
  uint32_t available = 0;
  uint64_t bytes[5] = {};  // items 0-4
  uint8_t flags[5] = {};   // items 5-9
};

class host_handle_generic : public host_handle_platform {
 public:
  qor_error_code_t fetch(unsigned item, qor_error_t *err) override;
};

class cluster_handle_platform {
 public:
  virtual ~cluster_handle_platform() = default;
  virtual qor_error_code_t fetch(unsigned item, qor_error_t *err) = 0;

  uint32_t fetched = 0;
  uint32_t available = 0;
  std::string cluster_name;  // item 0
  std::string ip_address;    // item 1
};

// Factories of this system: the generic host object; no cluster object.
qor_error_code_t make_host_platform(std::shared_ptr<host_handle_platform> *out, qor_error_t *err);
qor_error_code_t make_cluster_platform(std::shared_ptr<cluster_handle_platform> *out, qor_error_t *err);

}  // namespace rux
