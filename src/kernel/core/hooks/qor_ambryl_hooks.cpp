// The caching product's hooks; see qor_ambryl_hooks.h.
#include "kernel/core/hooks/qor_ambryl_hooks.h"

#include <cerrno>
#include <cstring>

namespace {

// Keeps two tables of 64-bit addresses and passes them between the device layer and a registering
// product. The device layer fills the entry table; a registration stores its handlers and takes a
// copy of the entries; the I/O paths then call through the handler table. A zero slot means there
// is no handler. Slots are read and written atomically one by one, not as a set.
uint64_t g_handlers[QOR_AMBRYL_HANDLERS];
uint64_t g_entries[QOR_AMBRYL_ENTRIES];

uint64_t load(uint32_t slot) { return __atomic_load_n(&g_handlers[slot], __ATOMIC_ACQUIRE); }

template <class F> F as(uint64_t v) { return reinterpret_cast<F>(static_cast<uintptr_t>(v)); }

}  // namespace

// A registration copies the entries, so a change made here later does not reach a record already
// filled in.
void qor_ambryl_set_entries(const uint64_t entries[QOR_AMBRYL_ENTRIES]) {
  for (uint32_t i = 0; i < QOR_AMBRYL_ENTRIES; i++) __atomic_store_n(&g_entries[i], entries[i], __ATOMIC_RELEASE);
}

void qor_ambryl_clear_entries(void) {
  for (uint32_t i = 0; i < QOR_AMBRYL_ENTRIES; i++) __atomic_store_n(&g_entries[i], 0, __ATOMIC_RELEASE);
}

int kqor_ambryl_get_rux_callback_version(struct qor_ambryl_version_record *out) {
  std::memset(out, 0, sizeof(*out));
  out->version = QOR_AMBRYL_VERSION;
  return 0;
}

int kqor_ambryl_register_handlers(struct qor_ambryl_registration *rec) {
  for (uint32_t i = 0; i < QOR_AMBRYL_HANDLERS; i++) __atomic_store_n(&g_handlers[i], rec->handlers[i], __ATOMIC_RELEASE);
  for (uint32_t i = 0; i < QOR_AMBRYL_ENTRIES; i++) rec->entries[i] = __atomic_load_n(&g_entries[i], __ATOMIC_ACQUIRE);
  return 0;
}

int kqor_ambryl_unregister_handlers(void) {
  for (uint32_t i = 0; i < QOR_AMBRYL_HANDLERS; i++) __atomic_store_n(&g_handlers[i], 0, __ATOMIC_RELEASE);
  return 0;
}

int qor_ambryl_ioctl(int cache_format, uint32_t code, void *arg) {
  if (!cache_format) return -ENOTTY;
  switch (code) {
  case QOR_AMBRYL_IOC_VERSION:
    if (!arg) return -EFAULT;
    return kqor_ambryl_get_rux_callback_version(static_cast<qor_ambryl_version_record *>(arg));
  case QOR_AMBRYL_IOC_REGISTER:
    if (!arg) return -EFAULT;
    return kqor_ambryl_register_handlers(static_cast<qor_ambryl_registration *>(arg));
  case QOR_AMBRYL_IOC_UNREGISTER:
    return kqor_ambryl_unregister_handlers();
  default:
    return -ENOTTY;
  }
}

// The bound is checked here because load() indexes the table directly; the other callers pass
// constant slots.
uint64_t qor_ambryl_handler(uint32_t slot) { return slot < QOR_AMBRYL_HANDLERS ? load(slot) : 0; }

int qor_ambryl_read_hole(void *bio, uint64_t lba, uint64_t count) {
  // The slot is loaded once into a local, so the value tested is the value called even if an
  // unregistration clears the slot in between.
  const uint64_t h = load(0);
  if (!h) return -ENXIO;
  // The pair lives on this call's stack, so the handler may use the pointer only until it returns.
  const uint64_t range[2] = {lba, count};
  return as<qor_ambryl_hole_fn>(h)(bio, range);
}

void qor_ambryl_notify_write(void *context, const void *ranges) {
  if (const uint64_t h = load(5)) as<qor_ambryl_write_fn>(h)(context, ranges);
}

void qor_ambryl_notify_read(void *bio) {
  if (const uint64_t h = load(7)) as<qor_ambryl_read_fn>(h)(bio);
}

uint32_t qor_ambryl_destage_buffer(void *buffer) {
  const uint64_t h = load(1);
  return h ? as<qor_ambryl_destage_fn>(h)(buffer) : QOR_AMBRYL_NO_MORE_BUFFERS;
}

void qor_ambryl_buffers_out(void *job) {
  if (const uint64_t h = load(2)) as<qor_ambryl_job_fn>(h)(job);
}

void qor_ambryl_job_finished(void *job) {
  if (const uint64_t h = load(3)) as<qor_ambryl_job_fn>(h)(job);
}

int qor_ambryl_leb_empty(void *job, uint16_t leb) {
  const uint64_t h = load(6);
  if (!h) return 0;
  as<qor_ambryl_leb_fn>(h)(job, leb);
  return 1;
}
