// The device's usage and temperature history, `qor_nv_data`: byte
// counters, attach time, the lifetime target and two thinned time series
// (usage and temperature), 16,028 bytes, little-endian and packed. The
// record is also the payload of the active-history control requests.
//
// Guarantees: a record from a caller or from the media is taken only with
// the fixed capacities (490 usage entries of 28 bytes, 180 temperature
// entries of 12 bytes) and counts within them; its version and tail words
// are made 0xC0FFEE06. Every walk of a table is bounded by the fixed
// capacity, whatever the record says. Range copies are sized by the
// matching entry count (at most 490), never by the caller's count.
//
// Persistence: the record travels in the opener header of every erase
// block the format and the log write (at byte 200 of the 16,584-byte opener
// image). The media is reached through `qor_nv_media_ops`, set by the data
// path; without it (a pipeline in minimal mode) no copy is scanned and a
// fresh record is made. At start the scan takes the copy of highest record
// sequence, whichever writer put it there.
//
// The log's openers are built on the request path under the issue spin
// lock, where nothing may sleep, and a refresh reads the temperature
// sensors, which may. So the live record is the snapshot the log copies:
// qor_nv_data_copy_for_opener only copies it (counters from the live
// counters, the update time, the sequence advanced) and marks it taken;
// qor_nv_data_service, called by the card monitor's periodic poll in thread
// context, refreshes a taken record (sensors read before the lock), so the
// next opener carries fresh history.
//
// The stored format record: the opener image around the record is that of
// the first opener the last format wrote (qor_nv_data_fill_eb_record with
// `first`), or after a restart the newest opener found by the media scan
// that carries a valid record. qor_nv_data_get_format_info answers its
// format fields.
//
// Locks: the device's spin lock "qor_nv_data" guards the record; range
// copies allocate before taking it and copy to the caller after releasing it.
#pragma once

#include <cstddef>
#include <cstdint>

struct norwyn_nand_device;
struct qor_nv_format_info;
struct qor_eb_opener;

#define QOR_NV_VERSION 0xC0FFEE06u
#define QOR_NV_VERSION_01 0xC0FFEE01u
#define QOR_NV_VERSION_02 0xC0FFEE02u
#define QOR_NV_VERSION_03 0xC0FFEE03u
#define QOR_NV_SIZE 16028u
#define QOR_NV_OPENER_SIZE 16584u
#define QOR_NV_OPENER_OFFSET 200u
#define QOR_NV_USAGE_CAPACITY 490u
#define QOR_NV_USAGE_ENTRY 28u
#define QOR_NV_TEMP_CAPACITY 180u
#define QOR_NV_TEMP_ENTRY 12u
#define QOR_NV_HEADER_SIZE 128u
#define QOR_NV_COUNTER_LIMIT 788400000000000000ull
#define QOR_NV_DEFAULT_LIFESPAN_S 94608000ull   // 1,095 days
#define QOR_NV_TARGET_WINDOW_S 189216000ull     // 2,190 days
#define QOR_NV_USAGE_MIN_GAP 56u
#define QOR_NV_TEMP_MIN_GAP 26u
#define QOR_NV_THIN_START 600u
#define QOR_NV_ENTRY_OUT 24u  // one entry copied to a caller

// History kinds.
#define QOR_NV_KIND_PHYS_READ 1u
#define QOR_NV_KIND_PHYS_WRITTEN 2u
#define QOR_NV_KIND_LOGICAL_WRITTEN 3u
#define QOR_NV_KIND_FPGA_TEMP 4u
#define QOR_NV_KIND_BOARD_TEMP 5u

#pragma pack(push, 1)
struct qor_nv_usage_entry {
  uint32_t time;  // seconds since origin
  uint64_t phys_read;
  uint64_t logical_written;
  uint64_t phys_written;
};
struct qor_nv_temp_entry {
  uint32_t end;  // seconds since origin
  uint32_t duration;
  int8_t fpga_max, fpga_avg, board_max, board_avg;
};
struct qor_nv_data {
  uint32_t version;
  uint64_t sequence;
  uint64_t origin;
  uint64_t update;
  uint64_t phys_written;
  uint64_t logical_written;
  uint64_t phys_read;
  uint64_t logical_read;
  uint32_t attach_seconds;
  uint32_t flags;
  uint64_t target_time;
  uint64_t first_use;
  uint32_t header_size;
  uint8_t reserved58[38];
  int8_t last_fpga_temp;
  int8_t last_board_temp;
  uint16_t usage_capacity;
  uint16_t usage_entry_size;
  uint16_t usage_count;
  uint8_t reserved86[2];
  qor_nv_usage_entry usage[QOR_NV_USAGE_CAPACITY];
  uint16_t temp_capacity;
  uint16_t temp_entry_size;
  uint16_t temp_count;
  uint8_t reserved3626[2];
  qor_nv_temp_entry temps[QOR_NV_TEMP_CAPACITY];
  uint32_t tail;
};
#pragma pack(pop)
static_assert(sizeof(qor_nv_usage_entry) == 28, "usage entry");
static_assert(sizeof(qor_nv_temp_entry) == 12, "temperature entry");
static_assert(sizeof(qor_nv_data) == QOR_NV_SIZE, "NV data record");
static_assert(offsetof(qor_nv_data, usage_capacity) == 0x80, "usage table header");
static_assert(offsetof(qor_nv_data, temp_capacity) == 0x3620, "temperature table header");
static_assert(offsetof(qor_nv_data, tail) == 0x3E98, "tail word");

// The media behind the record: opener headers of erase blocks.
struct qor_nv_media_ops {
  uint32_t (*eb_count)(void *ctx);  // erase blocks 0 .. count - 1 are scanned
  bool (*eb_usable)(void *ctx, uint32_t eb);
  // Reads the opener header of `eb` (QOR_NV_OPENER_SIZE bytes): 0 or an error.
  int (*read_opener)(void *ctx, uint32_t eb, uint8_t *header);
  void *ctx;
};

// The device's history state (kept in norwyn_nand_device::nv_data).
struct qor_nv_state {
  uint8_t buffer[QOR_NV_OPENER_SIZE];  // newest opener image, record at byte 200
  bool ready;
  uint64_t live_phys_written;  // advanced by the request pipeline
  uint64_t live_phys_read;
  uint32_t lifespan_days;      // rated life (board identity); 0 unknown
  qor_nv_media_ops media;      // eb_count null: no media
  bool taken;                  // an opener copied the record since its last refresh
  // Temperatures stored with each update (degrees C).
  int (*fpga_temp)(norwyn_nand_device *dev);
  int (*board_temp)(norwyn_nand_device *dev);
};

qor_nv_data *qor_nv_record(qor_nv_state *s);

// Validity of a record for installation (a scanned copy or a caller's).
// Answers true for versions 0xC0FFEE01 and 0xC0FFEE03-06 with sane counters
// and, for 03-06, the fixed table shapes, counts within them and a tail of
// at least 0xC0FFEE03.
bool qor_nv_data_valid(const qor_nv_data *rec);
// Brings a valid record to the current form: version 01 keeps its first
// 52 bytes on a fresh table layout; version and tail become 0xC0FFEE06.
void qor_nv_data_normalise(qor_nv_data *rec);
// A fresh record at `now` with the given physical counters.
void qor_nv_data_fresh(qor_nv_data *rec, uint64_t now, uint64_t phys_written, uint64_t phys_read);

// Creates the state and the record (scanning the media when it has ops):
// 0 or -ENOMEM. `media` may be null.
int qor_nv_data_init(norwyn_nand_device *dev, const qor_nv_media_ops *media);
void qor_nv_data_free(norwyn_nand_device *dev);
// Newest opener image on the media into `dest` (16,584 bytes): 0, -2 none.
int qor_nv_data_scan(norwyn_nand_device *dev, const qor_nv_media_ops *media, uint8_t *dest);

void qor_nv_data_update(norwyn_nand_device *dev, bool commit);
// Table maintenance of one update at `now` (under the lock); exposed for tests.
void qor_nv_data_append(qor_nv_data *rec, uint64_t now, int fpga_c, int board_c);
int qor_nv_data_read(norwyn_nand_device *dev, uint8_t *dest);
int qor_nv_data_set_history(norwyn_nand_device *dev, const uint8_t *record);
uint64_t qor_nv_data_get_target_time(norwyn_nand_device *dev);
int qor_nv_data_set_target_time(norwyn_nand_device *dev, uint64_t value);
int qor_nv_data_set_flags(norwyn_nand_device *dev, uint32_t mask);
int qor_nv_data_clear_flags(norwyn_nand_device *dev, uint32_t mask);
int qor_nv_data_test_flags(norwyn_nand_device *dev, uint32_t mask);
// out: origin, physical written, logical written, physical read, logical
// read, attach seconds, target time, first use time.
int qor_nv_data_get_usage(norwyn_nand_device *dev, uint64_t out[8]);

// For an opener (`opener`, QOR_NV_OPENER_SIZE bytes) whose version word is
// 4 or more: stamps the record's update time, copies the record into the
// opener at byte 200 and advances the record's sequence; with `first` the
// whole opener also becomes the image around the live record (the stored
// format record). Older openers and a device without NV data are left
// alone.
void qor_nv_data_fill_eb_record(norwyn_nand_device *dev, uint8_t *opener, bool first);
// For an opener the log builds under the issue lock: copies the live
// record (physical counters from the live counters, update time stamped)
// into `out` (at most `len` bytes, at most the record's 16,028), advances
// the record's sequence and marks it taken. Copy only: it takes nothing
// but the record's spin lock and never sleeps. Without NV data, or with
// guard words that are not intact, `out` is left as it is.
void qor_nv_data_copy_for_opener(norwyn_nand_device *dev, uint8_t *out, uint32_t len);
// The same for card management's log services, whose context is the
// pipeline (`brellan_pipeline`) of the log.
void qor_nv_data_log_opener(void *pipeline, uint8_t *out, uint32_t len);
// The periodic refresh (thread context, may sleep): a record an opener
// took since its last refresh is refreshed (qor_nv_data_update without
// commit). Answers 1 when it refreshed, else 0.
int qor_nv_data_service(norwyn_nand_device *dev);
// The stored format record, under the lock: 0 with the opener image's
// version, capacity in sectors, sector size, volume id, cache and sparse
// flags (format flags bits 0 and 2), fast-rescan level and feature bits 0
// and 1 (persistent trim, atomic writes). -1 (record cleared) without NV
// data, or when the image holds no opener of version 4 or more (a version
// word of 0xFFFF included). The two flag bytes (endurance meter reset:
// flags bit 2; NV data scan skipped: bit 1) are filled whenever NV data
// exists.
int qor_nv_data_get_format_info(norwyn_nand_device *dev, qor_nv_format_info *out);
// The format fields of an opener (version, capacity, sector size, volume
// id, format flag bits 0 and 2, fast-rescan level, feature bits 0 and 1);
// the NV flag bytes of `out` are left as they are.
void qor_nv_format_info_from_opener(const qor_eb_opener *op, qor_nv_format_info *out);

// Range search over a record: first and last matching index and the
// covered times. 0, or -EINVAL for an unknown kind, -ERANGE for no match.
struct qor_nv_range {
  uint64_t start, end;  // absolute seconds covered
  uint32_t first, count;
  uint32_t table_count;
};
int qor_nv_range_search(const qor_nv_data *rec, uint32_t kind, uint64_t start, uint64_t end, qor_nv_range *out);
int qor_nv_data_query_history(norwyn_nand_device *dev, uint32_t kind, uint64_t start, uint64_t end,
                              qor_nv_range *out);
// Copies up to `max` matching entries (24 bytes each) to caller memory
// `user`: the count copied, or -EINVAL, -ERANGE, -ENOMEM, -EFAULT. *start
// moves to the first entry not copied; *remaining gets the rest.
int qor_nv_data_get_history(norwyn_nand_device *dev, uint32_t kind, uint64_t *start, uint64_t end,
                            uint32_t *remaining, void *user, uint32_t max, qor_nv_range *copied);
