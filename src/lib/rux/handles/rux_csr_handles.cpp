// Register-level objects: every access answers 15 on this system.
#include "lib/rux/handles/rux_csr_handles.h"

#include "lib/rux/handles/rux_api.h"
#include "lib/rux/handles/rux_registry.h"
#include "lib/rux/handles/rux_sdk.h"

namespace rux {

namespace {

// Fills err and yields the code in one expression, so open, the create calls and the adapter's
// group loader all refuse in the same way.
qor_error_code_t unsupported(qor_error_t *err) { return qor_error_set(QOR_ERR_OS_NOT_SUPPORTED, 0, err); }

bool g_csr_platform = false;
bool g_exit_registered = false;
void clear_csr_platform() { g_csr_platform = false; }
void register_exit() {
  // The flag keeps repeated iterations from queuing the callback more than once.
  if (g_exit_registered) return;
  g_exit_registered = true;
  rux_sdk_add_fini_callback([] {
    clear_csr_platform();
    // Running the exit callbacks empties their list, so the flag is reset here; otherwise an
    // iteration after shutdown would not queue the callback again.
    g_exit_registered = false;
  });
}

}  // namespace

csr_hvl_handle::~csr_hvl_handle() {
  if (open_count_ > 1) open_count_ = 1;
  if (open_count_) close(nullptr);
}
qor_error_code_t csr_hvl_handle::open(qor_error_t *err) { return unsupported(err); }
qor_error_code_t csr_hvl_handle::close(qor_error_t *err) { return unsupported(err); }
qor_error_code_t csr_hvl_handle::map_csr(qor_error_t *err) { return unsupported(err); }
qor_error_code_t csr_hvl_handle::unmap_csr(qor_error_t *err) { return unsupported(err); }
// Gives the cached buffer itself, or an empty text when the PCI address cannot be had; the reason
// is dropped because no err is passed on. The handle keeps ownership of the buffer.
const char *csr_hvl_handle::location_text() {
  const char *text = "";
  if (require_attribute(attr::pci_addr, nullptr) == 0) get_cached_string(attr::pci_addr, &text);
  return text;
}
qor_error_code_t csr_hvl_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return csr_hvl_registry().group_of(attr, group, err);
}
// The refusal from open is stored as the status of the group, so load_attribute answers from the
// status map next time and does not come back here until the group is forgotten or the cache
// flushed.
qor_error_code_t csr_hvl_handle::load_group(uint16_t group, qor_error_t *err) {
  qor_error_code_t r = open(err);
  if (r) return set_group_status(group, r, err);
  close(nullptr);
  return 0;
}

// Nested opens collapse to one so that a single close reaches zero: a count of 3 becomes 1, then
// 0, and the device is closed. This has to happen before the delete, because close still uses
// device_.
csr_adapter_handle::~csr_adapter_handle() {
  if (open_count_ > 1) open_count_ = 1;
  if (open_count_) close(nullptr);
  delete device_;
}
qor_error_code_t csr_adapter_handle::open(qor_error_t *err) { return unsupported(err); }
// A close without a matching open succeeds and does nothing. Only the step from 1 to 0 is passed
// on to the device, and its result becomes the answer.
qor_error_code_t csr_adapter_handle::close(qor_error_t *err) {
  if (open_count_ == 0) return 0;
  if (--open_count_ == 0 && device_) return rux_close(to_handle(device_), err);
  return 0;
}
qor_error_code_t csr_adapter_handle::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  return csr_adapter_registry().group_of(attr, group, err);
}
qor_error_code_t csr_adapter_handle::load_group(uint16_t group, qor_error_t *err) {
  return set_group_status(group, unsupported(err), err);
}

}  // namespace rux

extern "C" {

namespace {
// The flag selects one registry, true for the device one and false for the adapter one. Clearing
// err first keeps a message from an earlier call from surviving a successful check.
bool both_ready(qor_error_t *err, bool csr_hvl) {
  qor_error_clear(err);
  bool ok = csr_hvl ? rux::csr_hvl_registry().ready() : rux::csr_adapter_registry().ready();
  if (!ok) qor_error_set(QOR_ERR_OUT_OF_MEMORY, 0, err);
  return ok;
}
}  // namespace

// The output is nulled before any check, so no failure path leaves an old handle behind. A
// registry that is not ready is reported ahead of the unsupported answer. The source handle is not
// looked at.
qor_error_code_t rux_csr_adapter_create(rux_handle_t, rux_handle_t *out, qor_error_t *err) {
  if (out) *out = nullptr;
  if (!both_ready(err, false)) return QOR_ERR_OUT_OF_MEMORY;
  return rux::unsupported(err);
}

// Answers false in every case; err tells the two apart, being set when the registry is not ready
// and clear when the iteration is just empty. The destroy flag is ignored.
bool rux_csr_hvl_iterate(rux_handle_t *cursor, bool, qor_error_t *err) {
  if (!both_ready(err, true)) return false;
  rux::register_exit();
  // A register-level object already in the cursor stays; anything else is
  // not ours to keep.
  if (cursor && *cursor && rux::handle_cast(*cursor)->kind_id() != 3) *cursor = nullptr;
  return false;
}

qor_error_code_t rux_csr_hvl_create_from_hvl(rux_handle_t, rux_handle_t *out, qor_error_t *err) {
  if (out) *out = nullptr;
  if (!both_ready(err, true)) return QOR_ERR_OUT_OF_MEMORY;
  return rux::unsupported(err);
}

qor_error_code_t rux_csr_hvl_create_by_pci_location(uint16_t, uint8_t, uint8_t, uint8_t, rux_handle_t *out,
                                                    qor_error_t *err) {
  if (out) *out = nullptr;
  if (!both_ready(err, true)) return QOR_ERR_OUT_OF_MEMORY;
  return rux::unsupported(err);
}

// The address text is not parsed, so a null or malformed one gets the same answer as a good one.
qor_error_code_t rux_csr_hvl_create_by_pci_addr_str(const char *, rux_handle_t *out, qor_error_t *err) {
  if (out) *out = nullptr;
  if (!both_ready(err, true)) return QOR_ERR_OUT_OF_MEMORY;
  return rux::unsupported(err);
}

int rux_csr_hvl_compare(rux_handle_t a, rux_handle_t b) { return rux_object_compare_serial(a, b); }
int rux_csr_adapter_compare(rux_handle_t a, rux_handle_t b) { return rux_object_compare_serial(a, b); }
bool rux_csr_hvl_registry_ready(void) { return rux::csr_hvl_registry().ready(); }
bool rux_csr_adapter_registry_ready(void) { return rux::csr_adapter_registry().ready(); }
qor_error_code_t rux_csr_hvl_group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  qor_error_clear(err);
  return rux::csr_hvl_registry().group_of(attr, group, err);
}
qor_error_code_t rux_csr_adapter_group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  qor_error_clear(err);
  return rux::csr_adapter_registry().group_of(attr, group, err);
}
// The cast rejects null and objects of another class, for example an adapter handle. It inspects
// the object itself, so the handle must still point to a live one.
qor_error_code_t rux_csr_hvl_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err) {
  qor_error_clear(err);
  auto *h = object ? dynamic_cast<rux::csr_hvl_handle *>(rux::handle_cast(object)) : nullptr;
  if (!h) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  rux::csr_hvl_registry().invalidate(h, group);
  return 0;
}
qor_error_code_t rux_csr_adapter_invalidate_group(rux_handle_t object, uint16_t group, qor_error_t *err) {
  qor_error_clear(err);
  auto *h = object ? dynamic_cast<rux::csr_adapter_handle *>(rux::handle_cast(object)) : nullptr;
  if (!h) return qor_error_set(QOR_ERR_INVALID_HANDLE, 0, err);
  rux::csr_adapter_registry().invalidate(h, group);
  return 0;
}
void rux_csr_hvl_registry_free(void) { rux::csr_hvl_registry().release(); }
void rux_csr_adapter_registry_free(void) { rux::csr_adapter_registry().release(); }

}  // extern "C"
