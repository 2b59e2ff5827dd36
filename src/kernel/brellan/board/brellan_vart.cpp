// The power management processor link; see brellan_vart.h.
#include "kernel/brellan/board/brellan_vart.h"

#include <cerrno>

#include "kernel/brellan/board/brellan_i2s.h"
#include "kernel/brellan/board/brellan_mid.h"
#include "kernel/brellan/card/brellan_card.h"
#include "kernel/brellan/csr/brellan_csr.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/kqor_time.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Speaks a framed, routed byte protocol with the power management processors and offers
// memory-style reads and writes on top of it. vart_poll moves received bytes through
// vart_recv_byte into a frame, which vart_dispatch hands to a service or forwards to another link.
// mem_transfer sends a request and polls until transaction_reply marks the shared transaction
// record complete; tr_lock keeps one transaction at a time on that record. vart_link_init must run
// first, since routing depends on the address it learns. This constant addresses whoever is at the
// other end of the link, which works before any address is known.
const vart_address kNeighbour = {1, {0}};

uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Adds bytes as little-endian 16-bit words: even offsets to the low half, odd ones to the high
// half. The carry is folded back in, so 0xFF00 plus 0x0200 becomes 0x0101. One fold suffices
// because the sum stays within 16 bits between calls.
uint32_t sum_add(uint32_t sum, uint32_t offset, uint8_t byte) {
  sum += (offset & 1) ? uint32_t(byte) << 8 : byte;
  return (sum & 0xFFFF) + (sum >> 16);
}

// Zero is excluded; in a node's own address it stands for "not learned yet".
bool valid_len(uint8_t n) { return n >= 1 && n <= VART_ROUTE_MAX; }

}  // namespace

bool vart_address_equal(const vart_address *a, const vart_address *b) {
  // A length above the maximum equals nothing, which also keeps the comparison inside the arrays.
  // Route bytes past the length are ignored.
  if (a->len != b->len || a->len > VART_ROUTE_MAX) return false;
  return kqor_memcmp(a->route, b->route, a->len) == 0;
}

int vart_format_address(const vart_address *a, char *text, size_t size) {
  if (size == 0) return 0;
  text[0] = 0;
  int n = 0;
  uint32_t len = a->len > VART_ROUTE_MAX ? VART_ROUTE_MAX : a->len;
  for (uint32_t i = 0; i < len; i++) {
    int w = kqor_snprintf(text + n, size - size_t(n), i + 1 < len ? "%u " : "%u", a->route[i]);
    // An element that does not fit ends the text, and the returned length leaves it out. A route
    // of 0, 2, 5 formats as "0 2 5".
    if (w < 0 || size_t(n + w) >= size) break;
    n += w;
  }
  return n;
}

uint16_t vart_checksum(const uint8_t *bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; i++) sum = sum_add(sum, uint32_t(i), bytes[i]);
  // The complement is what goes on the wire; the receiver compares it with the complement of its
  // own running sum.
  return uint16_t(~sum);
}

// ---- link and node set-up ----

void vart_link_setup(vart_link *link, vart_node *node, vart_tx_fn tx, void *tx_ctx) {
  kqor_memset(link, 0, sizeof *link);
  link->node = node;
  link->tx = tx;
  link->tx_ctx = tx_ctx;
  norwyn_init_spin(&link->lock, "vart_pmp_lk");
}

void vart_link_teardown(vart_link *link) { norwyn_destroy_spin(&link->lock); }

void vart_node_setup(vart_node *node, vart_link *upstream) {
  kqor_memset(node, 0, sizeof *node);
  node->upstream = upstream;
  // 255 marks a free slot, so this must run before vart_register_space, which would find no room
  // in a merely zeroed table.
  for (auto &s : node->spaces) s.space = 255;
}

// Takes the first free slot, or answers -1 when the table is full. Registering a number twice is
// accepted, but deliver stops at the first match.
int vart_register_service(vart_node *node, uint8_t service, vart_service_fn fn, void *ctx) {
  for (auto &s : node->services)
    if (s.handler == nullptr) {
      s.service = service;
      s.handler = fn;
      s.ctx = ctx;
      return 0;
    }
  return -1;
}

int vart_register_space(vart_node *node, uint8_t space, vart_service_fn fn, void *ctx) {
  for (auto &s : node->spaces)
    if (s.space == 255) {
      s.space = space;
      s.handler = fn;
      s.ctx = ctx;
      return 0;
    }
  return -1;
}

// ---- receiver ----

void vart_rx_resync(vart_link *link) {
  // If the byte that broke the frame is itself the start marker, it may begin the next frame, so
  // it is kept as that frame's first byte. A marker that is the sole stored byte is not kept
  // again.
  bool restart = link->rx_stored > 0 && link->rx_buf[link->rx_stored - 1] == VART_MAGIC && link->rx_stored > 1;
  link->rx_state = 0;
  link->rx_stored = 0;
  link->rx_left = 0;
  link->rx_sum = 0;
  link->rx_escape = 0;
  if (restart) {
    link->rx_buf[0] = VART_MAGIC;
    link->rx_stored = 1;
    link->rx_sum = sum_add(0, 0, VART_MAGIC);
  }
}

namespace {

// Parses the complete frame in the receive buffer (its fields were checked
// while it arrived).
void parse_frame(const vart_link *link, vart_frame *f) {
  const uint8_t *b = link->rx_buf;
  // Skips the two marker bytes and the version. With a destination length of 2 and a source length
  // of 1, the command starts at offset 8, the payload length is at 11 and the payload at 12.
  uint32_t p = 3;
  f->dst.len = b[p++];
  kqor_memset(f->dst.route, 0, sizeof f->dst.route);
  kqor_memcpy(f->dst.route, b + p, f->dst.len);
  p += f->dst.len;
  f->src.len = b[p++];
  kqor_memset(f->src.route, 0, sizeof f->src.route);
  kqor_memcpy(f->src.route, b + p, f->src.len);
  p += f->src.len;
  kqor_memcpy(f->cmd, b + p, 3);
  p += 3;
  f->length = b[p++];
  // Points into the receive buffer instead of copying, so the frame is valid only while its
  // handler runs.
  f->payload = b + p;
}

// Stores one unstuffed byte and advances the state; true when a frame
// completed and was dispatched.
bool rx_store(vart_link *link, uint8_t byte) {
  vart_counters *c = &link->counters;
  uint32_t off = link->rx_stored;
  link->rx_buf[link->rx_stored++] = byte;
  // The two checksum bytes are left out of the sum they are compared with.
  if (link->rx_state != 9) link->rx_sum = sum_add(link->rx_sum, off, byte);
  // States follow the frame layout: 0 marker, 1 version, 2 and 3 destination length and route, 4
  // and 5 source length and route, 6 command, 7 payload length, 8 payload, 9 checksum, 10 frame
  // being delivered.
  switch (link->rx_state) {
    case 0:
      if (byte != uint8_t("C!"[off])) {
        c->recv_bad_magic++;
        vart_rx_resync(link);
        return false;
      }
      if (off == 1) link->rx_state = 1;
      break;
    case 1:
      if (byte != VART_VERSION) {
        c->recv_bad_version++;
        vart_rx_resync(link);
        return false;
      }
      link->rx_state = 2;
      break;
    case 2:
    case 4:
      // Rejecting zero here matters for the countdown as well: rx_left is decremented before it is
      // tested and would wrap.
      if (!valid_len(byte)) {
        c->recv_bad_len++;
        vart_rx_resync(link);
        return false;
      }
      link->rx_left = byte;
      link->rx_state = link->rx_state == 2 ? 3 : 5;
      break;
    case 7:
      if (byte < 1 || byte > VART_PAYLOAD_MAX) {
        c->recv_bad_len++;
        vart_rx_resync(link);
        return false;
      }
      link->rx_left = byte;
      link->rx_state = 8;
      break;
    default:  // 3, 5, 6, 8, 9: count down the field
      if (--link->rx_left == 0) {
        switch (link->rx_state) {
          case 3:
            link->rx_state = 4;
            break;
          case 5:
            link->rx_state = 6;
            link->rx_left = 3;
            break;
          case 6:
            link->rx_state = 7;
            break;
          case 8:
            link->rx_state = 9;
            link->rx_left = 2;
            break;
          case 9: {
            // The checksum arrives low byte first.
            uint16_t stored = uint16_t(link->rx_buf[link->rx_stored - 2] | link->rx_buf[link->rx_stored - 1] << 8);
            if (stored != uint16_t(~link->rx_sum)) {
              c->recv_bad_cksum++;
              vart_rx_resync(link);
              return false;
            }
            c->recv_count++;
            // State 10 holds during dispatch. A handler that led back into vart_recv_byte would be
            // turned away there, so the payload it is reading cannot be overwritten.
            link->rx_state = 10;
            vart_frame f;
            parse_frame(link, &f);
            vart_dispatch(link, &f);
            // The frame is delivered: the receiver starts afresh.
            link->rx_state = 0;
            link->rx_stored = 0;
            link->rx_sum = 0;
            link->rx_escape = 0;
            return true;
          }
        }
      }
      break;
  }
  // Keeps the next store inside the buffer when a frame fills it without completing.
  if (link->rx_stored >= VART_FRAME_MAX && link->rx_state != 10) {
    c->recv_bad_len++;
    vart_rx_resync(link);
  }
  return false;
}

}  // namespace

int vart_recv_byte(vart_link *link, const uint8_t *bytes, int count) {
  // A frame is still being delivered: nothing is consumed, and the 0 tells the caller so.
  if (link->rx_state == 10) {
    link->counters.recv_stalls++;
    return 0;
  }
  int i = 0;
  for (; i < count; i++) {
    uint8_t b = bytes[i];
    // Inside a frame the marker byte is sent twice, and the pair is stored as one byte. A payload
    // byte 0x43 therefore arrives as 0x43 0x43.
    if (link->rx_escape) {
      if (b == VART_MAGIC) {
        link->rx_escape = 0;
        rx_store(link, b);
      } else {
        // A lone 'C' inside a frame: the frame is abandoned, this byte too.
        link->rx_escape = 0;
        link->rx_state = 0;
        link->rx_stored = 0;
        link->rx_sum = 0;
      }
      continue;
    }
    if (b == VART_MAGIC) {
      // The marker that opens a frame is sent once, so it is stored at once instead of waiting for
      // a second copy.
      if (link->rx_stored == 0) {
        rx_store(link, b);
      } else {
        link->rx_escape = 1;
      }
      continue;
    }
    // Bytes after a completed frame are fed on (the frame was dispatched
    // inside rx_store), so a reply right behind another one is kept.
    rx_store(link, b);
  }
  return i;
}

// ---- transmitter ----

uint32_t vart_build_frame(uint8_t *out, const vart_address *dst, const vart_address *src, const uint8_t cmd[3],
                          const uint8_t *payload, uint32_t length) {
  // Answers 0 without writing when a length is out of range. Otherwise `out` must have room for 11
  // + dst->len + src->len + length bytes: with two one-element routes and 8 payload bytes, 21.
  if (!valid_len(dst->len) || !valid_len(src->len) || length < 1 || length > VART_PAYLOAD_MAX) return 0;
  uint32_t p = 0;
  out[p++] = VART_MAGIC;
  out[p++] = '!';
  out[p++] = VART_VERSION;
  out[p++] = dst->len;
  kqor_memcpy(out + p, dst->route, dst->len);
  p += dst->len;
  out[p++] = src->len;
  kqor_memcpy(out + p, src->route, src->len);
  p += src->len;
  kqor_memcpy(out + p, cmd, 3);
  p += 3;
  out[p++] = uint8_t(length);
  kqor_memcpy(out + p, payload, length);
  p += length;
  // Covers the bytes from the marker to the end of the payload as they are before doubling;
  // vart_send_pending does the doubling on the way out.
  uint16_t sum = vart_checksum(out, p);
  out[p++] = uint8_t(sum);
  out[p++] = uint8_t(sum >> 8);
  return p;
}

int vart_send_pending(vart_link *link) {
  while (link->tx_pos < link->tx_len) {
    uint8_t b = link->tx_buf[link->tx_pos];
    // The hardware took nothing, so the position is kept and a later vart_poll resumes at this
    // same byte.
    if (link->tx(link->tx_ctx, &b, 1) != 1) return 1;
    // Doubles a marker byte inside the frame but not the one at position 0. tx_escape survives an
    // early return, so a resumed send neither loses the second copy nor adds a third.
    if (link->tx_pos > 0 && b == VART_MAGIC && !link->tx_escape) {
      link->tx_escape = 1;  // the same byte once more
      continue;
    }
    link->tx_escape = 0;
    link->tx_pos++;
  }
  link->counters.send_count++;
  link->tx_busy = 0;
  return 3;
}

int vart_send_frame(vart_link *link, const vart_address *dst, const vart_address *src, const uint8_t cmd[3],
                    const uint8_t *payload, uint32_t length) {
  int rc = 0;
  norwyn_spin_lock_irqsave(&link->lock);
  // A link holds one outgoing frame at a time. A refusal answers 1 for busy, 2 for a bad route
  // length and 3 for a bad payload length, and counts as a send error.
  if (link->tx_busy) {
    rc = 1;
  } else if (!valid_len(dst->len) || !valid_len(src->len)) {
    rc = 2;
  } else if (length >= VART_PAYLOAD_MAX + 1 || length == 0) {
    rc = 3;
  } else {
    link->tx_len = uint8_t(vart_build_frame(link->tx_buf, dst, src, cmd, payload, length));
    link->tx_pos = 0;
    link->tx_escape = 0;
    link->tx_busy = 1;
  }
  if (rc != 0) link->counters.send_errors++;
  norwyn_spin_unlock_irqrestore(&link->lock);
  // Pushes out what the hardware accepts now; the remainder goes out from vart_poll while tx_busy
  // is set.
  if (rc == 0) vart_send_pending(link);
  return rc;
}

// ---- routing and delivery ----

namespace {

bool below_own(const vart_node *node, const vart_address *dst) {
  // A destination is below this node when the node's own route is a proper prefix of it: 0 2 5 is
  // below 0 2. With no own address the prefix is empty, so any nonempty route counts as below.
  return dst->len > node->own.len && kqor_memcmp(dst->route, node->own.route, node->own.len) == 0;
}

vart_link *downstream_for(vart_node *node, const vart_address *dst) {
  // The element just after the own route names the port to leave by: from 0 2 towards 0 2 5 that
  // is port 5. Callers check below_own first, which guarantees the element exists.
  uint8_t port = dst->route[node->own.len];
  for (uint32_t i = 0; i < node->downstream_count && i < 7; i++)
    if (node->downstream[i] != nullptr && node->downstream[i]->port == port) return node->downstream[i];
  return nullptr;
}

void deliver(vart_link *link, const vart_frame *f) {
  vart_node *node = link->node;
  // cmd[2] names the receiving service. A frame no service claims is dropped without an answer.
  for (auto &s : node->services)
    if (s.handler != nullptr && s.service == f->cmd[2]) {
      s.handler(node, link, f, s.ctx);
      return;
    }
}

}  // namespace

void vart_dispatch(vart_link *link, const vart_frame *frame) {
  vart_node *node = link->node;
  if (node == nullptr) return;
  if (vart_address_equal(&frame->dst, &kNeighbour) || vart_address_equal(&frame->dst, &node->own)) {
    deliver(link, frame);
    return;
  }
  vart_link *out = below_own(node, &frame->dst) ? downstream_for(node, &frame->dst) : node->upstream;
  // A frame is not sent back over the link it came from, so two nodes cannot bounce it between
  // them.
  if (out == nullptr || out == link) return;
  // The payload is copied into the outgoing link's buffer during this call, so the receive buffer
  // may be reused afterwards.
  vart_send_frame(out, &frame->dst, &frame->src, frame->cmd, frame->payload, frame->length);
}

int vart_route_send(vart_node *node, const vart_address *dst, const uint8_t cmd[3], const uint8_t *payload,
                    uint32_t length) {
  // Messages to the neighbour or to this node itself are not routed; they answer 2, the same as a
  // destination without a link.
  if (dst->len > VART_ROUTE_MAX || vart_address_equal(dst, &kNeighbour) || vart_address_equal(dst, &node->own))
    return 2;
  vart_link *out = below_own(node, dst) ? downstream_for(node, dst) : node->upstream;
  if (out == nullptr) return 2;
  const vart_address *src = node->own.len ? &node->own : &kNeighbour;
  return vart_send_frame(out, dst, src, cmd, payload, length);
}

// ---- services of the driver's node ----

namespace {

void echo_service(vart_node *, vart_link *from, const vart_frame *f, void *) {
  // An answer swaps the last two command bytes, because cmd[2] is the service addressed and cmd[1]
  // the one waiting for the answer.
  uint8_t cmd[3] = {f->cmd[0], f->cmd[2], f->cmd[1]};
  vart_send_frame(from, &f->src, &f->dst, cmd, f->payload, f->length);
}

void kv_service(vart_node *node, vart_link *from, const vart_frame *f, void *) {
  // The payload header holds the space in byte 0, flags in 1, data length in 2, sequence number in
  // 3 and a little-endian address in 4 to 7. Both checks run before the handler, so space handlers
  // can read the header without testing the length again.
  if (f->length < VART_KV_HEADER) return;
  if ((f->payload[1] & VART_KV_HAS_DATA) && f->length < VART_KV_HEADER + f->payload[2]) return;
  for (auto &s : node->spaces)
    if (s.space == f->payload[0] && s.handler != nullptr) {
      s.handler(node, from, f, s.ctx);
      return;
    }
}

void address_service(vart_node *node, vart_link *from, const vart_frame *f, void *) {
  const uint8_t *p = f->payload;
  // Without data the frame asks for an address; with data it answers such a request.
  if (!(p[1] & VART_KV_HAS_DATA)) {
    uint8_t cmd[3] = {f->cmd[0], f->cmd[2], f->cmd[1]};
    uint8_t out[VART_KV_HEADER + VART_ROUTE_MAX + 2] = {};
    out[0] = p[0];
    out[1] = uint8_t(p[1] | VART_KV_HAS_DATA);
    uint32_t len = VART_KV_HEADER;
    // The requester's address is this node's own plus the port it is connected to, so the own
    // route must be known and leave room for one more element.
    if (node->own.len != 0 && node->own.len < VART_ROUTE_MAX) {
      // The data is a length byte followed by the route. For own route 0 2 and port 5, out[2] is
      // 4, out[8] is 3 and the route bytes are 0, 2, 5.
      out[2] = uint8_t(node->own.len + 2);
      out[8] = uint8_t(node->own.len + 1);
      kqor_memcpy(out + 9, node->own.route, node->own.len);
      out[9 + node->own.len] = from->port;
      len += out[2];
    } else {
      // Without an address to extend, the answer carries the refused bit and a bare header.
      cmd[0] |= VART_CMD_REFUSED;
    }
    const vart_address *src = node->own.len ? &node->own : &kNeighbour;
    vart_send_frame(from, &f->src, src, cmd, out, len);
    return;
  }
  if (f->cmd[0] & VART_CMD_REFUSED) {
    if (node->addr_refused) node->addr_refused(node->addr_ctx);
    return;
  }
  // The own address, once learned, stays for the life of the link.
  if (node->own.len != 0) return;
  uint8_t n = p[2];
  // The answer's address must fit the 9-byte address: length 1 to 8.
  if (n == 0 || n != uint8_t(p[8] + 1) || !valid_len(p[8]) || f->length < VART_KV_HEADER + n) return;
  node->own.len = p[8];
  kqor_memset(node->own.route, 0, sizeof node->own.route);
  kqor_memcpy(node->own.route, p + 9, p[8]);
  if (node->addr_learned) node->addr_learned(node->addr_ctx);
}

void port_list(vart_node *node, vart_link *from, const vart_frame *f, void *) {
  const uint8_t *p = f->payload;
  // A frame that already carries data is an answer, and this node takes none for this space.
  if (p[1] & VART_KV_HAS_DATA) return;
  uint8_t cmd[3] = {f->cmd[0], f->cmd[2], f->cmd[1]};
  uint8_t out[VART_KV_HEADER + 14] = {};
  kqor_memcpy(out, p, VART_KV_HEADER);
  out[1] = uint8_t(p[1] | VART_KV_HAS_DATA);
  uint32_t n = node->downstream_count > 7 ? 7 : node->downstream_count;
  // Two bytes are reserved per port and the second stays 0. The cap of seven ports matches the 14
  // data bytes in `out`.
  for (uint32_t i = 0; i < n; i++) out[VART_KV_HEADER + 2 * i] = node->downstream[i]->port;
  out[2] = uint8_t(2 * n);
  const vart_address *src = node->own.len ? &node->own : &kNeighbour;
  vart_send_frame(from, &f->src, src, cmd, out, VART_KV_HEADER + 2 * n < 8 ? 8 : VART_KV_HEADER + 2 * n);
}

void transaction_reply(vart_node *, vart_link *, const vart_frame *f, void *ctx) {
  auto *tr = static_cast<vart_transaction *>(ctx);
  if (f->length < VART_KV_HEADER) return;
  const uint8_t *p = f->payload;
  // Target, sequence number and space must match, so a late answer to an earlier transaction is
  // ignored. Repeated attempts of one transaction share the number, and a late answer to the first
  // can complete the second.
  if (!vart_address_equal(&f->src, &tr->target) || p[3] != tr->seq || p[0] != tr->space) return;
  uint8_t n = p[2];
  // State 2 waits for read data, state 3 for the confirmation of a write, and 4 means done. In
  // other states an answer has no effect.
  if (tr->state == 2) {
    // The data must fit both the answer buffer and the frame's payload.
    if (n > VART_DATA_MAX || uint32_t(n) + VART_KV_HEADER > f->length) return;
    tr->answer_len = n;
    kqor_memcpy(tr->answer, p + VART_KV_HEADER, n);
    tr->state = 4;
  } else if (tr->state == 3 && (p[1] & VART_KV_HAS_DATA)) {
    tr->state = 4;
  }
}

brellan_vart *vart_of(norwyn_nand_device *dev) { return dev != nullptr ? dev->vart : nullptr; }

int vart_tx_bytes(void *ctx, const uint8_t *bytes, int count) {
  auto *v = static_cast<brellan_vart *>(ctx);
  brellan_pipeline *pl = &v->dev->pipeline;
  int n = 0;
  // The status is read again before each byte, and the count returned may be short when the
  // transmitter is full.
  while (n < count && !(brellan_ctrl_read(&pl->csr, VART_STATUS_REG) & VART_STATUS_TX_FULL))
    brellan_ctrl_write(&pl->csr, VART_DATA_REG, bytes[n++]);
  return n;
}

void default_sleep(uint32_t ms) { kqor_msleep_noload(ms); }

}  // namespace

// Copied into the link by vart_link_init, so a replacement has to be set before that call to take
// effect.
void (*vart_link_sleep)(uint32_t ms) = default_sleep;

namespace {

// Polls until the transaction completes: 1, or 0 at the 13th idle sleep.
// A link that keeps moving bytes without completing it is bounded too.
constexpr uint32_t kBusyPolls = 4096;

int wait_reply(brellan_vart *v) {
  uint32_t idle = 0;
  for (uint32_t busy = 0; busy < kBusyPolls;) {
    if (vart_poll(v->dev)) {
      // Progress may have been outgoing bytes or an unrelated frame, so the transaction state is
      // what decides.
      if (v->tr.state == 4) return 1;
      busy++;
      continue;
    }
    v->sleep_ms(VART_SLEEP_MS);
    // The idle count is not reset when bytes move; the limit covers the whole wait.
    if (++idle == VART_IDLE_SLEEPS) return 0;
  }
  return 0;
}

void refused(void *ctx) { static_cast<vart_transaction *>(ctx)->addr_nak++; }

uint32_t mem_transfer(brellan_vart *v, const vart_address *route, uint8_t space, uint32_t address, uint32_t length,
                      uint8_t *in, const uint8_t *out) {
  if ((in == nullptr && out == nullptr) || length == 0 || route == nullptr || !valid_len(route->len)) return 0;
  // One transaction moves at most VART_DATA_MAX bytes. The callers split longer transfers and go
  // by the count returned.
  if (length > VART_DATA_MAX) length = VART_DATA_MAX;
  norwyn_mutex_lock(&v->tr_lock);
  vart_transaction *tr = &v->tr;
  // Advanced once per transaction, not per attempt, so an answer to any attempt is accepted.
  tr->seq++;
  tr->target = *route;
  tr->space = space;
  uint32_t result = 0;
  for (uint32_t attempt = 0; attempt < VART_ATTEMPTS; attempt++) {
    // Set before the request goes out, since transaction_reply ignores answers in any other state.
    tr->state = out ? 3 : 2;
    tr->answer_len = 0;
    uint8_t payload[VART_KV_HEADER + VART_DATA_MAX] = {};
    payload[0] = space;
    payload[1] = out ? VART_KV_HAS_DATA : 0;
    // A read asks for the maximum whatever is wanted, and the copy below trims the answer to
    // `length`.
    payload[2] = out ? uint8_t(length) : VART_DATA_MAX;
    payload[3] = tr->seq;
    put32(payload + 4, address);
    uint32_t plen = VART_KV_HEADER;
    if (out) {
      kqor_memcpy(payload + VART_KV_HEADER, out, length);
      plen += length;
    }
    const uint8_t cmd[3] = {0, VART_SERVICE_TRANSACTION, VART_SERVICE_KV};
    // With no route to the target, trying again is pointless. A busy link answers 1 instead and
    // goes on to wait_reply, whose polls push the earlier frame out before the next attempt.
    if (vart_route_send(&v->node, route, cmd, payload, plen) == 2) break;
    if (!wait_reply(v)) continue;
    if (out) {
      result = length;
      break;
    }
    // An empty answer counts as a failed attempt, not as a read of zero bytes.
    if (tr->answer_len == 0) continue;
    result = tr->answer_len < length ? tr->answer_len : length;
    kqor_memcpy(in, tr->answer, result);
    break;
  }
  // From here on a late answer finds no waiting state and is dropped.
  tr->state = 0;
  norwyn_mutex_unlock(&v->tr_lock);
  return result;
}

}  // namespace

// ---- the pipeline's link ----

int vart_poll(norwyn_nand_device *dev) {
  brellan_vart *v = vart_of(dev);
  // A locked device's registers are not touched; the caller sees an idle link.
  if (v == nullptr || brellan_device_locked(dev)) return 0;
  brellan_pipeline *pl = &dev->pipeline;
  int moved = 0;
  uint32_t status = brellan_ctrl_read(&pl->csr, VART_STATUS_REG);
  if (!(status & VART_STATUS_RX_EMPTY)) {
    uint8_t bytes[VART_FRAME_MAX];
    int n = 0;
    // Collects up to one frame's worth before parsing. The status read after the last byte serves
    // for the transmitter test below as well.
    while (n < int(VART_FRAME_MAX)) {
      bytes[n++] = uint8_t(brellan_ctrl_read(&pl->csr, VART_DATA_REG));
      status = brellan_ctrl_read(&pl->csr, VART_STATUS_REG);
      if (status & VART_STATUS_RX_EMPTY) break;
    }
    vart_recv_byte(&v->link, bytes, n);
    moved = 1;
  }
  if (v->link.tx_busy && !(status & VART_STATUS_TX_FULL)) {
    vart_send_pending(&v->link);
    moved = 1;
  }
  return moved;
}

int vart_discover_address(norwyn_nand_device *dev) {
  brellan_vart *v = vart_of(dev);
  if (v == nullptr) return -1;
  norwyn_mutex_lock(&v->tr_lock);
  // State 1 is neither of the two that transaction_reply accepts, so a stray data answer cannot
  // disturb the search.
  v->tr.state = 1;
  v->node.addr_ctx = &v->tr;
  v->node.addr_refused = refused;
  v->node.addr_learned = nullptr;
  int rc = -1;
  for (uint32_t attempt = 0; attempt < VART_ATTEMPTS && v->node.own.len == 0; attempt++) {
    uint8_t payload[VART_KV_HEADER] = {VART_SPACE_ADDRESS, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t cmd[3] = {0, VART_SERVICE_KV, VART_SERVICE_KV};
    // Sent straight to the link, because vart_route_send refuses the neighbour address.
    vart_send_frame(&v->link, &kNeighbour, &kNeighbour, cmd, payload, sizeof payload);
    // Sampled after sending, which loses nothing: answers are handled only inside vart_poll,
    // called below.
    uint32_t nak = v->tr.addr_nak;
    // Ends when an address is learned, when a refusal raises the counter, or at the busy or idle
    // bound. A refusal thus leads straight to the next attempt instead of using up the wait.
    for (uint32_t idle = 0, busy = 0; v->node.own.len == 0 && v->tr.addr_nak == nak && busy < kBusyPolls;) {
      if (vart_poll(dev)) {
        busy++;
        continue;
      }
      v->sleep_ms(VART_SLEEP_MS);
      if (++idle == VART_IDLE_SLEEPS) break;
    }
  }
  if (v->node.own.len != 0) {
    v->sleep_ms(VART_SLEEP_MS);
    rc = 0;
  }
  v->node.addr_ctx = nullptr;
  v->node.addr_refused = nullptr;
  v->tr.state = 0;
  norwyn_mutex_unlock(&v->tr_lock);
  return rc;
}

namespace {

int pmp_prom_read(norwyn_nand_device *dev, const brellan_mid_key *key, uint32_t address, uint8_t *bytes,
                  uint32_t count) {
  vart_address route;
  // The first nine bytes of the key are the route to the processor that holds the PROM.
  kqor_memcpy(&route, key->bytes, sizeof route);
  return int(vart_mem_read_all(brellan_mid_cache_dev(dev), &route, VART_SPACE_PROMS, address, count, bytes));
}

int pmp_prom_write(norwyn_nand_device *dev, const brellan_mid_key *key, uint32_t address, const uint8_t *bytes,
                   uint32_t count) {
  vart_address route;
  kqor_memcpy(&route, key->bytes, sizeof route);
  return int(vart_mem_write_all(brellan_mid_cache_dev(dev), &route, VART_SPACE_PROMS, address, count, bytes));
}

int pmp_route_hook(brellan_pipeline *pl, uint8_t address[9]) {
  return brellan_pmp_get_address(pl->dev, address) ? 0 : -1;
}

}  // namespace

int vart_link_init(norwyn_nand_device *dev) {
  auto *v = static_cast<brellan_vart *>(kqor_malloc(sizeof(brellan_vart)));
  if (v == nullptr) {
    kqor_err("%s: PMP failed to init kv handlers\n", brellan_dev_name(dev));
    return 1;
  }
  kqor_memset(v, 0, sizeof *v);
  v->dev = dev;
  // Falls back to the default if the hook was set to null, so sleep_ms can be called without a
  // test.
  v->sleep_ms = vart_link_sleep != nullptr ? vart_link_sleep : default_sleep;
  norwyn_mutex_init(&v->tr_lock, "vart_lock");
  // Clears the node and marks its slots free, so it has to come before the registrations below.
  vart_node_setup(&v->node, &v->link);
  vart_link_setup(&v->link, &v->node, vart_tx_bytes, v);
  bool ok = vart_register_service(&v->node, VART_SERVICE_ECHO, echo_service, nullptr) == 0 &&
            vart_register_service(&v->node, VART_SERVICE_KV, kv_service, nullptr) == 0 &&
            vart_register_space(&v->node, VART_SPACE_ADDRESS, address_service, nullptr) == 0 &&
            vart_register_space(&v->node, VART_SPACE_PORTS, port_list, nullptr) == 0;
  // Service numbers 4 to 7 share one handler and one transaction record.
  for (uint8_t s = 4; ok && s <= 7; s++) ok = vart_register_service(&v->node, s, transaction_reply, &v->tr) == 0;
  // Set before discovery, as vart_poll and the queries find the link through this pointer. The
  // failure returns below leave it set, and vart_link_close frees it.
  dev->vart = v;
  v->ready = true;
  if (!ok) {
    kqor_err("%s: PMP failed to init kv handlers\n", brellan_dev_name(dev));
    return 1;
  }
  brellan_mid_pmp.read = pmp_prom_read;
  brellan_mid_pmp.write = pmp_prom_write;
  brellan_i2s_pmp_route_hook = pmp_route_hook;
  brellan_pipeline *pl = &dev->pipeline;
  // A card without the feature bit is not an error: the link stays set up without an address, and
  // the address queries answer false.
  if (!(brellan_ctrl_read(&pl->csr, VART_FEATURES_REG) & VART_FEATURE_PMP)) return 0;
  vart_discover_address(dev);
  // If nobody gave out an address, the reset is held for 10 ms and released for 10 ms, and the
  // search is repeated until an address is learned or the pulses run out.
  for (uint32_t pulse = 0; v->node.own.len == 0 && pulse < VART_RESET_PULSES; pulse++) {
    brellan_ctrl_write(&pl->csr, VART_RESET_REG, VART_RESET_PULSE);
    v->sleep_ms(10);
    brellan_ctrl_write(&pl->csr, VART_RESET_REG, 0);
    v->sleep_ms(10);
    vart_discover_address(dev);
  }
  if (v->node.own.len == 0) {
    kqor_err("%s: PMP Address: failed\n", brellan_dev_name(dev));
    vart_print_link_errors(dev);
    vart_print_link_state(dev);
    return 1;
  }
  kqor_memcpy(pl->pmp_address, &v->node.own, 9);
  char text[40];
  vart_format_address(&v->node.own, text, sizeof text);
  kqor_info("%s: PMP Address: %s\n", brellan_dev_name(dev), text);
  return 0;
}

void vart_link_close(norwyn_nand_device *dev) {
  brellan_vart *v = vart_of(dev);
  if (v == nullptr) return;
  // Cleared before the teardown, so vart_of gives later callers null instead of the freed link.
  dev->vart = nullptr;
  vart_link_teardown(&v->link);
  norwyn_mutex_destroy(&v->tr_lock);
  kqor_free(v, sizeof *v);
}

uint32_t vart_mem_read_all(norwyn_nand_device *dev, const vart_address *route, uint8_t space, uint32_t address,
                           uint32_t length, uint8_t *buffer) {
  brellan_vart *v = vart_of(dev);
  if (v == nullptr || buffer == nullptr) return 0;
  uint32_t done = 0;
  while (done < length) {
    uint32_t want = length - done < VART_DATA_MAX ? length - done : VART_DATA_MAX;
    uint32_t got = mem_transfer(v, route, space, address + done, want, buffer + done, nullptr);
    done += got;
    // A short chunk ends the transfer. The total returned is the contiguous part from the start,
    // so callers compare it with what they asked for.
    if (got < want) break;
  }
  return done;
}

uint32_t vart_mem_write_all(norwyn_nand_device *dev, const vart_address *route, uint8_t space, uint32_t address,
                            uint32_t length, const uint8_t *data) {
  brellan_vart *v = vart_of(dev);
  if (v == nullptr || data == nullptr) return 0;
  uint32_t done = 0;
  while (done < length) {
    uint32_t want = length - done < VART_DATA_MAX ? length - done : VART_DATA_MAX;
    uint32_t got = mem_transfer(v, route, space, address + done, want, nullptr, data + done);
    done += got;
    // As with reads, the first chunk not confirmed ends the loop and the bytes confirmed before it
    // are counted.
    if (got < want) break;
  }
  return done;
}

void vart_print_link_errors(norwyn_nand_device *dev) {
  brellan_vart *v = vart_of(dev);
  if (v == nullptr) return;
  const char *n = brellan_dev_name(dev);
  const vart_counters &c = v->link.counters;
  kqor_info("%s: recv_bad_magic    : %d\n", n, int(c.recv_bad_magic));
  kqor_info("%s: recv_bad_version  : %d\n", n, int(c.recv_bad_version));
  kqor_info("%s: recv_bad_cksum    : %d\n", n, int(c.recv_bad_cksum));
  kqor_info("%s: recv_bad_len      : %d\n", n, int(c.recv_bad_len));
  kqor_info("%s: recv_stalls       : %d\n", n, int(c.recv_stalls));
  kqor_info("%s: recv_overflows    : %d\n", n, int(c.recv_overflows));
  kqor_info("%s: recv_frame_errors : %d\n", n, int(c.recv_frame_errors));
  kqor_info("%s: recv_parity_errors: %d\n", n, int(c.recv_parity_errors));
}

void vart_print_link_state(norwyn_nand_device *dev) {
  brellan_vart *v = vart_of(dev);
  if (v == nullptr) return;
  const char *n = brellan_dev_name(dev);
  kqor_info("%s: recv_count        : %d\n", n, int(v->link.counters.recv_count));
  kqor_info("%s: recv_state        : %d\n", n, int(v->link.rx_state));
  kqor_info("%s: send_count        : %d\n", n, int(v->link.counters.send_count));
  kqor_info("%s: send_state        : %d\n", n, int(v->link.tx_busy));
  kqor_info("%s: addr_nak          : %d\n", n, int(v->tr.addr_nak));
  kqor_info("%s: vart_status       : 0x%x\n", n, brellan_ctrl_read(&dev->pipeline.csr, VART_STATUS_REG));
}

// ---- card-level queries ----

bool brellan_pmp_get_address(norwyn_nand_device *dev, uint8_t out9[9]) {
  // Cleared first, so on false the caller holds a zero-length address rather than leftovers.
  kqor_memset(out9, 0, 9);
  brellan_vart *v = vart_of(dev);
  if (v == nullptr || v->node.own.len == 0) return false;
  kqor_memcpy(out9, &v->node.own, 9);
  return true;
}

bool brellan_pmp_present(norwyn_nand_device *dev) {
  brellan_vart *v = vart_of(dev);
  if (v == nullptr || v->node.own.len == 0) return false;
  // A learned address is not enough; the feature bit is read from the hardware on every call that
  // gets this far.
  return (brellan_ctrl_read(&dev->pipeline.csr, VART_FEATURES_REG) & VART_FEATURE_PMP) != 0;
}

namespace {
// The last record of `key` among `count` records of 5 bytes; false without one.
bool last_record(const uint8_t *records, uint32_t count, uint8_t key, uint32_t *value) {
  bool found = false;
  // A record is a key byte and a little-endian 32-bit value. Scanning to the end lets a later
  // record replace an earlier one; without a match *value is untouched, so callers preset it.
  for (uint32_t i = 0; i < count; i++)
    if (records[5 * i] == key) {
      *value = get32(records + 5 * i + 1);
      found = true;
    }
  return found;
}
}  // namespace

int brellan_pmp_read_power(norwyn_nand_device *dev, const vart_address *route, uint32_t *volts_mv,
                           uint32_t *amps_ma, uint32_t *power_mw) {
  uint8_t buf[640];
  // Room for 128 records of 5 bytes. The division drops an incomplete record at the end: 52 bytes
  // received count as 10.
  uint32_t n = vart_mem_read_all(dev, route, VART_SPACE_SENSORS, 0, sizeof buf, buf) / 5;
  uint32_t volts = 0, amps = 0;
  last_record(buf, n, VART_KEY_VOLTS, &volts);
  last_record(buf, n, VART_KEY_AMPS, &amps);
  // Millivolts times milliamps is microwatts, so the product is taken in 64 bits: 12000 mV and
  // 2000 mA give 24000 mW.
  uint32_t power = uint32_t(uint64_t(volts) * amps / 1000);
  // The result covers just the figures asked for, and a zero counts as missing.
  int ok = 1;
  if (volts_mv) {
    *volts_mv = volts;
    ok &= volts != 0;
  }
  if (amps_ma) {
    *amps_ma = amps;
    ok &= amps != 0;
  }
  if (power_mw) {
    *power_mw = power;
    ok &= power != 0;
  }
  return ok;
}

int brellan_pmp_set_power_limit(norwyn_nand_device *dev, const vart_address *route, uint32_t limit_mw) {
  uint8_t data[8];
  put32(data, limit_mw);
  // The second word is 100 mW below the first, 24900 for a limit of 25000. limit_mw must be at
  // least 100 or the subtraction wraps.
  put32(data + 4, limit_mw - 100);
  return vart_mem_write_all(dev, route, VART_SPACE_POWER_LIMIT, 0, 8, data) == 8 ? 0 : -1;
}

int brellan_pmp_get_power_limit(norwyn_nand_device *dev, const vart_address *route, uint32_t *out) {
  uint8_t data[8];
  if (vart_mem_read_all(dev, route, VART_SPACE_POWER_LIMIT, 0, 8, data) != 8) return -1;
  // Of the two words stored by the setter, the first is the limit.
  if (out) *out = get32(data);
  return 0;
}

int brellan_pmp_read_info(norwyn_nand_device *dev, const vart_address *route, uint8_t out31[31]) {
  // A short read is a failure, though the start of the buffer may already have been filled.
  return vart_mem_read_all(dev, route, VART_SPACE_INFO, 0, 31, out31) == 31 ? 0 : -1;
}

int brellan_pmp_read_space30(norwyn_nand_device *dev, const vart_address *route, uint8_t out9[9]) {
  return vart_mem_read_all(dev, route, VART_SPACE_30, 0, 9, out9) == 9 ? 0 : -1;
}

int brellan_pmp_external_power_ok(norwyn_nand_device *dev) {
  uint8_t own[9];
  if (!brellan_pmp_get_address(dev, own)) return 0;
  // Asks the nearest processor above the card first, then moves towards the root; a card whose
  // route has one element has nobody to ask and gets 0.
  for (int len = int(own[0]) - 1; len >= 1; len--) {
    vart_address node;
    kqor_memset(&node, 0, sizeof node);
    node.len = uint8_t(len);
    kqor_memcpy(node.route, own + 1, size_t(len));
    uint8_t buf[640];
    uint32_t n = vart_mem_read_all(dev, &node, VART_SPACE_SENSORS, 0, sizeof buf, buf) / 5;
    uint32_t value = 0;
    // A processor without this record has no say, and the next one up is asked.
    if (!last_record(buf, n, VART_KEY_EXTERNAL, &value)) continue;
    if (value > 8999) return 1;
    // Values from 3600 to 8999 are reported as low and smaller ones pass silently. Either way the
    // walk goes on, as a processor further up may still report enough.
    if (value >= 3600) kqor_info("%s: Low External Power Voltage (%d)\n", brellan_dev_name(dev), int(value));
  }
  return 0;
}
