// Record tree of qor-status and the discovery that fills it.
//
// The tool first collects everything it reports into one tree of plain
// records (system -> adapters -> modules -> storage units), then prints it
// and frees it. A field slot is empty or owns one finished text; builders
// format values once, reports only print texts. Modules are grouped under
// their adapter by the adapter's serial number (its first 129 characters);
// a module whose adapter cannot be identified gets an adapter record of its
// own. Every record is created zero-filled; a parent owns its children,
// their slot texts and their library handles, and release is safe on a
// partly built tree. Single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "lib/rux/handles/rux_api.h"

namespace rux_status {

constexpr unsigned kHostFields = 11;
constexpr unsigned kClusterFields = 2;
constexpr unsigned kAdapterFields = 52;
constexpr unsigned kModuleFields = 275;
constexpr unsigned kVsuFields = 12;
constexpr unsigned kIdentityLength = 129;

struct status_field {
  char *text;  // null: empty
};

struct vsu_record {
  rux_handle_t object;
  status_field fields[kVsuFields];
};

struct module_record {
  rux_handle_t object;
  status_field fields[kModuleFields];
  uint16_t vsu_count;
  vsu_record **vsus;
};

struct adapter_record {
  char identity[kIdentityLength + 1];
  rux_handle_t object;
  status_field fields[kAdapterFields];
  uint8_t unidentified;
  uint16_t module_count;
  module_record **modules;
};

struct system_record {
  status_field host[kHostFields];
  status_field cluster[kClusterFields];
  uint16_t adapter_count;
  adapter_record **adapters;
  uint16_t module_count;
  uint16_t locked_count;
  uint16_t other_kind;
  uint16_t pellix;
  uint16_t brellan_duo;
  uint16_t ormand;
  uint16_t unknown;
};

// The object functions through which discovery reaches device objects.
struct access_ops {
  qor_error_code_t (*create_by_name)(const char *path, rux_handle_t *out, qor_error_t *err);
  qor_error_code_t (*open)(rux_handle_t object, qor_error_t *err);
  bool (*iterate)(rux_handle_t *cursor, bool destroy_previous, qor_error_t *err);
  qor_error_code_t (*destroy)(rux_handle_t *object, qor_error_t *err);
  qor_error_code_t (*adapter_create)(rux_handle_t module, rux_handle_t *out, qor_error_t *err);
  qor_error_code_t (*adapter_open)(rux_handle_t adapter, qor_error_t *err);
  qor_error_code_t (*adapter_destroy)(rux_handle_t *adapter, qor_error_t *err);
};
access_ops make_access_ops(bool driver_loaded);

// Slot operations of the builders.
void set_field_text(status_field *slots, uint64_t index, const char *text, size_t length);
void set_field_unavailable(status_field *slots, uint64_t index, bool show_detail, const char *reason);
void free_fields(status_field *slots, unsigned count);

// Builders: every field of the table, or only the one index.
void collect_module_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                           const uint64_t *only);
void collect_adapter_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                            const uint64_t *only);
void collect_vsu_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                        const uint64_t *only);
void collect_host_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                         const uint64_t *only);
void collect_cluster_fields(rux_handle_t object, status_field *slots, bool show_unavailable, bool show_detail,
                            const uint64_t *only);

bool collect_system(const char *device, system_record **out, bool show_unavailable, bool show_detail,
                    bool driver_loaded);
bool collect_all_modules(system_record *sys, const access_ops &ops, bool show_unavailable, bool show_detail);
bool collect_named_module(const char *path, system_record *sys, const access_ops &ops, bool show_unavailable,
                          bool show_detail);
bool collect_module_record(rux_handle_t object, module_record *rec, bool show_unavailable, bool show_detail);
adapter_record *add_adapter_record(system_record *sys, rux_handle_t adapter);
module_record *add_module_record(adapter_record *adapter, rux_handle_t module);
vsu_record *add_vsu_record(module_record *module, rux_handle_t unit);
adapter_record *find_adapter_record(system_record *sys, const char *identity);
void count_adapter_kind(rux_handle_t adapter, system_record *sys);
void release_system(system_record *sys, bool driver_loaded);

}  // namespace rux_status
