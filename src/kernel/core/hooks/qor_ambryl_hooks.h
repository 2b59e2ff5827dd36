// The caching product's hooks: the driver-wide table of the product's
// eight handlers, its three block-device requests (callback version,
// register, unregister) and the calls of the handlers at the read, write
// and destage paths.
//
// Contract:
// - Handler slots: 0 serves a hole of a cache-lookup read, 1 destages a
//   buffer, 2 all buffers are out, 3 a job is finished, 4 unused, 5 a
//   write was recorded, 6 a LEB had nothing to destage, 7 a cache-lookup
//   read notification. All zero until a registration and after an
//   unregistration; read at each use without a lock.
// - Registration record: 296 bytes, 37 64-bit words: words 0-7 the
//   product's handlers (copied into the table as they are, without
//   checks), words 8-36 the driver's entry points in the order of
//   qor_ambryl_entries.def, written by the registration from the table
//   the device layer installed (0 for an entry it has not installed).
// - qor_ambryl_ioctl(cache_format, code, arg): the three requests of a
//   cache-format device, with records in kernel memory; -ENOTTY on any
//   other device or code, -EFAULT without a record. The version is 10.
// - Call sites: qor_ambryl_read_hole answers -ENXIO without slot 0, else
//   the handler's result; the notifications and the destager's calls do
//   nothing without their handler (slot 1 then answers 0x7FFFFFFF: the
//   product takes no buffers).
#pragma once

#include <cstdint>

#define QOR_AMBRYL_VERSION 10u
#define QOR_AMBRYL_HANDLERS 8u
#define QOR_AMBRYL_IOC_VERSION 0x40106850u
#define QOR_AMBRYL_IOC_REGISTER 0x41286851u
#define QOR_AMBRYL_IOC_UNREGISTER 0x40086852u
#define QOR_AMBRYL_NO_MORE_BUFFERS 0x7FFFFFFFu

enum qor_ambryl_entry {
#define QOR_AMBRYL_ENTRY(id, what) QOR_AMBRYL_ENTRY_##id,
#include "kernel/core/hooks/qor_ambryl_entries.def"
  QOR_AMBRYL_ENTRIES
};

struct qor_ambryl_version_record {
  uint32_t version;
  uint8_t zero[12];
};
static_assert(sizeof(struct qor_ambryl_version_record) == 16, "the version record is 16 bytes");

struct qor_ambryl_registration {
  uint64_t handlers[QOR_AMBRYL_HANDLERS];
  uint64_t entries[QOR_AMBRYL_ENTRIES];
};
static_assert(sizeof(struct qor_ambryl_registration) == 296, "the registration record is 296 bytes");

// The handlers' shapes at their call sites.
typedef int (*qor_ambryl_hole_fn)(void *bio, const uint64_t range[2]);
typedef uint32_t (*qor_ambryl_destage_fn)(void *buffer);
typedef void (*qor_ambryl_job_fn)(void *job);
typedef void (*qor_ambryl_leb_fn)(void *job, uint16_t leb);
typedef void (*qor_ambryl_write_fn)(void *context, const void *ranges);
typedef void (*qor_ambryl_read_fn)(void *bio);

// The device layer's entry points, written into every registration.
void qor_ambryl_set_entries(const uint64_t entries[QOR_AMBRYL_ENTRIES]);
void qor_ambryl_clear_entries(void);

int qor_ambryl_ioctl(int cache_format, uint32_t code, void *arg);
int kqor_ambryl_get_rux_callback_version(struct qor_ambryl_version_record *out);
int kqor_ambryl_register_handlers(struct qor_ambryl_registration *rec);
int kqor_ambryl_unregister_handlers(void);
// The slot's handler, or 0.
uint64_t qor_ambryl_handler(uint32_t slot);

int qor_ambryl_read_hole(void *bio, uint64_t lba, uint64_t count);
void qor_ambryl_notify_write(void *context, const void *ranges);
void qor_ambryl_notify_read(void *bio);
uint32_t qor_ambryl_destage_buffer(void *buffer);
void qor_ambryl_buffers_out(void *job);
void qor_ambryl_job_finished(void *job);
// 1 when slot 6 took the job, 0 when it is absent.
int qor_ambryl_leb_empty(void *job, uint16_t leb);
