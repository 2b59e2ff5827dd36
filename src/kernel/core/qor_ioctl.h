/* Control-device protocol: every request code and its record.
 *
 * Shared by the driver (which serves the codes on /dev/wyc<N>) and by the
 * user-side library (which issues them); plain C so both sides compile the
 * same definitions. A request code is a 32-bit value in the standard ioctl
 * layout: bits 30-31 direction (1 the caller writes the record, 2 the caller
 * reads it, 3 both, 0 no record), bits 16-29 record size, bits 8-15 type,
 * bits 0-7 number. The driver matches the whole 32-bit value, so a code with
 * the right number but another size or direction is unknown.
 *
 * Every record is little-endian with the sizes and offsets checked below.
 * Several requests read or write caller memory beyond their record (a data
 * buffer that follows it) or in the direction their code does not say; the
 * comments name those. Fields marked "out" are written by the driver, "in"
 * read by it; bytes no field covers are returned as zero. */
#ifndef KERNEL_CORE_QOR_IOCTL_H
#define KERNEL_CORE_QOR_IOCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* C++ and C spell the compile-time check differently; the layout checks at the end go through this
   macro so that either compiler runs them. */
#define NORWYN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define NORWYN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- code encoding (the standard ioctl layout) ---- */
#define NORWYN_IOC_NONE 0u
/* Direction bits are seen from the caller, not the driver, and are combined with OR: a record
   going both ways has 1 | 2 = 3. */
#define NORWYN_IOC_WRITE 1u /* the caller writes the record */
#define NORWYN_IOC_READ 2u  /* the caller reads the record */
/* Packs the four parts without masking them. Direction 3, size 240, type 'h' (0x68) and number 1
   give 0xC0000000 | 0x00F00000 | 0x6800 | 0x01 = 0xC0F06801. A size of 16,384 or more would spill
   into the direction bits. */
#define NORWYN_IOC(dir, type, nr, size)                                              \
  ((uint32_t)(((uint32_t)(dir) << 30) | ((uint32_t)(size) << 16) |                  \
              ((uint32_t)(type) << 8) | (uint32_t)(nr)))
/* The four accessors undo NORWYN_IOC. For 0xC0F06801 they give direction 3, size 0xF0 = 240, type
   0x68 and number 1. */
#define NORWYN_IOC_DIR(code) (((uint32_t)(code) >> 30) & 3u)
/* The size field is 14 bits wide, so a record can be at most 16,383 bytes; larger transfers have
   to lie outside the encoded record. */
#define NORWYN_IOC_SIZE(code) (((uint32_t)(code) >> 16) & 0x3FFFu)
#define NORWYN_IOC_TYPE(code) (((uint32_t)(code) >> 8) & 0xFFu)
#define NORWYN_IOC_NR(code) ((uint32_t)(code) & 0xFFu)

/* As a byte this is 0x68, which is why the checked code values below carry 68 as their third byte,
   apart from the two of type 'w'. */
#define NORWYN_IOCTL_TYPE 'h'
/* Encodes no record, so its size bits are zero. That does not prove the argument is unused: the
   counter dump request reads a selector through it. */
#define NORWYN_IO(nr) NORWYN_IOC(NORWYN_IOC_NONE, NORWYN_IOCTL_TYPE, nr, 0)
/* These helpers take a size in bytes, not a type as the Linux _IOR family does, so callers pass
   sizeof themselves. This also allows codes with a plain number for a size. */
#define NORWYN_IOR(nr, size) NORWYN_IOC(NORWYN_IOC_READ, NORWYN_IOCTL_TYPE, nr, size)
#define NORWYN_IOW(nr, size) NORWYN_IOC(NORWYN_IOC_WRITE, NORWYN_IOCTL_TYPE, nr, size)
#define NORWYN_IOWR(nr, size) \
  NORWYN_IOC(NORWYN_IOC_READ | NORWYN_IOC_WRITE, NORWYN_IOCTL_TYPE, nr, size)

/* ---- handshake values ---- */
#define NORWYN_API_VERSION_MAJOR 63u
/* Together with the major number this is returned in three records: the API version, the driver
   information and the device type. Their comments name the same values, so they change along with
   it. */
#define NORWYN_API_VERSION_MINOR 5u
/* The release parts are strings here, while the driver information record carries them as 32-bit
   integers, so filling that record needs a conversion. */
#define NORWYN_RELEASE_MAJOR_TEXT "3"
#define NORWYN_RELEASE_MINOR_TEXT "2"
#define NORWYN_RELEASE_MICRO_TEXT "11"
#define NORWYN_RELEASE_BUILD_TEXT "1581"
/* Written out by hand, not assembled from the four release texts above: 3, 2, 11 and 1581 appear
   in both places and have to be changed together. */
#define NORWYN_VERSION_TEXT "3.2.11.1581 thornwall@c4965ee1f0b2"

/* The device name fields of the device type and device information records use the plain number
   33, so changing this alone does not resize them. */
#define NORWYN_DEVICE_NAME_LEN 33u /* "wyc%d" and its NUL */

/* =====================================================================
 * Identity, version and configuration records
 * ===================================================================== */

typedef struct norwyn_ioctl_api_version {
  /* Two words make the 8 bytes that the request code 0x80086817 encodes. */
  uint32_t major; /* out: 63 */
  uint32_t minor; /* out: 5 */
} norwyn_ioctl_api_version_t;

typedef struct norwyn_ioctl_version_string {
  /* A fixed 1,024 bytes are transferred whatever the text length; this is 0x400 in the size bits
     of the code. */
  char text[1024]; /* out: the version text and its NUL */
} norwyn_ioctl_version_string_t;

typedef struct norwyn_ioctl_driver_info {
  /* The value 2 covers two different situations, so a caller cannot tell from this field alone
     which one applies. */
  uint32_t mode; /* out: 2 minimal mode or last attach -ENOMEM, else 1 */
  uint32_t api_major;
  uint32_t api_minor;
  /* Eight bytes that keep the release numbers at offset 20: three words before them take 12, and
     12 + 8 = 20. */
  uint32_t reserved12[2];
  uint32_t release_major;
  uint32_t release_minor;
  uint32_t release_micro;
  uint32_t release_build;
  uint8_t leb_map_present;
  uint8_t upgrade_in_progress;
  /* Pads the two flag bytes at 36 and 37 so that the version text starts at 40. */
  uint8_t reserved38[2];
  char version_text[1024];
} norwyn_ioctl_driver_info_t;

typedef struct norwyn_ioctl_device_type {
  uint32_t reserved0;               /* in: 0 */
  uint32_t kind;                    /* out: 2, a control device */
  /* The two names are 33 bytes each and follow one another without a gap: 8 + 33 = 41 for the
     device name, 41 + 33 = 74 for its end. */
  char client_name[33];             /* out: channel-0 client name or zeros */
  char device_name[33];             /* out: "wyc%d" */
  /* Makes the padding explicit: the names end at 74 and the version words stand at 80. */
  uint8_t reserved74[6];
  uint32_t api_major;               /* out: 63 */
  uint32_t api_minor;               /* out: 5 */
} norwyn_ioctl_device_type_t;

typedef struct norwyn_ioctl_pci_info {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  /* The four location bytes fill exactly one word, so vendor_id follows at offset 4 without
     padding. */
  uint8_t slot; /* physical slot number */
  uint32_t vendor_id;
  uint32_t device_id;
  uint16_t subsystem_vendor_id;
  uint16_t subsystem_device_id;
  /* The domain is placed after the identifiers, at 16, not beside bus, device and function; a full
     PCI address is put together from both places. */
  uint16_t domain;
  uint8_t reserved18[6];
} norwyn_ioctl_pci_info_t;

typedef struct norwyn_ioctl_pci_resource {
  /* Start and length describe one BAR chosen by the driver. The record does not say which of the
     two it was. */
  uint64_t start;  /* register BAR: BAR 5 when it has start and length, else BAR 0 */
  uint64_t length;
} norwyn_ioctl_pci_resource_t;

typedef struct norwyn_ioctl_nand_id {
  /* One id byte widened to 32 bits. The same byte also appears as id_bytes[0], and device_id
     repeats id_bytes[1]. */
  uint32_t manufacturer_id; /* id byte 0 */
  uint8_t device_id;        /* id byte 1 */
  /* Starts at the odd offset 5, which bytes allow: 4 + 1 = 5, and 5 + 8 = 13 is where the reserved
     bytes begin. */
  uint8_t id_bytes[8];      /* raw id bytes 0-7 */
  uint8_t reserved13[3];
} norwyn_ioctl_nand_id_t;

typedef struct norwyn_ioctl_fw_versions {
  uint32_t fw_version;         /* register 0x1208 */
  uint32_t controller_revision;
  uint32_t min_fw_version;     /* 0x70040D */
  /* An exclusive bound, unlike a usual maximum: 0x7007FF is the last value below it. */
  uint32_t max_fw_version;     /* first no longer accepted: 0x700800 */
  uint32_t min_revision;       /* 109,322 */
  uint32_t reserved20;
} norwyn_ioctl_fw_versions_t;

typedef struct norwyn_ioctl_unactivated_versions {
  uint32_t version;  /* register 0x1258 */
  uint32_t revision; /* register 0x1268 */
  /* Two spare words fill the record to 16 bytes; the size is part of the request code, so
     shortening the record would make a different code. */
  uint32_t reserved8[2];
} norwyn_ioctl_unactivated_versions_t;

typedef struct norwyn_ioctl_smp_versions {
  uint8_t version_a;
  uint8_t version_b;
  /* The record is made of bytes throughout, so the compiler adds no padding and the four-byte
     groups stand at 2, 6, 10 and 14. A 32-bit field in their place would be moved to a multiple of
     4. */
  uint8_t field2[4];
  uint8_t field6[4];
  uint8_t field10[4];
  uint8_t field14[4];
  uint8_t reserved18[6];
} norwyn_ioctl_smp_versions_t;

typedef struct norwyn_ioctl_board_info {
  uint8_t field0[16];
  /* The two keys have the same 16-byte length as the key of norwyn_ioctl_mid_request, which also
     selects an identity PROM location. */
  uint8_t key_a[16]; /* identity PROM location key */
  uint8_t field32[16];
  uint8_t key_b[16]; /* identity PROM location key */
  uint8_t field64[48];
  uint8_t field112[16];
} norwyn_ioctl_board_info_t;

typedef struct norwyn_ioctl_device_info {
  uint32_t reserved0;
  /* Text fields of 33, 129 and 129 bytes follow the first word back to back, at 4, 37 and 166.
     They end at 295, where the single hardware class byte brings the next field to 296. */
  char device_name[33];
  char identity_text[129];
  char serial_number[129];
  uint8_t hardware_class; /* 1 when register 0x1200 low 7 bits are 2, else 2 */
  /* 256 bytes from offset 296, so the uuid after it stands at 552. */
  char bus_name[256];
  uint8_t uuid[16];
  uint8_t identity_block_a[160];
  uint8_t identity_block_b[160];
  uint8_t powercut_flush_supported;
  uint8_t powercut_flush_enabled;
  /* Six bytes bring the controller fields to 896, a multiple of 8; the five at the end bring 899
     to the total of 904. */
  uint8_t reserved890[6];
  uint8_t is_master;
  uint8_t pipeline_index;
  uint8_t controller_count;
  uint8_t reserved899[5];
} norwyn_ioctl_device_info_t;

/* With the 24 bytes before the image the request is 1,056 bytes, or 0x420 in its code. */
#define NORWYN_MID_IMAGE_SIZE 1032u
typedef struct norwyn_ioctl_mid_request {
  uint8_t key[16];   /* identity PROM location key */
  uint32_t reserved16; /* must be 0 for a read */
  /* Zero is the read, so a cleared record asks for no change. Among the other values only 2
     enables; 1 belongs to the disabling ones. */
  uint8_t operation; /* 0 read; 2 enable virtual controller; other nonzero disable */
  uint8_t reserved21;
  uint16_t argument; /* virtual controller argument */
  uint8_t image[NORWYN_MID_IMAGE_SIZE];
} norwyn_ioctl_mid_request_t;

typedef struct norwyn_ioctl_nv_flags {
  /* Two flag bytes padded to 8, so that more flags could take reserved bytes without changing the
     size and with it the code. */
  uint8_t endurance_meter_reset;
  uint8_t nv_scan_skipped;
  uint8_t reserved2[6];
} norwyn_ioctl_nv_flags_t;

typedef struct norwyn_ioctl_timestamps {
  uint64_t origin_time;
  uint64_t first_use_time;
} norwyn_ioctl_timestamps_t;

/* Configuration table values: an integer, a text, or an integer list. */
#define NORWYN_CONFIG_NAME_LEN 81u
/* Longer than the 81 bytes of the get record: 84 is a multiple of 4, so the word after the name
   needs no padding. */
#define NORWYN_CONFIG_SET_NAME_LEN 84u
/* The size of each value field whatever its type: an integer uses the first 4 bytes and a list
   1,032 of the 4,224. A text has room for 4,223 characters and its NUL. */
#define NORWYN_CONFIG_VALUE_SIZE 4224u
#define NORWYN_CONFIG_DESC_LEN 256u
#define NORWYN_CONFIG_LIST_MAX 256u

#define NORWYN_CONFIG_TYPE_INT 0u
/* Accepted by the same test as type 0 in qor_config.cpp, so both are range-checked and stored as
   int32_t. */
#define NORWYN_CONFIG_TYPE_INT_ALT 1u /* treated as integer */
#define NORWYN_CONFIG_TYPE_TEXT 2u
/* The highest type; qorcfg_get refuses an entry above it. The values 2 and 3 are also what the set
   record's form field holds. */
#define NORWYN_CONFIG_TYPE_LIST 3u

typedef struct norwyn_ioctl_config_list {
  /* Number of leading values in use. Whoever reads a list from a caller has to compare it with 256
     before indexing by it. */
  uint32_t count;
  uint32_t reserved;
  uint32_t values[NORWYN_CONFIG_LIST_MAX];
} norwyn_ioctl_config_list_t;

/* The union does not record which member is valid: the entry's type decides, and for setting a
   list the form field as well. */
typedef union norwyn_ioctl_config_value {
  int32_t int_value;
  char text[NORWYN_CONFIG_VALUE_SIZE];
  norwyn_ioctl_config_list_t list;
} norwyn_ioctl_config_value_t;

typedef struct norwyn_ioctl_config_size {
  uint32_t count;        /* out: entries */
  /* For 54 entries this is 4,374. The caller allocates it after the enumeration header and states
     the same number there. */
  uint32_t buffer_size;  /* out: 81 x entries, what an enumeration needs */
} norwyn_ioctl_config_size_t;

typedef struct norwyn_ioctl_config_param {
  char name[NORWYN_CONFIG_NAME_LEN];  /* in: NAME to look up, NUL-terminated */
  char key[NORWYN_CONFIG_NAME_LEN];   /* out: parameter name */
  /* The two 81-byte names end at 162; these two bytes bring the next word to 164. */
  uint8_t reserved162[2];
  uint32_t internal;                  /* out: 1 cannot be set */
  /* Two full value fields travel in each record, default and current, which makes up most of its
     8,896 bytes. */
  norwyn_ioctl_config_value_t default_value;
  uint32_t flags;                     /* out */
  uint32_t type;                      /* out */
  char description[NORWYN_CONFIG_DESC_LEN];
  int32_t min;
  int32_t max;
  norwyn_ioctl_config_value_t value;  /* out: current value */
  uint64_t tag;                       /* out: tag of the last set */
} norwyn_ioctl_config_param_t;

typedef struct norwyn_ioctl_config_set {
  char name[NORWYN_CONFIG_SET_NAME_LEN]; /* NUL-terminated */
  /* Ignored for integer and text entries; for a list, any value except 2 or 3 is refused. */
  uint32_t form;                         /* list entries: 2 text, 3 binary list */
  norwyn_ioctl_config_value_t value;
  /* Opaque to the table: it is kept in the entry and handed back by the get record. */
  uint64_t tag;
} norwyn_ioctl_config_set_t;

/* Header of CONFIG_ENUMERATE; the names are written just after it in the
 * caller's memory (buffer_size must equal the enumeration size). */
typedef struct norwyn_ioctl_config_names {
  /* The code of this request covers just these 8 bytes and says the caller writes them, although
     the names travel the other way. */
  uint32_t buffer_size;
  uint32_t reserved;
} norwyn_ioctl_config_names_t;

/* Information-node request; the node's data buffer follows the record in
 * the caller's memory. */
#define NORWYN_INFO_PATH_LEN 256u
/* The same bits as the owner write and read permissions of a POSIX file mode, 0200 and 0400 in
   octal, which fits the field coming back as a mode. */
#define NORWYN_INFO_FLAG_WRITE 0x80u
#define NORWYN_INFO_FLAG_READ 0x100u
typedef struct norwyn_ioctl_info_request {
  char path[NORWYN_INFO_PATH_LEN]; /* dotted, NUL-terminated; empty lists all */
  /* Zero asks about the node without transferring its data; with any other size the data lies from
     offset 280, just after the record. */
  uint32_t size;                   /* in: data buffer bytes, 0 stat; out */
  uint32_t type;                   /* node type */
  uint32_t flags;                  /* in: 0x80 write, 0x100 read; out: mode */
  /* Holds value at 272 for every caller. Without it a 32-bit build that aligns uint64_t to 4 bytes
     would place value at 268. */
  uint32_t reserved;
  uint64_t value;                  /* integer nodes */
} norwyn_ioctl_info_request_t;

/* =====================================================================
 * Register, PCI, device lock and hardware control records
 * ===================================================================== */

typedef struct norwyn_ioctl_reg {
  /* The four address words keep their place though they are not read; removing them would shift
     every later offset and change the size in four request codes. */
  uint32_t domain;   /* not used by the driver */
  uint32_t bus;      /* not used */
  uint32_t device;   /* not used */
  uint32_t function; /* not used */
  uint32_t offset;   /* configuration offset or register offset */
  /* One formula covers both encodings: the width is 8 << value bits, so 0 is 8, 1 is 16, 2 is 32
     and 3 is 64. The two request kinds accept different parts of it. */
  uint32_t width;    /* PCI 0/1/2 = 8/16/32 bits; CSR 2/3 = 32/64 bits */
  /* The outcome of a PCI access is reported here, so a caller has to look at this field as well as
     at the result of the call. */
  uint32_t status;   /* PCI: in 1; out 1 success, 0 failure */
  uint32_t owner;    /* caller's process id (lock mode owner check) */
  uint64_t value;
} norwyn_ioctl_reg_t;

#define NORWYN_LOCK_RELEASE 0u
#define NORWYN_LOCK_TAKE 1u
#define NORWYN_LOCK_QUERY 2u
#define NORWYN_LOCK_FORCE_RELEASE 3u
/* All ones, because 0 is an ordinary 32-bit number and would not stand out as "free". */
#define NORWYN_LOCK_NO_OWNER 0xFFFFFFFFu
typedef struct norwyn_ioctl_lock {
  /* Separate operations for release and forced release share one code; the operation alone tells
     them apart. */
  uint32_t operation;
  uint32_t owner; /* in for take; out: current owner, all ones when free */
} norwyn_ioctl_lock_t;

typedef struct norwyn_ioctl_pcie_errors {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  /* Twenty-one bytes after the three address bytes bring the counters to offset 24. The link
     record starts the same way. */
  uint8_t reserved3[21];
  uint32_t device_errors;
  uint32_t reserved28;
  uint32_t port_errors;
  uint32_t reserved36;
  /* Says whether the port fields hold anything; it follows them, so read it first. */
  uint32_t port_found;
  uint32_t reserved44;
} norwyn_ioctl_pcie_errors_t;

/* One block used twice in the link record, for the card and for the port above it, so that the two
   ends can be compared field by field. */
typedef struct norwyn_ioctl_pcie_link_values {
  uint32_t device_errors;
  uint32_t max_speed;
  uint32_t max_width;
  uint32_t cur_speed;
  uint32_t cur_width;
  uint32_t slot_power_mw;
} norwyn_ioctl_pcie_link_values_t;

typedef struct norwyn_ioctl_pcie_link {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint8_t reserved3[21];
  norwyn_ioctl_pcie_link_values_t card; /* +24 */
  /* Covers the port address, the port ids and the second value block; without a port those are not
     to be interpreted. */
  uint32_t port_found;                  /* +48 */
  uint32_t reserved52;
  uint8_t port_bus;
  uint8_t port_device;
  uint8_t port_function;
  uint8_t reserved59;
  uint32_t port_vendor_id;
  uint32_t port_device_id;
  uint16_t port_subsystem_vendor_id;
  uint16_t port_subsystem_device_id;
  /* Eight spare bytes place the port's block at 80, from where its 24 bytes end the record at 104. */
  uint8_t reserved72[8];
  norwyn_ioctl_pcie_link_values_t port; /* +80 */
} norwyn_ioctl_pcie_link_t;

typedef struct norwyn_ioctl_intr_timers {
  uint32_t timer0;   /* set: register 0x94; get: register 0x94 */
  /* Not symmetrical: a value set here is not what a later get returns, so reading the record and
     writing it back would put 0 in timer1. */
  uint32_t timer1;   /* set: register 0x98; get: 0 */
  uint32_t monitor;  /* get: low 16 bits of master register 0x510 */
  uint32_t reserved12;
} norwyn_ioctl_intr_timers_t;

/* Read and written although the code says read. */
typedef struct norwyn_ioctl_timing {
  uint16_t reserved0;
  /* The register's 32 bits are spread over four fields: 15 bits here, bit 15 alone, 15 bits in
     field_hi and bit 31 alone. Each value field therefore holds at most 0x7FFF. */
  uint16_t field_lo;  /* bits 0-14 of register 0x1048 */
  uint16_t field_hi;  /* bits 16-30 */
  uint8_t bit15;
  uint8_t bit31;
  /* Zero means write and, with program also zero, restoring the saved values; a cleared record is
     therefore not a read, and a reader must set 1. */
  uint32_t operation; /* 1 read, 0 write */
  uint32_t program;   /* write: 1 fixed values, 0 restore saved */
  uint32_t bank_ns[8];
} norwyn_ioctl_timing_t;

typedef struct norwyn_ioctl_pad_mask {
  /* 15 words of 32 bits are 480 bits, one for each of the NORWYN_LL_MAX_CHIPS chips of a low-level
     request. */
  uint32_t words[15]; /* 480-bit enabled-chip mask */
} norwyn_ioctl_pad_mask_t;

typedef struct norwyn_ioctl_beacon {
  /* One code serves both directions: for request 2 the answer replaces the request word. */
  uint32_t request; /* 0 off, 1 on, 2 read state (answered here) */
  uint32_t reserved;
} norwyn_ioctl_beacon_t;

typedef struct norwyn_ioctl_led_state {
  uint32_t states[4];
  uint8_t driver_values[6];
  /* Rounds the six bytes at 16 up to the record's 24; the caller gets back what it sent in them. */
  uint8_t reserved22[2]; /* as sent */
} norwyn_ioctl_led_state_t;

typedef struct norwyn_ioctl_pmp_power {
  /* The reserved words on both sides keep the power at offset 4 of a 16-byte record. */
  uint32_t reserved0;
  uint32_t power_mw;
  uint32_t reserved8[2];
} norwyn_ioctl_pmp_power_t;

/* =====================================================================
 * Sensor, alert, history, write-mode and lifetime records
 * ===================================================================== */

typedef struct norwyn_ioctl_sensors {
  /* The reg fields are named after their registers and do not follow register order: 0x55c and
     0x560 are mixed in between 0x514 and 0x518. */
  uint16_t reg510[2];
  uint16_t reg514;
  uint16_t reg55c[2];
  uint16_t reg518;
  uint16_t reg560[2];
  /* Tells whether the board has the chip; look at it before using the voltage, current and power
     fields that follow. */
  uint8_t has_power_chip;
  uint8_t reserved17;
  uint16_t board_voltage;
  /* Units are in the names and differ between neighbours: microvolts for the shunt, millivolts for
     the bus, milliwatts for power. */
  uint32_t shunt_uv;
  uint32_t shunt_peaks_uv[2];
  uint32_t board_power_mw;
  uint16_t bus_peaks_mv[2];
  uint16_t peak_power_mw;
  uint16_t board_current;
  uint32_t thermal_throttle;
  uint32_t nand_temp_limit;
  /* Stands between the NAND limit and its release value, so the two temperatures of a pair are not
     adjacent here, unlike those of the core. */
  uint32_t smoothed_power;
  uint32_t nand_temp_release;
  uint32_t core_temp_limit;
  uint32_t core_temp_release;
  uint32_t reserved68;
} norwyn_ioctl_sensors_t;

#define NORWYN_SENSOR_TABLE_MAX 64u
typedef struct norwyn_ioctl_sensor_entry {
  uint8_t id;
  uint8_t kind;
  uint8_t reserved2[2];
  /* Two reserved bytes before this word make every entry 8 bytes: 64 entries and the 8-byte header
     give the 520 bytes of the table. */
  uint32_t value;
} norwyn_ioctl_sensor_entry_t;

typedef struct norwyn_ioctl_sensor_table {
  /* The table is transferred whole; only the first count entries carry readings. */
  uint32_t count;
  uint32_t reserved4;
  norwyn_ioctl_sensor_entry_t entries[NORWYN_SENSOR_TABLE_MAX];
} norwyn_ioctl_sensor_table_t;

/* 25 bytes: packed, its fields keep their natural offsets. */
typedef struct __attribute__((packed)) norwyn_ioctl_setpoint {
  /* Packing removes the tail padding alone: the fields end at 25, and without the attribute the
     8-byte member would round the size to 32 and change the code. A packed record may also lie
     unaligned in memory. */
  uint32_t kind;        /* alert kind; 0: status or injection */
  uint32_t alert_mask;  /* injection mask */
  uint64_t inject_word; /* must be 0 for injection */
  uint32_t value;       /* out: reading */
  uint16_t low;
  /* An input although the field is also the upper setpoint, so a caller that wants to change
     nothing sets query_only. */
  uint16_t high;        /* in: value to set */
  uint8_t query_only;
} norwyn_ioctl_setpoint_t;

/* Read and written although the code says read; the 24-byte entries are
 * written just after the record in the caller's memory. */
#define NORWYN_NV_HISTORY_ENTRY_SIZE 24u
typedef struct norwyn_ioctl_nv_history {
  uint32_t type;           /* 1-5 */
  /* The caller sizes its buffer by this number; written tells how many entries really came back. */
  uint32_t wanted;         /* entries wanted, 0 summary */
  uint64_t start_time;
  uint64_t end_time;
  /* The driver's three times do not overwrite the requested start and end, so the caller can
     compare what it asked for with what was covered. */
  uint64_t origin_time;    /* out */
  uint64_t covered_start;  /* out */
  uint64_t covered_end;    /* out */
  uint32_t written;        /* out */
  uint32_t reader_word;    /* out */
} norwyn_ioctl_nv_history_t;

#define NORWYN_NV_DATA_SIZE 16028u
typedef struct norwyn_ioctl_active_history {
  /* The last guard word fills the final 4 bytes, 16,024 to 16,027. Being a byte array, the record
     has no alignment, which lets its size be a number that is not a multiple of 8. */
  uint8_t data[NORWYN_NV_DATA_SIZE]; /* guard words at 0 and 16,024 */
} norwyn_ioctl_active_history_t;

typedef struct norwyn_ioctl_usage_stats {
  uint64_t phys_bytes_written;
  uint64_t logical_bytes_written;
  uint64_t phys_bytes_read;
  uint64_t logical_bytes_read;
  uint64_t write_requests;
  uint64_t read_requests;
  /* A spare 64-bit slot that keeps erase_total at 56; ten 64-bit slots and two words add up to 88. */
  uint64_t reserved48;
  uint64_t erase_total;
  uint64_t mem_current;
  uint64_t mem_peak;
  uint32_t rated_lifespan_days;
  uint32_t attach_seconds;
} norwyn_ioctl_usage_stats_t;

typedef struct norwyn_ioctl_write_mode {
  /* Shared by the get and the set request, so the same numbers are valid in both directions. */
  uint32_t mode;   /* 0 normal, 1 reduced-write, 2 read-only */
  uint32_t reason;
  uint64_t counters[4];
} norwyn_ioctl_write_mode_t;

typedef struct norwyn_ioctl_governor_filter {
  uint32_t value;
  /* Two bytes, followed by a two-byte filler, so that the first counter is at 8 and each filter
     takes 24 bytes; four filters make 96. */
  uint16_t level;
  uint16_t reserved6;
  uint64_t counter_a;
  uint64_t counter_b;
} norwyn_ioctl_governor_filter_t;

typedef struct norwyn_ioctl_write_governor {
  norwyn_ioctl_governor_filter_t filters[4];
} norwyn_ioctl_write_governor_t;

typedef struct norwyn_ioctl_lifetime_ext {
  /* Both views occupy the same 8 bytes and the request decides which is meant. The get view's
     first byte overlaps the lowest byte of the set view's word, so a record from get should be
     filled in anew before set. */
  union {
    struct {
      /* Inverted with respect to the driver's flag: a set governor-off flag reads as 0 here. */
      uint8_t active;  /* out: 1 when the governor-off flag is clear */
      uint8_t caps[4]; /* governor flag, disable allowed, enable allowed, date configurable */
      uint8_t reserved5[3];
    } get;
    struct {
      uint32_t enable;
      uint32_t reserved4;
    } set;
  } u;
  uint64_t target_time;
} norwyn_ioctl_lifetime_ext_t;

/* =====================================================================
 * Erase-block, LEB map and event log records
 * ===================================================================== */

typedef struct norwyn_ioctl_geometry_block {
  /* Offsets in these comments count from the start of the channel geometry record, whose two
     leading words take 8 bytes. Subtract 8 for the offset within this block: planes is at 12 there
     and at 4 here. */
  uint32_t eb_count;          /* +8 of the record */
  uint32_t planes;            /* +12 */
  uint32_t reserved16[2];
  uint32_t banks;             /* +24 */
  uint32_t data_pads;         /* +28 */
  uint32_t parity_pads;       /* +32 */
  uint32_t total_pads;        /* +36 */
  /* The reserved runs stand for positions of the record without a named field; their names give
     the offset, so this one covers 40 to 59. */
  uint32_t reserved40[5];
  uint32_t block_pages;       /* +60 */
  uint32_t block_max_bytes;   /* +64 */
  uint32_t reserved68;
  uint32_t block_max_raw;     /* +72 */
  uint32_t reserved76[3];
  uint32_t phys_page_size;    /* +88 */
  uint32_t page_oob_size;     /* +92 */
  uint32_t page_max_bytes;    /* +96 */
  uint32_t page_max_raw;      /* +100 */
  uint32_t reserved104[2];
  uint32_t sector_overhead;   /* +112 */
  uint32_t reserved116[3];
  uint32_t default_sector_size; /* +128 */
  uint32_t reserved132[4];
  uint32_t ecc_correctable;   /* +148 */
  uint32_t ecc_hw_correction; /* +152 */
  uint32_t reserved156;
  uint32_t ecc_chunk_size;    /* +160 */
  uint32_t ecc_chunk_raw;     /* +164 */
  uint32_t reserved168;
  uint32_t ecc_expected_bits; /* +172 */
  /* A basis point is one hundredth of a percent: 1,000 would mean 10 percent. */
  uint32_t reduced_write_threshold;   /* +176, basis points */
  uint32_t reserve_warning_threshold; /* +180 */
  uint32_t readonly_threshold;        /* +184 */
  uint32_t health_reserve;            /* +188 */
  uint32_t reserved192[6];
} norwyn_ioctl_geometry_block_t;

typedef struct norwyn_ioctl_channel_geometry {
  /* The one input of the record; the geometry follows from offset 8 and the class words close it
     at 240. */
  uint32_t channel;  /* in */
  uint32_t reserved4; /* as sent */
  norwyn_ioctl_geometry_block_t geom;
  uint32_t nand_class;
  uint32_t mid_class;
  uint32_t mid_fields[4];
} norwyn_ioctl_channel_geometry_t;

/* Written out although the code says write. */
typedef struct norwyn_ioctl_leb_info {
  uint32_t channel;
  /* A 32-bit field of which 16 bits count: 0x10005 would select the same block as 5. */
  uint32_t leb;          /* low 16 bits used */
  uint32_t map_state;    /* out: map record byte 164 */
  uint32_t reduced_tail; /* out: bit 0 of info row word 152 */
  /* 64 bytes from offset 16, so the second array begins at 80 and the record ends at 112. */
  uint8_t map_bytes4[64];
  uint8_t map_bytes68[32];
} norwyn_ioctl_leb_info_t;

typedef struct norwyn_ioctl_leb_state {
  uint32_t channel;
  uint32_t first;
  /* The range is given as a start and a length, not as two ends; usable is the single answer for
     it. */
  uint32_t count;
  uint32_t usable; /* out */
} norwyn_ioctl_leb_state_t;

typedef struct norwyn_ioctl_channel_query {
  /* A request that carries a question for one channel and brings back one word, which is why its
     code has both direction bits. */
  uint32_t channel;
  uint32_t answer; /* out */
} norwyn_ioctl_channel_query_t;

typedef struct norwyn_ioctl_lebmap_copy {
  /* An input beside three 16-bit neighbours; two of them are answers and the last fills the record
     to 8 bytes. */
  uint16_t index; /* 0 primary, 1 shadow */
  uint16_t eb;    /* out */
  uint16_t page;  /* out */
  uint16_t reserved6;
} norwyn_ioctl_lebmap_copy_t;

typedef struct norwyn_ioctl_eb_pages {
  uint16_t eb;
  /* The two 16-bit fields share the first word, so the counts start at 4. */
  uint16_t usable_pages; /* out */
  uint32_t packets;      /* out */
  uint32_t raw_packets;  /* out */
  uint32_t reserved12;
} norwyn_ioctl_eb_pages_t;

typedef struct norwyn_ioctl_eb_info {
  uint16_t eb;
  uint16_t page;
  uint32_t packets;
  uint32_t packet_offset;
  /* Two 16-bit fields and seven words give 4 + 28 = 32 bytes, with no padding and no reserved
     field. */
  uint32_t bank_value;
  uint32_t column_limit;
  uint32_t column_beyond;
  uint32_t column_count;
  uint32_t column_remainder;
} norwyn_ioctl_eb_info_t;

/* The code says 32 bytes; 24 are copied in and out. */
typedef struct norwyn_ioctl_page_info {
  uint32_t packet_offset;
  uint32_t reserved4;
  uint32_t packet_index;
  uint16_t eb;
  uint16_t reserved14;
  uint32_t die;        /* out */
  uint32_t page_group; /* out */
  /* Never filled by the driver: the copy stops at 24, just after page_group. The two words exist
     so that sizeof gives the 32 of the code. */
  uint32_t reserved24[2];
} norwyn_ioctl_page_info_t;

/* The source is a number in the low bits, not a bit mask: 3 means physical, not packet and logical
   together. */
#define NORWYN_XLATE_SRC_PACKET 1u
#define NORWYN_XLATE_SRC_LOGICAL 2u
#define NORWYN_XLATE_SRC_PHYSICAL 3u
/* Wanted results are single bits above the source number and may be combined. Translating a
   logical address into a physical one uses 2 | 1 << 18 = 0x00040002. */
#define NORWYN_XLATE_WANT_PACKET (1u << 16)
#define NORWYN_XLATE_WANT_LOGICAL (1u << 17)
#define NORWYN_XLATE_WANT_PHYSICAL (1u << 18)
typedef struct norwyn_ioctl_addr_xlate {
  /* Selects which of the three addresses below is the input and which are results, so their roles
     change from call to call. */
  uint32_t flags;
  uint32_t reserved4;
  uint64_t packet_position;
  uint64_t logical_address;
  uint64_t physical_address;
} norwyn_ioctl_addr_xlate_t;

/* Read and written although the code says read; `count` u32 erase counts
 * follow the record in the caller's memory. */
typedef struct norwyn_ioctl_leb_erase_count {
  uint32_t channel;
  /* For 100 counts the caller provides 16 + 400 = 416 bytes. The driver reports the number of
     blocks in eb_count, so the buffer can be sized for all of them. */
  uint32_t count;
  uint32_t eb_count; /* out */
  uint32_t reserved12;
} norwyn_ioctl_leb_erase_count_t;

/* As the erase-count record; `count` 32-byte entries follow it. */
typedef struct norwyn_ioctl_eb_details {
  uint32_t channel;
  /* Same header as the erase counts but eight times the data for each block: 100 entries take
     3,200 bytes after the 16 of the record. */
  uint32_t count;
  uint32_t eb_count; /* out */
  uint32_t reserved12;
} norwyn_ioctl_eb_details_t;

typedef struct norwyn_ioctl_erase_count_range {
  uint32_t channel;
  /* Both ends accept 0xFFFF with different meanings, so a range with 0xFFFF in both fields spans
     the whole channel. */
  uint16_t first; /* 0xFFFF: 0 */
  uint16_t last;  /* 0xFFFF: the last block */
  uint32_t erase_count;
  uint32_t reserved12;
} norwyn_ioctl_erase_count_range_t;

typedef struct norwyn_ioctl_eb_randomizer {
  uint16_t eb;
  /* The meaning depends on the request: what a get returns is a seed and is not a mode to be set
     again. */
  uint16_t value; /* set: mode; get: seed (out) */
} norwyn_ioctl_eb_randomizer_t;

/* The export is written in place from the argument; the u32 at offset 0 is
 * the caller's buffer size (on -ENOSPC, the size needed). */
typedef struct norwyn_ioctl_mel_query {
  /* An input that is overwritten: the export starts at this same address, so keep the size
     elsewhere if it is needed after the call. */
  uint32_t buffer_size;
  uint32_t reserved4;
} norwyn_ioctl_mel_query_t;

typedef struct norwyn_ioctl_mel_event {
  uint32_t eb;
  uint32_t type;
  /* 960 bytes after two words end at 968, a multiple of 8, so the 64-bit context values need no
     padding. */
  uint8_t data[960];
  uint64_t context[3]; /* erase count, GiB written, wall-clock seconds */
  uint64_t replacement[2];
  /* Spare bytes from 1,008 that complete the 1,016 which the code carries as 0x3F8. */
  uint8_t reserved1008[8];
} norwyn_ioctl_mel_event_t;

/* The code says 8 bytes; the argument points to a whole image. */
#define NORWYN_MEL_IMAGE_SIZE 32768u
typedef struct norwyn_ioctl_mel_image {
  uint8_t head[8];
} norwyn_ioctl_mel_image_t;

/* =====================================================================
 * Storage device records
 * ===================================================================== */

typedef struct norwyn_ioctl_state {
  uint32_t channel;       /* in */
  uint32_t client_state;  /* out: QOR_CLIENT_* */
  /* All ones lies far outside 0 to 100, so test for it before treating the value as a percentage. */
  uint32_t progress;      /* out: percent, all ones when unknown */
  uint32_t client_magic[2];
  uint32_t client_number;
  uint32_t client_kind;   /* 0 none, 1 storage device, 2 format */
  /* A set of reasons kept apart from the minimal byte below, which is the plain yes or no. */
  uint32_t minimal_reasons;
  uint8_t minimal;
  /* Brings the single byte at 32 up to the 40 bytes of the record. */
  uint8_t reserved33[7];  /* as sent */
} norwyn_ioctl_state_t;

typedef struct norwyn_ioctl_leb_counts {
  uint64_t capacity_bytes;
  /* 32 bytes here but 33 in the device type record, so the two client names do not have the same
     capacity. */
  char client_name[32];
  uint32_t eb_count;
  uint32_t first_leb;
  uint32_t leb_count;
  /* Named by its offset, as is word56; the offsets pin both between the block counts. */
  uint32_t word52;
  uint32_t word56;
  uint32_t usable_lebs;
  uint32_t ordered_plus_free;
  uint32_t ordered;
  uint32_t reserved72;
  uint32_t free_lebs;
} norwyn_ioctl_leb_counts_t;

typedef struct norwyn_ioctl_format_info {
  uint16_t version;
  uint8_t fast_rescan;
  uint8_t persistent_trim;
  /* A number from 1 to 2, not a flag: testing it for nonzero would be true for both kinds. */
  uint32_t format_kind; /* 2 cache, else 1 */
  uint8_t volume_id[16];
  uint32_t sector_size;
  /* Fills the word after sector_size so that the 64-bit capacity stands at 32 in 32-bit and 64-bit
     callers alike. */
  uint32_t reserved28;
  uint64_t capacity_sectors;
  uint8_t atomic_writes;
  uint8_t reserved41[7];
} norwyn_ioctl_format_info_t;

/* Written out although the code says write. */
typedef struct norwyn_ioctl_format_capacity {
  uint64_t capacity;
  /* Test bit 0 before using health: without it the percentage has no meaning, and 0 would look
     like a device without good chips. */
  uint16_t flags;  /* bit 0: health valid */
  uint8_t health;  /* percent of good chips */
  uint8_t reserved11;
  uint32_t reserved12;
} norwyn_ioctl_format_capacity_t;

typedef struct norwyn_ioctl_groomer_stats {
  uint32_t enabled;
  uint32_t state;
  /* The pair of 64-bit levels starts at 8; two groups of three words after it take 12 bytes each,
     at 24 and 36, and end the record at 48. */
  uint64_t low_water;
  uint64_t high_water;
  uint32_t windows[3];
  uint32_t averages[3];
} norwyn_ioctl_groomer_stats_t;

typedef struct norwyn_ioctl_format {
  uint32_t sector_size;    /* 0 the pipeline's default */
  /* Coded as 1 or 2 like sparse_format and unlike the plain 0 or 1 flags around them. */
  uint8_t cache_format;    /* 2 cache format, else 1 */
  uint8_t reserved5[3];
  uint32_t pps_sectors;
  uint32_t reserved12;
  uint64_t capacity_sectors;
  uint8_t volume_id[16];
  uint8_t quick;
  /* Lies between quick and force, so the single-byte options are not one uniform run of flags. */
  uint8_t eb_index_type;
  uint8_t force;
  uint8_t reserved43[2];
  uint8_t sparse_format;   /* 2 sparse, else 1 */
  uint8_t persistent_trim;
  uint8_t atomic_writes;
  uint32_t reserved48;
  /* The single answer in a record that is otherwise input, which is why the code needs the read
     direction too. */
  uint32_t format_number;  /* out */
} norwyn_ioctl_format_t;

typedef struct norwyn_ioctl_capacity {
  /* With 0 the caller learns which default was used, because the field is overwritten; the byte
     figures below depend on that size. */
  uint32_t sector_size;   /* 0 default; the default is written back */
  /* Five and six reserved bytes surround want_limit at the unaligned offset 9, and limit follows
     at 16. */
  uint8_t reserved4[5];
  uint8_t want_limit;     /* +9 */
  uint8_t reserved10[6];
  uint64_t limit;
  uint64_t max_format_bytes;  /* out */
  /* A 512-byte sector gives 2^9 * 2^48 = 2^57 and a 4,096-byte one 2^60, both well within 64 bits. */
  uint64_t sector_space_bytes; /* out: sector size x 2^48 */
  uint64_t default_format_bytes; /* out */
  uint8_t reserved48;     /* out: 0 */
  uint8_t reserved49[7];
} norwyn_ioctl_capacity_t;

typedef struct norwyn_ioctl_trim {
  uint64_t lba;
  uint64_t count;
  /* One byte behind two 64-bit values; the seven after it make the padding visible and keep the
     size at 24. */
  uint8_t synchronous;
  uint8_t reserved17[7];
} norwyn_ioctl_trim_t;

/* Bits of a vector's flags. Because each vector has its own, one request can mix writes and trims. */
#define NORWYN_ATOMIC_VEC_WRITE 1u
#define NORWYN_ATOMIC_VEC_TRIM 2u
typedef struct norwyn_ioctl_atomic_vector {
  /* An address in the caller's memory held as 64 bits, so that 32-bit callers use the same layout. */
  uint64_t buffer; /* caller's address */
  uint32_t length;
  uint32_t flags;  /* bit 0 write data, bit 1 trim */
  uint64_t lba;
} norwyn_ioctl_atomic_vector_t;

/* `count` vectors are read from offset 8 of the caller's memory. */
typedef struct norwyn_ioctl_atomic_write {
  uint32_t count;
  uint32_t result; /* out */
  /* Only the first vector lies inside the 32 bytes of the code. Vector i is at 8 + 24 * i, so the
     third is at 56. */
  norwyn_ioctl_atomic_vector_t first;
} norwyn_ioctl_atomic_write_t;

typedef struct norwyn_ioctl_sector_range {
  uint64_t lba;
  uint64_t count;
} norwyn_ioctl_sector_range_t;

/* A 32-byte header followed by up to max_entries entries in the caller's
 * memory (at most 16,384 bytes in all). */
#define NORWYN_SECTOR_RANGES_MAX 1022u
#define NORWYN_VSU_NONE 0xFFFFFFFFu
typedef struct norwyn_ioctl_sector_ranges {
  uint64_t lba;
  uint64_t count;
  /* The caller's capacity in entries; found says how many of them were filled. */
  uint32_t max_entries;
  uint32_t found;    /* out */
  uint32_t reserved24; /* out: cleared */
  uint32_t vsu_id;   /* all ones: device-absolute LBAs */
  /* Declared with one element so that the record has a defined size of 48; the real array runs on
     in the caller's buffer, from offset 32. */
  norwyn_ioctl_sector_range_t entries[1];
} norwyn_ioctl_sector_ranges_t;

/* =====================================================================
 * Virtual storage unit records
 * ===================================================================== */

typedef struct norwyn_ioctl_vsu_create {
  uint8_t uuid[16];
  uint64_t logical_length;   /* 0 = the maximum */
  /* Sizes of a unit are 64-bit sector counts in three separate fields; only logical_length has 0
     defined as a request for the maximum. */
  uint64_t reserved_sectors;
  uint64_t max_sectors;
  uint32_t sector_size;      /* 0 = the device's */
  uint32_t type;             /* 1 A, 2 B */
  uint8_t flag;              /* not used */
  uint8_t reserved49[3];
  /* Follows the unused flag byte and its three fillers, at 52. Later requests name the unit by
     this id. */
  uint32_t id;               /* out */
} norwyn_ioctl_vsu_create_t;

typedef struct norwyn_ioctl_vsu_id {
  uint32_t id;
  /* Fills the record to 8 bytes, the size that both the remove and the clean code contain. */
  uint32_t reserved4;
} norwyn_ioctl_vsu_id_t;

typedef struct norwyn_ioctl_vsu_info {
  uint32_t id;               /* in */
  uint32_t type;
  uint8_t uuid[16];
  uint64_t logical_length;
  uint32_t sector_size;
  uint32_t reserved36;       /* as sent */
  /* A large block at 40 that carries no name; it holds its place so that the sector counts stay at
     304. */
  uint8_t name[264];         /* zero */
  uint64_t reserved_sectors;
  uint64_t max_sectors;
  uint64_t logical_base;
} norwyn_ioctl_vsu_info_t;

typedef struct norwyn_ioctl_vsu_lookup {
  /* To visit all units, begin with 0 and then repeat with another value, passing back the cursor
     that the previous call returned. */
  uint32_t mode;    /* 0 first unit, other: next */
  uint32_t id;      /* out */
  uint64_t cursor;  /* in for next; out: end LBA of the unit */
} norwyn_ioctl_vsu_lookup_t;

/* Read and written although the code says read. */
typedef struct norwyn_ioctl_vsu_usage {
  uint32_t id;
  uint32_t reserved4;
  /* The answer stands between the id and a 64-bit field that comes back unchanged, at offset 8. */
  uint64_t phys_usage; /* out */
  uint64_t reserved16; /* as sent */
} norwyn_ioctl_vsu_usage_t;

/* =====================================================================
 * Persistent parameter store records
 * ===================================================================== */

typedef struct norwyn_ioctl_pps_key_fields {
  /* The four parts in the order of a store key from its top bits down. On a little-endian machine
     the 8 bytes read as one integer would have client_id lowest, so build the key by shifts:
     client 1, group 2, item 6 is 0x0001000200000006. */
  uint16_t client_id;
  uint16_t group;
  uint16_t reserved;
  uint16_t item;
} norwyn_ioctl_pps_key_fields_t;

typedef struct norwyn_ioctl_pps_info {
  /* Positions, not names, identify the six words: the entry count, for example, is words[2] at
     offset 8. */
  uint32_t words[6]; /* 0x00100000, sector size, entry count, 0, 18, 0 */
} norwyn_ioctl_pps_info_t;

typedef struct norwyn_ioctl_pps_format {
  uint32_t reserved0[2];
  /* In bytes, while the format record's pps_sectors is in sectors. */
  uint32_t capacity_hint; /* bytes */
  uint32_t reserved12;
} norwyn_ioctl_pps_format_t;

/* SET: the value follows the record; GET: the buffer follows it. */
typedef struct norwyn_ioctl_pps_key {
  norwyn_ioctl_pps_key_fields_t key;
  /* Kept apart from value_size so that a get can report the stored length without losing the size
     of the caller's buffer. The data begins at offset 16 in both directions. */
  uint32_t buffer_size; /* GET: in */
  uint32_t value_size;  /* SET: in; GET: out */
} norwyn_ioctl_pps_key_t;

typedef struct norwyn_ioctl_pps_iter {
  /* The fields match qor_pps_cursor one for one. Mode and start are inputs; found, position and
     range come from one step and are handed back unchanged for the next. */
  uint32_t mode;
  uint16_t start_client_id;
  uint16_t start_group;
  norwyn_ioctl_pps_key_fields_t found;
  uint32_t value_length;
  uint32_t position;
  uint64_t range_start;
  uint64_t range_end;
} norwyn_ioctl_pps_iter_t;

typedef struct norwyn_ioctl_pps_client {
  /* One code serves four operations, so whether client_id or identity is the input depends on this
     value. */
  uint16_t operation; /* 1-4 */
  uint16_t client_id;
  uint32_t reserved4;
  uint8_t identity[16];
} norwyn_ioctl_pps_client_t;

/* =====================================================================
 * Low-level user request (the data buffer follows it at offset 3,960)
 * ===================================================================== */

#define NORWYN_LL_MAX_CHIPS 480u
typedef struct norwyn_user_ll_request {
  /* 60 bytes are 480 bits, one for each chip that the two status arrays describe. */
  uint8_t failure_mask[60]; /* out */
  uint32_t channel;
  uint32_t type;            /* request type 0-9 */
  uint32_t order_class;     /* 3 none */
  uint32_t data_kind;       /* 1-6 */
  uint32_t parameter;       /* all ones: none */
  uint32_t reserved80;
  /* Words, half words and the 64-bit status are ordered so that nothing needs padding: the media
     fields take 84 to 91, and status_word falls on 112. */
  uint32_t media_offset;    /* media address, low word */
  uint16_t media_eb;        /* media address, erase block */
  uint16_t media_high;
  uint32_t options;
  uint32_t length;
  uint32_t lba;
  uint32_t packet_size;
  uint32_t packet_extra;
  uint64_t status_word;     /* out */
  /* Each array takes 480 * 4 = 1,920 bytes, so they start at 120 and 2,040 and end at 3,960, where
     the caller's data begins. */
  uint32_t chip_status_a[NORWYN_LL_MAX_CHIPS];
  uint32_t chip_status_b[NORWYN_LL_MAX_CHIPS];
} norwyn_user_ll_request;
/* A second name for the same type, so that the record can be written with or without the _t suffix
   of the others. */
typedef norwyn_user_ll_request norwyn_user_ll_request_t;

/* =====================================================================
 * Request codes
 * ===================================================================== */

#define NORWYN_IOCTL_GET_CHANNEL_COUNT NORWYN_IOR(0x00, sizeof(uint32_t))
/* Both directions, because the channel number goes in and the geometry comes back in the same
   record. */
#define NORWYN_IOCTL_GET_CHANNEL_GEOMETRY NORWYN_IOWR(0x01, sizeof(norwyn_ioctl_channel_geometry_t))
/* The code states the 3,960 bytes of the request and not the data behind them, whose length the
   request itself carries. */
#define NORWYN_IOCTL_LL_REQUEST NORWYN_IOWR(0x02, sizeof(norwyn_user_ll_request))
#define NORWYN_IOCTL_MEL_ADD_EVENT NORWYN_IOW(0x04, sizeof(norwyn_ioctl_mel_event_t))
/* Encoded as a write, though the answer is copied back into the same record; a tool that derives
   the direction from the code would miss it. */
#define NORWYN_IOCTL_GET_LEB_INFO NORWYN_IOW(0x05, sizeof(norwyn_ioctl_leb_info_t))
#define NORWYN_IOCTL_LEBMAP_HOLD NORWYN_IOW(0x06, sizeof(uint32_t))
#define NORWYN_IOCTL_MEL_CLEAR NORWYN_IO(0x07)
#define NORWYN_IOCTL_PCIE_COUNTERS_DUMP NORWYN_IO(0x08) /* reads a u32 selector */
/* A code without a descriptive name or a record; the same holds for the other NR names with a
   plain number as size. */
#define NORWYN_IOCTL_NR09 NORWYN_IO(0x09)
#define NORWYN_IOCTL_SET_ECC_LEVEL NORWYN_IOW(0x0a, sizeof(uint32_t))
#define NORWYN_IOCTL_CHANNEL_LOCK NORWYN_IOW(0x0b, sizeof(uint32_t))
#define NORWYN_IOCTL_CHANNEL_UNLOCK NORWYN_IOW(0x0c, sizeof(uint32_t))
#define NORWYN_IOCTL_CHANNEL_REINIT NORWYN_IOW(0x0d, sizeof(uint32_t))
#define NORWYN_IOCTL_QUERY_MEL NORWYN_IOWR(0x0e, sizeof(norwyn_ioctl_mel_query_t))
#define NORWYN_IOCTL_LEBMAP_PERSIST NORWYN_IO(0x0f)
#define NORWYN_IOCTL_GET_PCI_INFO NORWYN_IOR(0x10, sizeof(norwyn_ioctl_pci_info_t))
#define NORWYN_IOCTL_BEACON NORWYN_IOWR(0x11, sizeof(norwyn_ioctl_beacon_t))
#define NORWYN_IOCTL_GET_SENSOR_TABLE NORWYN_IOWR(0x12, sizeof(norwyn_ioctl_sensor_table_t))
/* 208 bytes are 0xD0 in the code. No record type is defined for it here, so no layout check covers
   its contents. */
#define NORWYN_IOCTL_NR13 NORWYN_IOWR(0x13, 208)
#define NORWYN_IOCTL_GET_STATE NORWYN_IOWR(0x15, sizeof(norwyn_ioctl_state_t))
#define NORWYN_IOCTL_GET_VERSION_STRING NORWYN_IOR(0x16, sizeof(norwyn_ioctl_version_string_t))
#define NORWYN_IOCTL_GET_API_VERSION NORWYN_IOR(0x17, sizeof(norwyn_ioctl_api_version_t))
#define NORWYN_IOCTL_GET_SENSORS NORWYN_IOR(0x19, sizeof(norwyn_ioctl_sensors_t))
#define NORWYN_IOCTL_GET_DEVICE_INFO NORWYN_IOWR(0x1b, sizeof(norwyn_ioctl_device_info_t))
#define NORWYN_IOCTL_GET_LEB_COUNTS NORWYN_IOWR(0x1c, sizeof(norwyn_ioctl_leb_counts_t))
#define NORWYN_IOCTL_GET_NAND_ID NORWYN_IOR(0x1d, sizeof(norwyn_ioctl_nand_id_t))
#define NORWYN_IOCTL_GET_PCI_RESOURCE NORWYN_IOR(0x1e, sizeof(norwyn_ioctl_pci_resource_t))
#define NORWYN_IOCTL_GET_DEVICE_TYPE NORWYN_IOWR(0x1f, sizeof(norwyn_ioctl_device_type_t))
#define NORWYN_IOCTL_GET_FW_VERSIONS NORWYN_IOR(0x20, sizeof(norwyn_ioctl_fw_versions_t))
/* Query and set share one record, and their codes differ in the number alone, 0x26 against 0x27. */
#define NORWYN_IOCTL_MID_QUERY NORWYN_IOW(0x26, sizeof(norwyn_ioctl_mid_request_t))
#define NORWYN_IOCTL_MID_SET NORWYN_IOW(0x27, sizeof(norwyn_ioctl_mid_request_t))
/* Carries no record, unlike the two identity requests just above. */
#define NORWYN_IOCTL_GET_THROTTLING NORWYN_IOR(0x28, sizeof(norwyn_ioctl_write_mode_t))
#define NORWYN_IOCTL_CHANNEL_HAS_EBMAP NORWYN_IOWR(0x29, sizeof(norwyn_ioctl_channel_query_t))
#define NORWYN_IOCTL_RELOAD_MID NORWYN_IO(0x2a)
#define NORWYN_IOCTL_GET_USAGE_STATS NORWYN_IOWR(0x2b, sizeof(norwyn_ioctl_usage_stats_t))
#define NORWYN_IOCTL_GET_LED_STATE NORWYN_IOWR(0x2c, sizeof(norwyn_ioctl_led_state_t))
#define NORWYN_IOCTL_PCI_CONFIG_READ NORWYN_IOWR(0x2d, sizeof(norwyn_ioctl_reg_t))
/* The four register accesses use the same 40-byte record, so the code decides both the space and
   the direction of the access. */
#define NORWYN_IOCTL_PCI_CONFIG_WRITE NORWYN_IOWR(0x2e, sizeof(norwyn_ioctl_reg_t))
#define NORWYN_IOCTL_CSR_READ NORWYN_IOWR(0x2f, sizeof(norwyn_ioctl_reg_t))
#define NORWYN_IOCTL_CSR_WRITE NORWYN_IOWR(0x30, sizeof(norwyn_ioctl_reg_t))
#define NORWYN_IOCTL_GET_DRIVER_INFO NORWYN_IOR(0x32, sizeof(norwyn_ioctl_driver_info_t))
#define NORWYN_IOCTL_LOCK NORWYN_IOWR(0x33, sizeof(norwyn_ioctl_lock_t))
#define NORWYN_IOCTL_SETPOINT NORWYN_IOWR(0x34, sizeof(norwyn_ioctl_setpoint_t))
#define NORWYN_IOCTL_CONFIG_ENUM_SIZE NORWYN_IOR(0x35, sizeof(norwyn_ioctl_config_size_t))
#define NORWYN_IOCTL_CONFIG_GET NORWYN_IOWR(0x36, sizeof(norwyn_ioctl_config_param_t))
#define NORWYN_IOCTL_CONFIG_SET NORWYN_IOW(0x37, sizeof(norwyn_ioctl_config_set_t))
#define NORWYN_IOCTL_GET_NV_HISTORY NORWYN_IOR(0x38, sizeof(norwyn_ioctl_nv_history_t))
#define NORWYN_IOCTL_SET_ALARM_ENABLES NORWYN_IOW(0x39, sizeof(uint32_t))
#define NORWYN_IOCTL_CONFIG_ENUMERATE NORWYN_IOW(0x3a, sizeof(norwyn_ioctl_config_names_t))
#define NORWYN_IOCTL_PMP_QUERY NORWYN_IOR(0x3b, sizeof(norwyn_ioctl_pmp_power_t))
#define NORWYN_IOCTL_SET_INTR_TIMERS NORWYN_IOW(0x3c, sizeof(norwyn_ioctl_intr_timers_t))
#define NORWYN_IOCTL_GET_INTR_TIMERS NORWYN_IOR(0x3d, sizeof(norwyn_ioctl_intr_timers_t))
/* Uses the record of NORWYN_IOCTL_GET_THROTTLING in the other direction, with number 0x3e and not
   next to its partner 0x28. */
#define NORWYN_IOCTL_SET_WRITE_MODE NORWYN_IOW(0x3e, sizeof(norwyn_ioctl_write_mode_t))
#define NORWYN_IOCTL_GET_BOARD_INFO NORWYN_IOR(0x3f, sizeof(norwyn_ioctl_board_info_t))
#define NORWYN_IOCTL_GET_CAPACITY NORWYN_IOWR(0x4a, sizeof(norwyn_ioctl_capacity_t))
#define NORWYN_IOCTL_FORMAT NORWYN_IOWR(0x4b, sizeof(norwyn_ioctl_format_t))
#define NORWYN_IOCTL_GET_FORMAT_INFO NORWYN_IOWR(0x4d, sizeof(norwyn_ioctl_format_info_t))
#define NORWYN_IOCTL_NR60 NORWYN_IOW(0x60, 1)
#define NORWYN_IOCTL_GET_PCIE_LINK NORWYN_IOR(0x61, sizeof(norwyn_ioctl_pcie_link_t))
#define NORWYN_IOCTL_GET_PCIE_ERRORS NORWYN_IOR(0x62, sizeof(norwyn_ioctl_pcie_errors_t))
#define NORWYN_IOCTL_GET_GROOMER_STATS NORWYN_IOR(0x63, sizeof(norwyn_ioctl_groomer_stats_t))
#define NORWYN_IOCTL_TRIM NORWYN_IOW(0x65, sizeof(norwyn_ioctl_trim_t))
#define NORWYN_IOCTL_INFO_NODE NORWYN_IOWR(0x66, sizeof(norwyn_ioctl_info_request_t))
#define NORWYN_IOCTL_TIMING_CONTROL NORWYN_IOR(0x67, sizeof(norwyn_ioctl_timing_t))
#define NORWYN_IOCTL_GET_PAD_MASK NORWYN_IOR(0x68, sizeof(norwyn_ioctl_pad_mask_t))
#define NORWYN_IOCTL_SET_PAD_MASK NORWYN_IOWR(0x69, sizeof(norwyn_ioctl_pad_mask_t))
#define NORWYN_IOCTL_NR6A NORWYN_IOR(0x6a, 2)
/* A bare 16-bit block number, so the size part is 2 and there is no record type. */
#define NORWYN_IOCTL_MARK_EB NORWYN_IOW(0x6b, sizeof(uint16_t))
#define NORWYN_IOCTL_MARK_CURRENT_EB NORWYN_IOR(0x6c, sizeof(uint16_t))
#define NORWYN_IOCTL_GET_MARKED_EB NORWYN_IOR(0x6d, sizeof(uint16_t))
#define NORWYN_IOCTL_GET_FORMAT_CAPACITY NORWYN_IOW(0x6e, sizeof(norwyn_ioctl_format_capacity_t))
#define NORWYN_IOCTL_NR70 NORWYN_IOWR(0x70, 16)
#define NORWYN_IOCTL_GET_LEB_STATE NORWYN_IOWR(0x72, sizeof(norwyn_ioctl_leb_state_t))
#define NORWYN_IOCTL_GET_NV_FLAGS NORWYN_IOR(0x73, sizeof(norwyn_ioctl_nv_flags_t))
#define NORWYN_IOCTL_GET_TIMESTAMPS NORWYN_IOR(0x74, sizeof(norwyn_ioctl_timestamps_t))
#define NORWYN_IOCTL_GET_SECTORS_IN_USE NORWYN_IOWR(0x75, sizeof(norwyn_ioctl_sector_ranges_t))
#define NORWYN_IOCTL_ATOMIC_WRITE NORWYN_IOWR(0x76, sizeof(norwyn_ioctl_atomic_write_t))
#define NORWYN_IOCTL_GET_EB_PAGES NORWYN_IOR(0x80, sizeof(norwyn_ioctl_eb_pages_t))
#define NORWYN_IOCTL_GET_EB_INFO NORWYN_IOR(0x81, sizeof(norwyn_ioctl_eb_info_t))
#define NORWYN_IOCTL_GET_PAGE_INFO NORWYN_IOR(0x82, sizeof(norwyn_ioctl_page_info_t))
#define NORWYN_IOCTL_TRANSLATE_ADDRESS NORWYN_IOR(0x83, sizeof(norwyn_ioctl_addr_xlate_t))
#define NORWYN_IOCTL_GET_LIFETIME_EXT NORWYN_IOR(0x84, sizeof(norwyn_ioctl_lifetime_ext_t))
#define NORWYN_IOCTL_SET_LIFETIME_EXT NORWYN_IOW(0x85, sizeof(norwyn_ioctl_lifetime_ext_t))
#define NORWYN_IOCTL_GET_WRITE_GOVERNOR NORWYN_IOR(0x86, sizeof(norwyn_ioctl_write_governor_t))
#define NORWYN_IOCTL_NR87 NORWYN_IO(0x87)
#define NORWYN_IOCTL_GET_LEB_ERASE_COUNT NORWYN_IOR(0x88, sizeof(norwyn_ioctl_leb_erase_count_t))
#define NORWYN_IOCTL_SET_ERASE_COUNTS NORWYN_IOW(0x89, sizeof(norwyn_ioctl_erase_count_range_t))
#define NORWYN_IOCTL_NR8A NORWYN_IOR(0x8a, 8)
/* Uses the 8-byte head for its size; the handler has to know the real image length from
   NORWYN_MEL_IMAGE_SIZE. */
#define NORWYN_IOCTL_MEL_WRITE NORWYN_IOW(0x8b, sizeof(norwyn_ioctl_mel_image_t))
#define NORWYN_IOCTL_NR8C NORWYN_IOW(0x8c, 8)
#define NORWYN_IOCTL_GET_EB_DETAILS NORWYN_IOR(0x8d, sizeof(norwyn_ioctl_eb_details_t))
#define NORWYN_IOCTL_NR8E NORWYN_IOW(0x8e, 16)
#define NORWYN_IOCTL_NR8F NORWYN_IOW(0x8f, 8)
#define NORWYN_IOCTL_SET_EB_RANDOMIZER NORWYN_IOW(0x90, sizeof(norwyn_ioctl_eb_randomizer_t))
/* Has both directions, since the block number goes in with the same 4 bytes in which the seed
   comes back; the set code only writes. */
#define NORWYN_IOCTL_GET_EB_RANDOMIZER NORWYN_IOWR(0x91, sizeof(norwyn_ioctl_eb_randomizer_t))
#define NORWYN_IOCTL_GET_SMP_VERSIONS NORWYN_IOR(0x92, sizeof(norwyn_ioctl_smp_versions_t))
#define NORWYN_IOCTL_LEBMAP_CLEAR NORWYN_IO(0x93)
#define NORWYN_IOCTL_NR94 NORWYN_IOR(0x94, 32)
#define NORWYN_IOCTL_ATTACH NORWYN_IOW(0x95, sizeof(uint32_t))
#define NORWYN_IOCTL_DETACH NORWYN_IOW(0x96, sizeof(uint32_t))
#define NORWYN_IOCTL_DETACH_READY NORWYN_IOW(0x97, sizeof(uint32_t))
#define NORWYN_IOCTL_GET_ACTIVE_HISTORY NORWYN_IOR(0x98, sizeof(norwyn_ioctl_active_history_t))
#define NORWYN_IOCTL_SET_ACTIVE_HISTORY NORWYN_IOW(0x99, sizeof(norwyn_ioctl_active_history_t))
#define NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS NORWYN_IOR(0x9d, sizeof(norwyn_ioctl_unactivated_versions_t))
#define NORWYN_IOCTL_GET_LEBMAP_COPY NORWYN_IOR(0x9f, sizeof(norwyn_ioctl_lebmap_copy_t))
#define NORWYN_IOCTL_PPS_GET_INFO NORWYN_IOR(0xe0, sizeof(norwyn_ioctl_pps_info_t))
#define NORWYN_IOCTL_PPS_FORMAT NORWYN_IOW(0xe1, sizeof(norwyn_ioctl_pps_format_t))
#define NORWYN_IOCTL_PPS_SET NORWYN_IOW(0xe2, sizeof(norwyn_ioctl_pps_key_t))
#define NORWYN_IOCTL_PPS_GET NORWYN_IOR(0xe3, sizeof(norwyn_ioctl_pps_key_t))
/* Takes the full key record although a delete needs no value sizes, which keeps it the same 16
   bytes as set and get. */
#define NORWYN_IOCTL_PPS_DELETE NORWYN_IOW(0xe4, sizeof(norwyn_ioctl_pps_key_t))
#define NORWYN_IOCTL_PPS_ENUMERATE NORWYN_IOWR(0xe5, sizeof(norwyn_ioctl_pps_iter_t))
/* Shares the iterator record with the enumerate request; only the number tells the two apart. */
#define NORWYN_IOCTL_PPS_LOOKUP NORWYN_IOWR(0xe6, sizeof(norwyn_ioctl_pps_iter_t))
#define NORWYN_IOCTL_PPS_CLIENT_ID NORWYN_IOWR(0xe7, sizeof(norwyn_ioctl_pps_client_t))
#define NORWYN_IOCTL_VSU_CREATE NORWYN_IOWR(0xe8, sizeof(norwyn_ioctl_vsu_create_t))
#define NORWYN_IOCTL_VSU_REMOVE NORWYN_IOW(0xe9, sizeof(norwyn_ioctl_vsu_id_t))
#define NORWYN_IOCTL_VSU_GET_INFO NORWYN_IOWR(0xea, sizeof(norwyn_ioctl_vsu_info_t))
#define NORWYN_IOCTL_VSU_LOOKUP NORWYN_IOWR(0xeb, sizeof(norwyn_ioctl_vsu_lookup_t))
#define NORWYN_IOCTL_VSU_CLEAN NORWYN_IOWR(0xec, sizeof(norwyn_ioctl_vsu_id_t))
#define NORWYN_IOCTL_VSU_GET_USAGE NORWYN_IOR(0xed, sizeof(norwyn_ioctl_vsu_usage_t))
/* Built with NORWYN_IOC directly because the helpers fix the type to 'h'. The letter 'w' is 0x77,
   so these codes cannot collide with any 'h' code of the same number. */
#define NORWYN_IOCTL_W_FB NORWYN_IOC(NORWYN_IOC_READ | NORWYN_IOC_WRITE, 'w', 0xfb, 40)
#define NORWYN_IOCTL_W_FC NORWYN_IOC(NORWYN_IOC_READ | NORWYN_IOC_WRITE, 'w', 0xfc, 40)

/* Kept by hand: neither the defines above nor the checks below are counted against it, so it
   changes together with both. */
#define NORWYN_IOCTL_CODE_COUNT 121u

/* =====================================================================
 * Layout checks: record sizes and the offsets other programs rely on
 * ===================================================================== */

#define NORWYN_CHECK_SIZE(T, n) NORWYN_STATIC_ASSERT(sizeof(T) == (n), #T " size")
/* The text shown on failure is made from the type and field names, so the compiler names the
   offset that moved. */
#define NORWYN_CHECK_OFF(T, f, n) NORWYN_STATIC_ASSERT(offsetof(T, f) == (n), #T "." #f " offset")

/* Each check runs at compile time in the driver and in the user library, so a compiler that pads a
   record differently stops the build instead of exchanging shifted fields. */
NORWYN_CHECK_SIZE(norwyn_ioctl_api_version_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_version_string_t, 1024);
NORWYN_CHECK_SIZE(norwyn_ioctl_driver_info_t, 1064);
/* Offsets are checked in addition to the size because swapping two fields of equal length would
   leave the size unchanged. */
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, release_major, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, release_build, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, leb_map_present, 36);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, upgrade_in_progress, 37);
NORWYN_CHECK_OFF(norwyn_ioctl_driver_info_t, version_text, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_device_type_t, 88);
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, client_name, 8);
/* 41 is odd, which is possible only because the names are character arrays; anything wider here
   would be moved up. */
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, device_name, 41);
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, api_major, 80);
NORWYN_CHECK_OFF(norwyn_ioctl_device_type_t, api_minor, 84);
NORWYN_CHECK_SIZE(norwyn_ioctl_pci_info_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pci_info_t, vendor_id, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_pci_info_t, subsystem_vendor_id, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_pci_info_t, domain, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_pci_resource_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_nand_id_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_nand_id_t, device_id, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_nand_id_t, id_bytes, 5);
NORWYN_CHECK_SIZE(norwyn_ioctl_fw_versions_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_unactivated_versions_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_smp_versions_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_smp_versions_t, field14, 14);
NORWYN_CHECK_SIZE(norwyn_ioctl_board_info_t, 128);
NORWYN_CHECK_OFF(norwyn_ioctl_board_info_t, key_a, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_board_info_t, key_b, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_board_info_t, field112, 112);
NORWYN_CHECK_SIZE(norwyn_ioctl_device_info_t, 904);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, device_name, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, identity_text, 37);
/* 37 + 129 = 166, and another 129 gives the 295 checked next. */
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, serial_number, 166);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, hardware_class, 295);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, bus_name, 296);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, uuid, 552);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, identity_block_a, 568);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, identity_block_b, 728);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, powercut_flush_supported, 888);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, is_master, 896);
NORWYN_CHECK_OFF(norwyn_ioctl_device_info_t, controller_count, 898);
NORWYN_CHECK_SIZE(norwyn_ioctl_mid_request_t, 1056);
NORWYN_CHECK_OFF(norwyn_ioctl_mid_request_t, operation, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_mid_request_t, argument, 22);
NORWYN_CHECK_OFF(norwyn_ioctl_mid_request_t, image, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_nv_flags_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_timestamps_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_list_t, 1032);
/* The text member sets the union's size; a longer list must stay within 4,224 or the offsets after
   each value would move. */
NORWYN_CHECK_SIZE(norwyn_ioctl_config_value_t, 4224);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_size_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_param_t, 8896);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, key, 81);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, internal, 164);
/* 164 + 4 = 168, and the 4,224-byte value ends at 4,392, where the flags begin. */
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, default_value, 168);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, flags, 4392);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, type, 4396);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, description, 4400);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, min, 4656);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, max, 4660);
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, value, 4664);
/* 4,664 + 4,224 = 8,888 = 8 * 1,111, so the 64-bit tag is aligned without a filler. */
NORWYN_CHECK_OFF(norwyn_ioctl_config_param_t, tag, 8888);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_set_t, 4320);
NORWYN_CHECK_OFF(norwyn_ioctl_config_set_t, form, 84);
NORWYN_CHECK_OFF(norwyn_ioctl_config_set_t, value, 88);
/* 88 + 4,224 = 4,312 = 8 * 539, again aligned without a filler. */
NORWYN_CHECK_OFF(norwyn_ioctl_config_set_t, tag, 4312);
NORWYN_CHECK_SIZE(norwyn_ioctl_config_names_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_info_request_t, 280);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, size, 256);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, type, 260);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, flags, 264);
NORWYN_CHECK_OFF(norwyn_ioctl_info_request_t, value, 272);

NORWYN_CHECK_SIZE(norwyn_ioctl_reg_t, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, offset, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, width, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, status, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, owner, 28);
NORWYN_CHECK_OFF(norwyn_ioctl_reg_t, value, 32);
NORWYN_CHECK_SIZE(norwyn_ioctl_lock_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_pcie_errors_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_errors_t, device_errors, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_errors_t, port_errors, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_errors_t, port_found, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_pcie_link_values_t, 24);
/* 24 address bytes, 24 for the card, 32 for the port's identity and 24 for the port give 104. */
NORWYN_CHECK_SIZE(norwyn_ioctl_pcie_link_t, 104);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, card, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_found, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_bus, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_vendor_id, 60);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port_subsystem_vendor_id, 68);
NORWYN_CHECK_OFF(norwyn_ioctl_pcie_link_t, port, 80);
NORWYN_CHECK_SIZE(norwyn_ioctl_intr_timers_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_timing_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, field_lo, 2);
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, bit15, 6);
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, operation, 8);
/* Two words follow the 8 bytes of register fields, so the eight bank values take 16 to 47. */
NORWYN_CHECK_OFF(norwyn_ioctl_timing_t, bank_ns, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_pad_mask_t, 60);
NORWYN_CHECK_SIZE(norwyn_ioctl_beacon_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_led_state_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_led_state_t, driver_values, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_pmp_power_t, 16);

NORWYN_CHECK_SIZE(norwyn_ioctl_sensors_t, 72);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg514, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg55c, 6);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg518, 10);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, reg560, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, has_power_chip, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, board_voltage, 18);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, shunt_uv, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, board_power_mw, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, bus_peaks_mv, 36);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, peak_power_mw, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, board_current, 42);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, thermal_throttle, 44);
NORWYN_CHECK_OFF(norwyn_ioctl_sensors_t, core_temp_release, 64);
NORWYN_CHECK_SIZE(norwyn_ioctl_sensor_table_t, 520);
/* Fails if the packed attribute is lost, since the natural size would be 32. */
NORWYN_CHECK_SIZE(norwyn_ioctl_setpoint_t, 25);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, inject_word, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, value, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, low, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, high, 22);
NORWYN_CHECK_OFF(norwyn_ioctl_setpoint_t, query_only, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_nv_history_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_nv_history_t, origin_time, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_nv_history_t, written, 48);
NORWYN_CHECK_SIZE(norwyn_ioctl_active_history_t, 16028);
NORWYN_CHECK_SIZE(norwyn_ioctl_usage_stats_t, 88);
NORWYN_CHECK_OFF(norwyn_ioctl_usage_stats_t, erase_total, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_usage_stats_t, rated_lifespan_days, 80);
NORWYN_CHECK_OFF(norwyn_ioctl_usage_stats_t, attach_seconds, 84);
NORWYN_CHECK_SIZE(norwyn_ioctl_write_mode_t, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_governor_filter_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_write_governor_t, 96);
NORWYN_CHECK_SIZE(norwyn_ioctl_lifetime_ext_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_lifetime_ext_t, target_time, 8);

NORWYN_CHECK_SIZE(norwyn_ioctl_geometry_block_t, 208);
NORWYN_CHECK_SIZE(norwyn_ioctl_channel_geometry_t, 240);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom, 8);
/* The checks for the block go through the channel record with a nested member name, so the numbers
   match the + offsets written beside the fields. */
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.planes, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.banks, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.total_pads, 36);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.block_pages, 60);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.block_max_raw, 72);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.phys_page_size, 88);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.page_max_raw, 100);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.sector_overhead, 112);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.default_sector_size, 128);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.ecc_correctable, 148);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.ecc_chunk_size, 160);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.ecc_expected_bits, 172);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, geom.health_reserve, 188);
/* 8 + 208 = 216: the class word directly follows the nested block. */
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, nand_class, 216);
NORWYN_CHECK_OFF(norwyn_ioctl_channel_geometry_t, mid_fields, 224);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_info_t, 112);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_info_t, map_bytes4, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_info_t, map_bytes68, 80);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_state_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_channel_query_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_lebmap_copy_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_pages_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_info_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_eb_info_t, column_remainder, 28);
NORWYN_CHECK_SIZE(norwyn_ioctl_page_info_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, packet_index, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, eb, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, die, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_page_info_t, page_group, 20);
NORWYN_CHECK_SIZE(norwyn_ioctl_addr_xlate_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_addr_xlate_t, packet_position, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_erase_count_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_details_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_erase_count_range_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_erase_count_range_t, first, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_erase_count_range_t, last, 6);
NORWYN_CHECK_OFF(norwyn_ioctl_erase_count_range_t, erase_count, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_eb_randomizer_t, 4);
NORWYN_CHECK_SIZE(norwyn_ioctl_mel_query_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_mel_event_t, 1016);
NORWYN_CHECK_OFF(norwyn_ioctl_mel_event_t, context, 968);
/* 968 + 3 * 8 = 992 for the two replacement values. */
NORWYN_CHECK_OFF(norwyn_ioctl_mel_event_t, replacement, 992);
NORWYN_CHECK_SIZE(norwyn_ioctl_mel_image_t, 8);

NORWYN_CHECK_SIZE(norwyn_ioctl_state_t, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, client_magic, 12);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, client_number, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, client_kind, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, minimal_reasons, 28);
NORWYN_CHECK_OFF(norwyn_ioctl_state_t, minimal, 32);
NORWYN_CHECK_SIZE(norwyn_ioctl_leb_counts_t, 80);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, client_name, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, eb_count, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, first_leb, 44);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, usable_lebs, 60);
NORWYN_CHECK_OFF(norwyn_ioctl_leb_counts_t, free_lebs, 76);
NORWYN_CHECK_SIZE(norwyn_ioctl_format_info_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, volume_id, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, sector_size, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, capacity_sectors, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_format_info_t, atomic_writes, 40);
NORWYN_CHECK_SIZE(norwyn_ioctl_format_capacity_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_format_capacity_t, flags, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_format_capacity_t, health, 10);
NORWYN_CHECK_SIZE(norwyn_ioctl_groomer_stats_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_groomer_stats_t, low_water, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_groomer_stats_t, windows, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_groomer_stats_t, averages, 36);
NORWYN_CHECK_SIZE(norwyn_ioctl_format_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, cache_format, 4);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, pps_sectors, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, capacity_sectors, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, volume_id, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, quick, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, force, 42);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, sparse_format, 45);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, atomic_writes, 47);
NORWYN_CHECK_OFF(norwyn_ioctl_format_t, format_number, 52);
NORWYN_CHECK_SIZE(norwyn_ioctl_capacity_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, want_limit, 9);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, limit, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, max_format_bytes, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, default_format_bytes, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_capacity_t, reserved48, 48);
NORWYN_CHECK_SIZE(norwyn_ioctl_trim_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_atomic_vector_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_atomic_write_t, 32);
NORWYN_CHECK_OFF(norwyn_ioctl_atomic_write_t, first, 8);
/* 32 header bytes plus the one declared entry of 16. */
NORWYN_CHECK_SIZE(norwyn_ioctl_sector_ranges_t, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_sector_ranges_t, max_entries, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_sector_ranges_t, vsu_id, 28);
NORWYN_CHECK_OFF(norwyn_ioctl_sector_ranges_t, entries, 32);

NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_create_t, 56);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_create_t, sector_size, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_create_t, flag, 48);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_create_t, id, 52);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_id_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_info_t, 328);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, logical_length, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, name, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, reserved_sectors, 304);
NORWYN_CHECK_OFF(norwyn_ioctl_vsu_info_t, logical_base, 320);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_lookup_t, 16);
NORWYN_CHECK_SIZE(norwyn_ioctl_vsu_usage_t, 24);

NORWYN_CHECK_SIZE(norwyn_ioctl_pps_key_fields_t, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_info_t, 24);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_format_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_format_t, capacity_hint, 8);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_key_t, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_key_t, buffer_size, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_key_t, value_size, 12);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_iter_t, 40);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, found, 8);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, value_length, 16);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, position, 20);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, range_start, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_iter_t, range_end, 32);
NORWYN_CHECK_SIZE(norwyn_ioctl_pps_client_t, 24);
NORWYN_CHECK_OFF(norwyn_ioctl_pps_client_t, identity, 8);

NORWYN_CHECK_SIZE(norwyn_user_ll_request, 3960);
NORWYN_CHECK_OFF(norwyn_user_ll_request, channel, 60);
NORWYN_CHECK_OFF(norwyn_user_ll_request, parameter, 76);
NORWYN_CHECK_OFF(norwyn_user_ll_request, media_offset, 84);
NORWYN_CHECK_OFF(norwyn_user_ll_request, media_eb, 88);
NORWYN_CHECK_OFF(norwyn_user_ll_request, options, 92);
NORWYN_CHECK_OFF(norwyn_user_ll_request, packet_extra, 108);
NORWYN_CHECK_OFF(norwyn_user_ll_request, status_word, 112);
NORWYN_CHECK_OFF(norwyn_user_ll_request, chip_status_a, 120);
/* 120 + 1,920 = 2,040 ties the second status array to the chip limit: raising the limit breaks
   this check and the size check. */
NORWYN_CHECK_OFF(norwyn_user_ll_request, chip_status_b, 2040);

/* Every code against the value the tools have always used. */
#define NORWYN_CHECK_CODE(c, v) NORWYN_STATIC_ASSERT((c) == (uint32_t)(v), #c " code")
/* These checks tie record size, direction and number together: changing any one of them alters the
   32-bit value and would turn the request into one the other side does not know. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_CHANNEL_COUNT, 0x80046800);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_CHANNEL_GEOMETRY, 0xc0f06801);
/* 3,960 is 0xF78, and direction 3 adds 0xC000 in the upper half: 0xC000 | 0x0F78 = 0xCF78. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_LL_REQUEST, 0xcf786802);
NORWYN_CHECK_CODE(NORWYN_IOCTL_MEL_ADD_EVENT, 0x43f86804);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_LEB_INFO, 0x40706805);
NORWYN_CHECK_CODE(NORWYN_IOCTL_LEBMAP_HOLD, 0x40046806);
/* Without direction and size, only the type 0x68 and the number remain. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_MEL_CLEAR, 0x00006807);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PCIE_COUNTERS_DUMP, 0x00006808);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR09, 0x00006809);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_ECC_LEVEL, 0x4004680a);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CHANNEL_LOCK, 0x4004680b);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CHANNEL_UNLOCK, 0x4004680c);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CHANNEL_REINIT, 0x4004680d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_QUERY_MEL, 0xc008680e);
NORWYN_CHECK_CODE(NORWYN_IOCTL_LEBMAP_PERSIST, 0x0000680f);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_PCI_INFO, 0x80186810);
NORWYN_CHECK_CODE(NORWYN_IOCTL_BEACON, 0xc0086811);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_SENSOR_TABLE, 0xc2086812);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR13, 0xc0d06813);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_STATE, 0xc0286815);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_VERSION_STRING, 0x84006816);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_API_VERSION, 0x80086817);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_SENSORS, 0x80486819);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_DEVICE_INFO, 0xc388681b);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_LEB_COUNTS, 0xc050681c);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_NAND_ID, 0x8010681d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_PCI_RESOURCE, 0x8010681e);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_DEVICE_TYPE, 0xc058681f);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_FW_VERSIONS, 0x80186820);
NORWYN_CHECK_CODE(NORWYN_IOCTL_MID_QUERY, 0x44206826);
NORWYN_CHECK_CODE(NORWYN_IOCTL_MID_SET, 0x44206827);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_THROTTLING, 0x80286828);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CHANNEL_HAS_EBMAP, 0xc0086829);
NORWYN_CHECK_CODE(NORWYN_IOCTL_RELOAD_MID, 0x0000682a);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_USAGE_STATS, 0xc058682b);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_LED_STATE, 0xc018682c);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PCI_CONFIG_READ, 0xc028682d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PCI_CONFIG_WRITE, 0xc028682e);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CSR_READ, 0xc028682f);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CSR_WRITE, 0xc0286830);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_DRIVER_INFO, 0x84286832);
NORWYN_CHECK_CODE(NORWYN_IOCTL_LOCK, 0xc0086833);
/* The odd size 25 is visible as 0x19. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_SETPOINT, 0xc0196834);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CONFIG_ENUM_SIZE, 0x80086835);
/* 8,896 is 0x22C0; with direction 3 the upper half is 0xC000 | 0x22C0 = 0xE2C0, so the size
   reaches into the leading digit. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_CONFIG_GET, 0xe2c06836);
/* 4,320 is 0x10E0, and direction 1 adds 0x4000, which gives 0x50E0. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_CONFIG_SET, 0x50e06837);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_NV_HISTORY, 0x80386838);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_ALARM_ENABLES, 0x40046839);
NORWYN_CHECK_CODE(NORWYN_IOCTL_CONFIG_ENUMERATE, 0x4008683a);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PMP_QUERY, 0x8010683b);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_INTR_TIMERS, 0x4010683c);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_INTR_TIMERS, 0x8010683d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_WRITE_MODE, 0x4028683e);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_BOARD_INFO, 0x8080683f);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_CAPACITY, 0xc038684a);
NORWYN_CHECK_CODE(NORWYN_IOCTL_FORMAT, 0xc038684b);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_FORMAT_INFO, 0xc030684d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR60, 0x40016860);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_PCIE_LINK, 0x80686861);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_PCIE_ERRORS, 0x80306862);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_GROOMER_STATS, 0x80306863);
NORWYN_CHECK_CODE(NORWYN_IOCTL_TRIM, 0x40186865);
NORWYN_CHECK_CODE(NORWYN_IOCTL_INFO_NODE, 0xc1186866);
NORWYN_CHECK_CODE(NORWYN_IOCTL_TIMING_CONTROL, 0x80306867);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_PAD_MASK, 0x803c6868);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_PAD_MASK, 0xc03c6869);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR6A, 0x8002686a);
NORWYN_CHECK_CODE(NORWYN_IOCTL_MARK_EB, 0x4002686b);
NORWYN_CHECK_CODE(NORWYN_IOCTL_MARK_CURRENT_EB, 0x8002686c);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_MARKED_EB, 0x8002686d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_FORMAT_CAPACITY, 0x4010686e);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR70, 0xc0106870);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_LEB_STATE, 0xc0106872);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_NV_FLAGS, 0x80086873);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_TIMESTAMPS, 0x80106874);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_SECTORS_IN_USE, 0xc0306875);
NORWYN_CHECK_CODE(NORWYN_IOCTL_ATOMIC_WRITE, 0xc0206876);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_EB_PAGES, 0x80106880);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_EB_INFO, 0x80206881);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_PAGE_INFO, 0x80206882);
NORWYN_CHECK_CODE(NORWYN_IOCTL_TRANSLATE_ADDRESS, 0x80206883);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_LIFETIME_EXT, 0x80106884);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_LIFETIME_EXT, 0x40106885);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_WRITE_GOVERNOR, 0x80606886);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR87, 0x00006887);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_LEB_ERASE_COUNT, 0x80106888);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_ERASE_COUNTS, 0x40106889);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR8A, 0x8008688a);
NORWYN_CHECK_CODE(NORWYN_IOCTL_MEL_WRITE, 0x4008688b);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR8C, 0x4008688c);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_EB_DETAILS, 0x8010688d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR8E, 0x4010688e);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR8F, 0x4008688f);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_EB_RANDOMIZER, 0x40046890);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_EB_RANDOMIZER, 0xc0046891);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_SMP_VERSIONS, 0x80186892);
NORWYN_CHECK_CODE(NORWYN_IOCTL_LEBMAP_CLEAR, 0x00006893);
NORWYN_CHECK_CODE(NORWYN_IOCTL_NR94, 0x80206894);
NORWYN_CHECK_CODE(NORWYN_IOCTL_ATTACH, 0x40046895);
NORWYN_CHECK_CODE(NORWYN_IOCTL_DETACH, 0x40046896);
NORWYN_CHECK_CODE(NORWYN_IOCTL_DETACH_READY, 0x40046897);
/* 16,028 is 0x3E9C, close to the 0x3FFF limit of the field. Direction 2 makes it 0xBE9C, and
   direction 1 makes the set code 0x7E9C. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_ACTIVE_HISTORY, 0xbe9c6898);
NORWYN_CHECK_CODE(NORWYN_IOCTL_SET_ACTIVE_HISTORY, 0x7e9c6899);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_UNACTIVATED_VERSIONS, 0x8010689d);
NORWYN_CHECK_CODE(NORWYN_IOCTL_GET_LEBMAP_COPY, 0x8008689f);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_GET_INFO, 0x801868e0);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_FORMAT, 0x401068e1);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_SET, 0x401068e2);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_GET, 0x801068e3);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_DELETE, 0x401068e4);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_ENUMERATE, 0xc02868e5);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_LOOKUP, 0xc02868e6);
NORWYN_CHECK_CODE(NORWYN_IOCTL_PPS_CLIENT_ID, 0xc01868e7);
NORWYN_CHECK_CODE(NORWYN_IOCTL_VSU_CREATE, 0xc03868e8);
NORWYN_CHECK_CODE(NORWYN_IOCTL_VSU_REMOVE, 0x400868e9);
/* 328 bytes are 0x148, so the reserved 264-byte name block is part of the fixed code value. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_VSU_GET_INFO, 0xc14868ea);
NORWYN_CHECK_CODE(NORWYN_IOCTL_VSU_LOOKUP, 0xc01068eb);
NORWYN_CHECK_CODE(NORWYN_IOCTL_VSU_CLEAN, 0xc00868ec);
NORWYN_CHECK_CODE(NORWYN_IOCTL_VSU_GET_USAGE, 0x801868ed);
/* The third byte is 77 here and not 68, from the type letter 'w'; the size 0x28 is 40. */
NORWYN_CHECK_CODE(NORWYN_IOCTL_W_FB, 0xc02877fb);
NORWYN_CHECK_CODE(NORWYN_IOCTL_W_FC, 0xc02877fc);

#endif /* KERNEL_CORE_QOR_IOCTL_H */
