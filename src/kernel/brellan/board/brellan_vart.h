// The link to the board's power management processor (PMP) and its routed
// frame protocol.
//
// The controller gives a byte-wide serial link (CSR 0x1018 data, CSR 0x1020
// status: bit 0 nothing to receive, bit 3 transmitter full). Frames carry a
// destination and a source address (length 1-8 and as many route bytes), a
// 3-byte command {flags (bit 1 refused), sender service, receiver service},
// a payload of 1-72 bytes and a 16-bit end-around-carry checksum; on the
// wire every 'C' after the first byte is doubled. On top of it the driver
// uses the memory service (service 3) to read and write numbered spaces of a
// PMP in transactions of at most 64 data bytes, and answers the address
// service (space 0) and the port list (space 3) itself.
//
// Guarantees: the receiver never stores more than 99 bytes, refuses address
// lengths outside 1-8 and payload lengths outside 1-72, and keeps feeding
// the bytes that follow a completed frame; an answer whose data length is
// above 64 or above its payload, or an address answer whose length is not
// 1-8, is dropped. Corrupt input only moves the receive counters.
//
// Locks: "vart_lock" (sleeping mutex) serialises transactions and address
// discovery per pipeline; the receiver runs only inside the pump of the
// thread that holds it. "vart_pmp_lk" guards the transmitter's busy state.
// No interrupt: the receiver is pumped while a transaction waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_sync.h"

struct norwyn_nand_device;

#define VART_DATA_REG 0x1018u
#define VART_STATUS_REG 0x1020u
#define VART_STATUS_RX_EMPTY 0x1u
#define VART_STATUS_TX_FULL 0x8u
#define VART_FEATURES_REG 0x1204u
#define VART_FEATURE_PMP (1u << 28)
#define VART_RESET_REG 0x84u
#define VART_RESET_PULSE 0x08000000u

#define VART_FRAME_MAX 99u
#define VART_PAYLOAD_MAX 72u
#define VART_DATA_MAX 64u
#define VART_ROUTE_MAX 8u
#define VART_MAGIC 'C'
#define VART_VERSION 1u
#define VART_CMD_REFUSED 0x2u

// Memory service payload header.
#define VART_KV_HEADER 8u
#define VART_KV_HAS_DATA 0x1u
#define VART_SERVICE_ECHO 1u
#define VART_SERVICE_KV 3u
#define VART_SERVICE_TRANSACTION 4u

// Spaces the driver uses.
#define VART_SPACE_ADDRESS 0u
#define VART_SPACE_INFO 1u
#define VART_SPACE_PORTS 3u
#define VART_SPACE_PROMS 7u
#define VART_SPACE_SENSORS 8u
#define VART_SPACE_TEMPS 9u
#define VART_SPACE_LEDS 10u
#define VART_SPACE_30 30u
#define VART_SPACE_POWER_LIMIT 32u
#define VART_SPACE_FANS 34u
#define VART_SPACE_LIFETIME 43u

#define VART_ATTEMPTS 12u
#define VART_IDLE_SLEEPS 13u
#define VART_SLEEP_MS 20u
#define VART_RESET_PULSES 10u

// Sensor record keys of space 8.
#define VART_KEY_VOLTS 29u
#define VART_KEY_AMPS 30u
#define VART_KEY_EXTERNAL 31u

struct vart_address {
  uint8_t len;  // 0 unknown
  uint8_t route[VART_ROUTE_MAX];
};
static_assert(sizeof(vart_address) == 9, "addresses are kept in 9 bytes");

bool vart_address_equal(const vart_address *a, const vart_address *b);
// The route bytes as decimal numbers separated by blanks.
int vart_format_address(const vart_address *a, char *text, size_t size);

// A frame as delivered: pointers into the receive buffer.
struct vart_frame {
  vart_address dst;
  vart_address src;
  uint8_t cmd[3];
  uint8_t length;
  const uint8_t *payload;
};

// The checksum field of `bytes`: the complement of the end-around-carry sum
// (even offsets unchanged, odd offsets shifted left by 8).
uint16_t vart_checksum(const uint8_t *bytes, size_t count);

struct vart_counters {
  uint32_t recv_bad_magic, recv_bad_version, recv_bad_cksum, recv_stalls, recv_bad_len, recv_overflows,
      recv_frame_errors, recv_parity_errors, recv_count;
  uint32_t send_count, send_errors;
};

struct vart_node;
struct vart_link;

// Writes up to `count` bytes to the transmitter; answers how many it took.
typedef int (*vart_tx_fn)(void *ctx, const uint8_t *bytes, int count);

struct vart_link {
  // Receiver.
  uint8_t rx_state;  // 0 start .. 9 checksum, 10 frame complete
  uint8_t rx_stored;
  uint8_t rx_left;
  uint8_t rx_escape;
  uint32_t rx_sum;
  uint8_t rx_buf[VART_FRAME_MAX];
  // Transmitter.
  uint8_t tx_busy;
  uint8_t tx_len;
  uint8_t tx_pos;
  uint8_t tx_escape;  // the second 'C' of a doubled byte is still due
  uint8_t tx_buf[VART_FRAME_MAX];
  vart_tx_fn tx;
  void *tx_ctx;
  norwyn_spinlock lock;  // "vart_pmp_lk"
  uint8_t port;          // this link's port number on its node
  vart_node *node;
  vart_counters counters;
};

typedef void (*vart_service_fn)(vart_node *node, vart_link *from, const vart_frame *frame, void *ctx);

struct vart_service_entry {
  uint8_t service;
  vart_service_fn handler;  // null: free
  void *ctx;
};
struct vart_space_entry {
  uint8_t space;  // 255 free
  vart_service_fn handler;
  void *ctx;
};

struct vart_node {
  vart_address own;
  vart_link *upstream;
  uint32_t downstream_count;
  vart_link *downstream[7];
  vart_service_entry services[8];
  vart_space_entry spaces[12];
  // Address service hooks.
  void *addr_ctx;
  void (*addr_learned)(void *ctx);
  void (*addr_refused)(void *ctx);
};

void vart_link_setup(vart_link *link, vart_node *node, vart_tx_fn tx, void *tx_ctx);
void vart_link_teardown(vart_link *link);
void vart_node_setup(vart_node *node, vart_link *upstream);
int vart_register_service(vart_node *node, uint8_t service, vart_service_fn fn, void *ctx);
int vart_register_space(vart_node *node, uint8_t space, vart_service_fn fn, void *ctx);

// Receiver: feeds `count` wire bytes, dispatching every frame that
// completes; answers the bytes consumed.
int vart_recv_byte(vart_link *link, const uint8_t *bytes, int count);
void vart_rx_resync(vart_link *link);

// Transmitter: 0 sent or queued, 1 busy, 2 bad address, 3 payload too long.
int vart_send_frame(vart_link *link, const vart_address *dst, const vart_address *src, const uint8_t cmd[3],
                    const uint8_t *payload, uint32_t length);
// 3 when the frame is out, 1 when the transmitter is full.
int vart_send_pending(vart_link *link);
// Builds a frame (unstuffed); answers its length, 0 for bad fields.
uint32_t vart_build_frame(uint8_t *out, const vart_address *dst, const vart_address *src, const uint8_t cmd[3],
                          const uint8_t *payload, uint32_t length);

void vart_dispatch(vart_link *link, const vart_frame *frame);
// Sends from the node along its routes: 0, 1 busy, 2 bad or own address.
int vart_route_send(vart_node *node, const vart_address *dst, const uint8_t cmd[3], const uint8_t *payload,
                    uint32_t length);

// ---- the pipeline's link to its PMP ----

struct vart_transaction {
  uint8_t state;  // 0 idle, 1 address discovery, 2 read, 3 write, 4 complete
  vart_address target;
  uint8_t space;
  uint8_t seq;
  uint8_t answer_len;
  uint8_t answer[VART_DATA_MAX];
  uint32_t addr_nak;
};

struct brellan_vart {
  norwyn_nand_device *dev;
  vart_link link;
  vart_node node;
  vart_transaction tr;
  norwyn_mutex tr_lock;  // "vart_lock"
  bool ready;
  // How the link waits while idle (20 ms sleeps without load accounting).
  void (*sleep_ms)(uint32_t ms);
};

// How a new link waits while idle: 20 ms sleeps without load accounting
// (kqor_msleep_noload); a test points it at its clock before the link starts.
extern void (*vart_link_sleep)(uint32_t ms);

// Sets up the link and learns the PMP address: 0, or 1 when the kv
// handlers cannot be installed or no address was learned.
int vart_link_init(norwyn_nand_device *dev);
void vart_link_close(norwyn_nand_device *dev);
// One pump: nonzero when something moved.
int vart_poll(norwyn_nand_device *dev);
int vart_discover_address(norwyn_nand_device *dev);

// Range transfers in transactions of at most 64 bytes; stop after the first
// short one. Answer the bytes moved.
uint32_t vart_mem_read_all(norwyn_nand_device *dev, const vart_address *route, uint8_t space, uint32_t address,
                           uint32_t length, uint8_t *buffer);
uint32_t vart_mem_write_all(norwyn_nand_device *dev, const vart_address *route, uint8_t space, uint32_t address,
                            uint32_t length, const uint8_t *data);

void vart_print_link_errors(norwyn_nand_device *dev);
void vart_print_link_state(norwyn_nand_device *dev);

bool brellan_pmp_get_address(norwyn_nand_device *dev, uint8_t out9[9]);
bool brellan_pmp_present(norwyn_nand_device *dev);
// 1 when every requested value is nonzero (1 with none requested), else 0.
int brellan_pmp_read_power(norwyn_nand_device *dev, const vart_address *route, uint32_t *volts_mv,
                           uint32_t *amps_ma, uint32_t *power_mw);
int brellan_pmp_set_power_limit(norwyn_nand_device *dev, const vart_address *route, uint32_t limit_mw);
int brellan_pmp_get_power_limit(norwyn_nand_device *dev, const vart_address *route, uint32_t *out);
int brellan_pmp_read_info(norwyn_nand_device *dev, const vart_address *route, uint8_t out31[31]);
int brellan_pmp_read_space30(norwyn_nand_device *dev, const vart_address *route, uint8_t out9[9]);
int brellan_pmp_external_power_ok(norwyn_nand_device *dev);
