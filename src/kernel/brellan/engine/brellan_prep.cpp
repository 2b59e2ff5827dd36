// Request validation and preparation; see brellan_prep.h.
#include "kernel/brellan/engine/brellan_prep.h"

#include "kernel/brellan/engine/brellan_flush.h"

#include "kernel/port/shim/kqor_config.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Checks requests before issue and adds up what they need of each channel resource. Both validate
// functions clear a request's tallies and pass it to validate_one, which picks the prepare
// function by type from brellan_prepare_ops and then compares the sums with the channel's maxima.
// Prepare functions add to `need`, and those that move data also map it for DMA. A chain stands or
// falls together: one bad member turns all of them into failed no-ops.
#define PERR(fmt, ...) kqor_print(KQOR_ERR_PREFIX fmt "\n", ##__VA_ARGS__)

int prepare_nothing(brellan_req_engine *, brellan_request *) { return 0; }

// A request without a list counts as 0 bytes, so a non-zero length fails the buffer size checks.
uint32_t sgl_bytes(const brellan_request *r) { return r->sgl ? kqor_sgl_size(r->sgl) : 0; }

bool ecc_bypassed() { return bypass_ecc != 0; }

// The per-page read cost on bank b, and the bank's stored read-retry step.
void page_read_cost(brellan_req_engine *e, brellan_request *r, uint16_t eb, uint32_t b) {
  const brellan_req_geometry &g = e->geo;
  uint32_t m = g.multiplane;
  // `need` holds one slot per bank behind each BANK resource, hence base plus `b`. With multiplane
  // 1 a page costs 2 commands and 15 + 5 + 12 = 32 parameters; with 0 it costs 1 and 5 + 6 = 11.
  r->need[BRELLAN_RES_BANK_CMD + b] += m + 1;
  // Address cycles of the planes, and per plane read the parameters the
  // channel queues besides them (its triple, length and chip mask, and
  // the extra address cycles of the two-plane flavours): a charge below
  // what the encoder queues fails the channel on every read.
  const uint32_t planes = m ? 2u : 1u;
  r->need[BRELLAN_RES_BANK_PARAM + b] += 15 * m + 5 + 6 * planes;
  if (g.eq_enabled) {
    r->need[BRELLAN_RES_BANK_CMD + b] += 1;
    r->need[BRELLAN_RES_BANK_EQ + b] += g.eq_queue_entries;
    // Bit 30 counts only when bit 29 is set: 3 more parameters without it, 5 with it.
    if (g.eq_mode & (1u << 29)) r->need[BRELLAN_RES_BANK_PARAM + b] += (g.eq_mode & (1u << 30)) ? 5 : 3;
  }
  // These requests have been charged in full by now; they just go without the stored retry step.
  if (r->flags & (REQ_CHECK_HEADER | REQ_NO_RETRY_MSG | REQ_REISSUED)) return;
  uint32_t step = brellan_media_retry_step(e, eb, b);
  if (step != BRELLAN_NO_RETRY_STEP) {
    r->retry_step[b] = step;
    r->retry_eb[b] = eb;
    r->flags |= REQ_RETRY_PRESET;
  }
}

// Keeps a map the request already has and leaves `flag` unset then, so the flag marks mappings
// made here.
int map_for(brellan_request *r, uint32_t direction, uint64_t flag) {
  if (r->dma_map) return 0;
  int rc = brellan_request_dma_map(r, direction);
  if (rc) return rc;
  r->flags |= flag;
  return 0;
}

uint32_t map_vecs(const brellan_request *r) { return r->dma_map ? kqor_dma_map_nvecs(r->dma_map) : 0; }

// Relies on brellan_media_pos_to_page to split the offset, as pages can differ in length.
bool page_aligned(brellan_req_engine *e, uint16_t eb, uint32_t offset) {
  uint16_t page;
  uint32_t in_page;
  brellan_media_pos_to_page(e, eb, offset, &page, &in_page);
  return in_page == 0;
}

// Length a read is prepared with: the whole run on the first request of a
// merged run, nothing on the others.
uint32_t read_length(const brellan_request *r) {
  if (!r->contig_head) return r->length;
  if (r->contig_head != r) return 0;
  uint64_t sum = 0;
  for (const brellan_request *c = r; c; c = c->contig_next) sum += c->length;
  // A sum above 32 bits is held at the largest value; wrapping could turn a huge run into a small
  // length that passes the size checks.
  return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(sum);
}

// Needing exactly the maximum passes. The first resource over it is named in the error, then both
// full lists are printed.
int check_maxima(brellan_req_engine *e, brellan_request *r) {
  uint32_t i;
  for (i = 0; i < BRELLAN_RES_COUNT; i++)
    if (r->need[i] > e->res_max[i]) break;
  if (i == BRELLAN_RES_COUNT) return 0;
  const char *name = brellan_engine_name(e);
  PERR("brellan: too many (%d) %s resources requested (%d max)", int(r->need[i]), brellan_res_name(i),
       int(e->res_max[i]));
  for (uint32_t j = 0; j < BRELLAN_RES_COUNT; j++)
    kqor_print(KQOR_INFO_PREFIX "%s: %d %s\n", "req", int(r->need[j]), brellan_res_name(j));
  for (uint32_t j = 0; j < BRELLAN_RES_COUNT; j++)
    kqor_print(KQOR_INFO_PREFIX "%s: %d %s\n", "chan", int(e->res_max[j]), brellan_res_name(j));
  kqor_dump_stack();
  // Cleared after the listing, which still prints it, so the refused request carries no claims.
  kqor_memset(r->need, 0, sizeof(r->need));
  PERR("%s: request %s %p failed (takes too many resources)", name, brellan_request_type_name(r->type),
       static_cast<void *>(r));
  return -22;
}

// The prepare functions mostly add to `need`, so preparing a request again without this would
// charge it twice. ORDERED is the default class; the read functions replace it.
void clear_prep_state(brellan_request *r) {
  kqor_memset(r->need, 0, sizeof(r->need));
  kqor_memset(r->used, 0, sizeof(r->used));
  r->issue_class = BRELLAN_CLASS_ORDERED;
  r->res_state = BRELLAN_RES_NONE;
}

bool pipeline_unusable(brellan_req_engine *e) {
  return brellan_engine_channel_bad(e) || brellan_flag_test(e, BRELLAN_PF_STOP_WORKER);
}

// The rules every member passes: 0 or its error.
int validate_one(brellan_req_engine *e, brellan_request *r, bool is_head) {
  const char *name = brellan_engine_name(e);
  if (pipeline_unusable(e)) return -5;
  // Must come before the table lookup below, which uses the type as an index.
  if (r->type < 0 || r->type >= BRELLAN_REQ_TYPE_COUNT) {
    PERR("%s: request failed bad type %d", name, r->type);
    return -22;
  }
  // In a chain, only the head may carry a callback.
  if (!is_head && r->callback) {
    PERR("%s: subordinate request should not have callback function", name);
    return -22;
  }
  int rc = brellan_prepare_ops[r->type](e, r);
  if (rc) {
    PERR("%s: request %s %p failed %d", name, brellan_request_type_name(r->type), static_cast<void *>(r), rc);
    return rc;
  }
  return check_maxima(e, r);
}

}  // namespace

// Indexed by request type, so the order must follow the type constants and a new type needs an
// entry here. Several types share a function.
const brellan_prepare_fn brellan_prepare_ops[BRELLAN_REQ_TYPE_COUNT] = {
    brellan_prepare_erase,        brellan_prepare_append,      brellan_prepare_read,
    brellan_prepare_append_point, prepare_nothing,             prepare_nothing,
    brellan_prepare_page_program, brellan_prepare_append_point, brellan_prepare_append_point,
    brellan_prepare_masked_read};

// Counts where the bits flip, lowest bit of each byte first, starting from an assumed 0. A first
// byte of 0x06 with the rest zero gives 2: on at bit 1, off at bit 3. A run that reaches the last
// bit counts its start alone, so a mask of all ones gives 1.
uint32_t brellan_mask_changes(const uint8_t mask[128]) {
  uint32_t changes = 0, prev = 0;
  for (uint32_t i = 0; i < 1024; i++) {
    uint32_t bit = (mask[i / 8] >> (i % 8)) & 1u;
    if (bit != prev) changes++;
    prev = bit;
  }
  return changes;
}

// Charges an append of `bytes` for flushes, packet commands and DMA. It adds to `need`, so callers
// can put their own extras on top. Zero bytes still costs the flush part.
void brellan_append_cost(brellan_req_engine *e, brellan_request *r, uint32_t bytes) {
  const brellan_req_geometry &g = e->geo;
  // `W` and `M` fall back to 1 because both are divisors below.
  uint32_t B = g.banks, S = g.sector_bytes, W = g.write_buffer_bytes ? g.write_buffer_bytes : 1;
  uint32_t M = g.pkt_cmd_bytes ? g.pkt_cmd_bytes : 1;
  uint32_t H = brellan_ebi_buffer_bytes(S, g.max_transfer_bytes);
  uint64_t t = 2ull * H + g.packet_stride + bytes - S;
  // Rounds up to whole write buffers and adds one, unless `t` fits below one buffer. With `W`
  // 65536, a `t` of 40000 gives 1, 65536 gives 2 and 70000 gives 3.
  uint64_t P = (t + W - 1) / W + 1;
  if (t < W) P -= 1;
  uint32_t n = uint32_t(P) + g.extra_eq_cmds + g.extra_flush_pages;
  r->need[BRELLAN_RES_FLUSH_PAGES] += n + 1;
  r->need[BRELLAN_RES_PKT_CMD] += 2 * n + 3;
  for (uint32_t b = 0; b < B; b++) {
    // Each bank pays for its share of the pages, rounded up, plus one. With 4 banks, shift 2 and
    // `n` 5 that is (5 + 3) >> 2 = 2, plus 1 = 3, so 6 commands. The shift must match the bank
    // count.
    uint32_t p = ((n + B - 1) >> g.bank_shift) + 1;
    r->need[BRELLAN_RES_BANK_CMD + b] += 2 * p;
    r->need[BRELLAN_RES_BANK_PARAM + b] += brellan_flush_param_cost(&g) * p;
  }
  // Zeros have no host data to fetch, so they skip the transfer costs.
  if (r->data_kind != BRELLAN_DATA_ZEROS) {
    r->need[BRELLAN_RES_PKT_CMD] += 9;
    r->need[BRELLAN_RES_PKT_CMD] += 2 * (bytes / M) + 3;
    r->need[BRELLAN_RES_PKT_CMD] += 2 * (g.extra_eq_cmds + g.extra_flush_pages);
    r->need[BRELLAN_RES_DMA_WRITE] += brellan_ioc_pages_of(brellan_ebo_buffer_bytes(g.ecc_chunk_bytes)) +
                                      brellan_ioc_pages_of(BRELLAN_EBF_BYTES) + 1 + 2 * brellan_ioc_pages_of(H);
  }
  r->need[BRELLAN_RES_PKT_CMD] += 10;
}

int brellan_prepare_erase(brellan_req_engine *e, brellan_request *r) {
  uint16_t eb = brellan_addr_eb(r->addr);
  if (!brellan_media_eb_mapped(e, eb)) {
    PERR("%s: attempt to erase unmapped LEB %u", brellan_engine_name(e), unsigned(eb));
    return -22;
  }
  // Per bank this makes 2 commands and 3 + 3 + 2 = 8 parameters with multiplane 1, or 3 + 1 = 4
  // parameters with 0.
  for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++) {
    r->need[BRELLAN_RES_BANK_CMD + b] += 2;
    // The rows and the chip mask of each plane.
    r->need[BRELLAN_RES_BANK_PARAM + b] += 3 * e->geo.multiplane + 3 + (e->geo.multiplane ? 2u : 1u);
  }
  r->nand_bytes = brellan_media_eb_capacity(e, eb);
  return 0;
}

int brellan_prepare_append_point(brellan_req_engine *e, brellan_request *r) {
  uint16_t eb = brellan_addr_eb(r->addr);
  uint32_t off = brellan_addr_offset(r->addr);
  const char *name = brellan_engine_name(e);
  // BRELLAN_NO_EB names no block, so there is nothing to check and just the cost is charged.
  if (eb != BRELLAN_NO_EB) {
    if (eb >= e->geo.eb_count) return -22;
    if (!brellan_media_eb_mapped(e, eb)) {
      PERR("%s: SET_APPEND_POINT failed - LEB %d not mapped", name, int(eb));
      return -5;
    }
    // An offset equal to the capacity gets past this test; the page boundary test still applies to
    // it.
    if (off > brellan_media_eb_capacity(e, eb)) {
      PERR("%s: SET_APPEND_POINT failed - invalid offset %d", name, int(off));
      return -22;
    }
    if (!page_aligned(e, eb, off)) {
      PERR("%s: SET_APPEND_POINT failed -- invalid offset %d -- must be at page boundary", name, int(off));
      return -22;
    }
  }
  brellan_append_cost(e, r, 0);
  return 0;
}

// Also runs as the last step of brellan_prepare_page_program, which is why some checks look at the
// type. `T` is the size on NAND and `r->length` the size in host memory.
int brellan_prepare_append(brellan_req_engine *e, brellan_request *r) {
  const brellan_req_geometry &g = e->geo;
  const char *name = brellan_engine_name(e);
  const char *kind = brellan_request_data_kind_name(r->data_kind);
  bool packets = r->data_kind == BRELLAN_DATA_PACKETS;
  bool raw_packets = r->data_kind == BRELLAN_DATA_RAW_PACKETS;
  bool zeros = r->data_kind == BRELLAN_DATA_ZEROS;
  // Refused first because the packet size is a divisor further down.
  if ((packets || raw_packets || (r->flags & (REQ_PACKET_DATA | REQ_PACKETS | BRELLAN_BIT(21)))) &&
      r->packet_size == 0) {
    r->flags |= REQ_BAD_SIZE;
    return -22;
  }
  uint64_t T = r->length;
  if (packets) {
    if (r->opcode == 0) {
      kqor_print(KQOR_INFO_PREFIX "%s: APPEND without opcode\n", name);
      return -22;
    }
    // Each packet takes 8 more bytes on NAND unless ECC is bypassed. For 65536 bytes in packets of
    // 4096, that is 16 packets and `T` = 65536 + 128 = 65664.
    if (!ecc_bypassed()) T += 8ull * (r->length / r->packet_size);
  }
  if (r->length > g.max_request_bytes) {
    PERR("%s: Append failed - size %u greater than max %u", name, r->length, g.max_request_bytes);
    return -22;
  }
  if ((r->flags & REQ_HALF_SIZE) && r->length > g.write_buffer_bytes / 2) {
    PERR("%s: Append failed - size %u greater than max %u", name, r->length, g.write_buffer_bytes / 2);
    return -22;
  }
  if (T > g.pkt_cmd_bytes && r->type != BRELLAN_REQ_PAGE_PROGRAM) {
    PERR("%s: Append failed - size %u greater than max %u", name, unsigned(T), g.pkt_cmd_bytes);
    return -22;
  }
  if (r->length == 0) {
    PERR("%s: append message failed - bad size (zero)", name);
    r->flags |= REQ_BAD_SIZE;
    return -22;
  }
  // Raw packets are measured by `packet_span`, not `packet_size`; the test for zero must stay
  // ahead of the modulo.
  if (r->length % g.sector_bytes || (packets && r->length % r->packet_size) ||
      (raw_packets && (r->packet_span == 0 || r->length % r->packet_span))) {
    PERR("%s: append %s failed - bad size alignment (%d)", name, kind, int(r->length));
    return -22;
  }
  // A page program carries its own address, so it needs no append point.
  if (r->type != BRELLAN_REQ_PAGE_PROGRAM) {
    brellan_append_point ap;
    brellan_get_append_point(e, &ap);
    if (ap.eb == BRELLAN_NO_EB) {
      PERR("%s: append %s failed - no append point set", name, kind);
      return -28;
    }
  }
  if (r->length > sgl_bytes(r)) {
    // Zeros may be longer than their buffer list. They are charged and finished here, without a
    // DMA map.
    if (zeros) {
      brellan_append_cost(e, r, uint32_t(T));
      r->nand_bytes = uint32_t(T);
      return 0;
    }
    PERR("%s: append failed - size on NAND %d > size of RAM %d buffers", name, int(r->length), int(sgl_bytes(r)));
    return -22;
  }
  brellan_append_cost(e, r, uint32_t(T));
  if (packets || raw_packets) r->need[BRELLAN_RES_DMA_WRITE] += 1;
  if (packets && !ecc_bypassed()) {
    // Looks for the low 32 bits of the packet sequence running over within this request, which
    // costs one more command. Starting at 0xFFFFFFF8 with 16 packets, the end is 0x100000008, so
    // it is charged.
    uint64_t end = (r->packet_seq & 0xFFFFFFFFull) + r->length / r->packet_size;
    if (end > 0xFFFFFFFFull) r->need[BRELLAN_RES_PKT_CMD] += 1;
    if (r->flags & REQ_EXTRA_PKT_CMD) r->need[BRELLAN_RES_PKT_CMD] += 1;
  }
  r->nand_bytes = uint32_t(T);
  if (zeros) return 0;
  if (!r->dma_map) {
    int rc = brellan_request_dma_map(r, KQOR_SGL_DIR_TO_DEVICE);
    if (rc) {
      PERR("%s: failed to map append request", name);
      return rc;
    }
    r->flags |= REQ_MAPPED_WRITE;
  }
  // Must follow the mapping, since map_vecs gives 0 while there is no map.
  r->need[BRELLAN_RES_DMA_WRITE] += map_vecs(r);
  return 0;
}

// Checks the address and placement, then leaves size, buffers, cost and mapping to
// brellan_prepare_append.
int brellan_prepare_page_program(brellan_req_engine *e, brellan_request *r) {
  const char *name = brellan_engine_name(e);
  uint16_t eb = brellan_addr_eb(r->addr);
  uint32_t off = brellan_addr_offset(r->addr);
  if (r->data_kind != BRELLAN_DATA_RAW && r->data_kind != BRELLAN_DATA_ZEROS) {
    PERR("%s Page program request failed - packet writes not supported.", name);
    return -22;
  }
  if (!brellan_media_eb_mapped(e, eb)) {
    PERR("%s Write request failed - LEB %d not mapped.", name, int(eb));
    return -5;
  }
  if (!page_aligned(e, eb, off)) {
    PERR("%s Page program request failed - address %d+%d not on a page boundary.", name, int(off), int(r->length));
    return -22;
  }
  // Added in 64 bits so that a large offset plus length cannot wrap and appear to fit.
  if (uint64_t(off) + r->length > brellan_media_eb_capacity(e, eb)) {
    PERR("%s Page program request failed - address %d+%d not inside erase block.", name, int(off), int(r->length));
    return -22;
  }
  // The end must lie on a page boundary unless it is exactly the end of the block.
  if (uint64_t(off) + r->length < brellan_media_eb_capacity(e, eb) && !page_aligned(e, eb, off + r->length)) {
    PERR("%s Page program request failed - end address %d+%d not aligned to a page boundary.", name, int(off),
         int(r->length));
    return -22;
  }
  return brellan_prepare_append(e, r);
}

// Checks the read, charges each page to the bank it falls on and maps the buffers last, so a read
// refused by a check here is not mapped by it.
int brellan_prepare_read(brellan_req_engine *e, brellan_request *r) {
  const brellan_req_geometry &g = e->geo;
  const char *name = brellan_engine_name(e);
  const uint32_t kind = r->data_kind;
  const char *kname = brellan_request_data_kind_name(kind);
  const bool packets = kind == BRELLAN_DATA_PACKETS;
  if (kind != BRELLAN_DATA_RAW && !packets && kind != BRELLAN_DATA_ZEROS && kind != BRELLAN_DATA_CHECK_READ) {
    PERR("%s: read has bad op type %s.", name, kname);
    return -22;
  }
  uint32_t len = read_length(r);
  // The zero test on `packet_size` guards this division and the modulo below. A packet read may
  // cover at most 2048 packets.
  if (len == 0 || (packets && (r->packet_size == 0 || len / r->packet_size > 2048)) ||
      (kind == BRELLAN_DATA_RAW && uint64_t(len) > uint64_t(g.sector_bytes) * 0xFFFFFFull)) {
    PERR("%s: read %s failed - bad size (%d)", name, kname, int(len));
    return -22;
  }
  if (len % g.sector_bytes || (packets && len % r->packet_size)) {
    PERR("%s: read %s failed - bad size alignment (%d)", name, kname, int(len));
    return -22;
  }
  if (len > g.max_request_bytes) {
    PERR("%s: read message failed - bad size %d greater than max %d", name, int(len), int(g.max_request_bytes));
    return -22;
  }
  uint64_t T = 0;
  // A check read needs a buffer of exactly one sector whatever its length, which is why the buffer
  // size test further down leaves it out.
  if (kind == BRELLAN_DATA_CHECK_READ && sgl_bytes(r) != g.sector_bytes) return -22;
  // Reading zeros touches no bank: `T` stays 0, and so does `nand_bytes`.
  if (kind == BRELLAN_DATA_ZEROS) {
    r->issue_class = BRELLAN_CLASS_ZERO_READ;
    r->need[BRELLAN_RES_DEPKT_CMD] += 3;
  } else {
    r->issue_class = BRELLAN_CLASS_MEDIA_READ;
    uint16_t eb = brellan_addr_eb(r->addr);
    uint32_t off = brellan_addr_offset(r->addr);
    if (!brellan_media_eb_mapped(e, eb)) {
      PERR("%s Read request failed - LEB %d not mapped", name, int(eb));
      return -5;
    }
    if (off % g.sector_bytes) {
      PERR("%s Read request failed - invalid offset %d", name, int(off));
      return -22;
    }
    T = len;
    uint64_t npk = packets ? len / r->packet_size : 0;
    if (packets && !ecc_bypassed()) T += 8 * npk;
    // A read past the EB's end would leave the read stream out of step.
    if (uint64_t(off) + T > brellan_media_eb_capacity(e, eb)) {
      PERR("%s Read request failed - read at %d+%d spans LEBs", name, int(off), int(T));
      return -22;
    }
    r->result_addr = r->addr;
    uint16_t page;
    uint32_t in_page;
    brellan_media_pos_to_page(e, eb, off, &page, &in_page);
    r->bank = page % g.banks;
    // Only the first page starts part way in. With pages of 16384, `in_page` 12288 and `T` 8192,
    // the first page supplies 4096 and the next the other 4096, so two pages are charged, each to
    // its own bank.
    for (uint64_t left = T; left > 0; page++, in_page = 0) {
      page_read_cost(e, r, eb, page % g.banks);
      uint32_t plen = brellan_media_page_len(e, eb, page);
      uint32_t here = plen > in_page ? plen - in_page : 0;
      // A page that supplies nothing would leave `left` unchanged, so the walk stops.
      if (here == 0) break;
      left = left > here ? left - here : 0;
    }
    r->need[BRELLAN_RES_DEPKT_CMD] += 4;
    if (kind == BRELLAN_DATA_CHECK_READ) r->need[BRELLAN_RES_DEPKT_CMD] += 1;
    // The same 32-bit sequence overflow that brellan_prepare_append charges for, here in
    // depacketizer commands.
    if (packets && !ecc_bypassed() && (r->packet_seq & 0xFFFFFFFFull) + npk > 0xFFFFFFFFull)
      r->need[BRELLAN_RES_DEPKT_CMD] += 1;
  }
  if (len > sgl_bytes(r) && kind != BRELLAN_DATA_CHECK_READ) {
    PERR("%s: read failed - size on NAND %d > size of RAM buffers %d", name, int(len), int(sgl_bytes(r)));
    return -22;
  }
  r->need[BRELLAN_RES_NAND_BUSY] += 1;
  r->used[BRELLAN_RES_NAND_BUSY] += 1;
  int rc = map_for(r, KQOR_SGL_DIR_FROM_DEVICE, REQ_MAPPED_READ);
  if (rc) return rc;
  r->need[BRELLAN_RES_DMA_READ] += map_vecs(r);
  r->nand_bytes = uint32_t(T);
  return 0;
}

// Reads a single page, with a bit mask choosing the parts wanted. The address must be the start of
// a page.
int brellan_prepare_masked_read(brellan_req_engine *e, brellan_request *r) {
  const char *name = brellan_engine_name(e);
  uint16_t eb = brellan_addr_eb(r->addr);
  uint32_t off = brellan_addr_offset(r->addr);
  if (!brellan_media_eb_mapped(e, eb)) {
    PERR("%s masked page read request failed - LEB %d not mapped", name, int(eb));
    return -5;
  }
  uint16_t page;
  uint32_t in_page;
  brellan_media_pos_to_page(e, eb, off, &page, &in_page);
  if (in_page != 0) {
    PERR("%s: masked page read request failed: read is not page aligned.", name);
    return -22;
  }
  if (r->packet_count == 0) {
    PERR("%s: masked page read request must specify valid packet mask.", name);
    return -22;
  }
  r->bank = page % e->geo.banks;
  int rc = map_for(r, KQOR_SGL_DIR_FROM_DEVICE, REQ_MAPPED_READ);
  if (rc) return rc;
  // For this type `packet_count` carries the address of a 128-byte mask, so the zero test above is
  // a null check. The mask must stay valid until this call is done with it.
  const uint8_t *mask = reinterpret_cast<const uint8_t *>(uintptr_t(r->packet_count));
  // Two commands per flip in the mask plus 2: one run of set bits inside the page has 2 flips and
  // costs 6.
  r->need[BRELLAN_RES_DEPKT_CMD] = 2 * brellan_mask_changes(mask) + 2;
  page_read_cost(e, r, eb, r->bank);
  r->need[BRELLAN_RES_NAND_BUSY] += 1;
  r->used[BRELLAN_RES_NAND_BUSY] += 1;
  r->need[BRELLAN_RES_DMA_READ] += map_vecs(r);
  r->nand_bytes = brellan_media_page_len(e, eb, page);
  r->issue_class = BRELLAN_CLASS_MEDIA_READ;
  return 0;
}

// Returns 0 or an error for the whole chain. If several members fail their own checks, the last
// error is the one returned.
int brellan_validate_chain(brellan_request *head) {
  brellan_req_engine *e = head->engine;
  head->flags |= REQ_HEAD;
  // Takes the member count from `outstanding`, so the chain must be fully built before this call.
  head->member_total = head->unissued = __atomic_load_n(&head->outstanding, __ATOMIC_SEQ_CST);
  int result = 0;
  brellan_request *last = head;
  for (brellan_request *r = head; r; r = brellan_chain_next(head, r)) {
    last = r;
    r->head = head;
    clear_prep_state(r);
    int rc = validate_one(e, r, r == head);
    // The walk goes on after an error, so that each member still gets its head pointer and cleared
    // state and the tail is found.
    if (rc) result = rc;
    if (r != head && r->type != head->type) {
      bool refused;
      // With REQ_SPAN_CHAIN an append head accepts no-ops and a no-op head accepts appends.
      // Without the flag, members must have the head's type.
      if (head->flags & REQ_SPAN_CHAIN)
        refused = (head->type == BRELLAN_REQ_APPEND && r->type != BRELLAN_REQ_NOOP) ||
                  (head->type == BRELLAN_REQ_NOOP && r->type != BRELLAN_REQ_APPEND);
      else
        refused = true;
      // A type mismatch does not replace an error already found.
      if (refused && result == 0) result = -22;
    }
  }
  last->flags |= REQ_TAIL;
  if (result) {
    // The head is included. As no-ops with a status, the members no longer ask for any media work.
    for (brellan_request *r = head; r; r = brellan_chain_next(head, r)) {
      r->flags |= REQ_FAILED;
      r->type = BRELLAN_REQ_NOOP;
      r->status = result;
      if (r != head) brellan_request_dump(r, "related:");
    }
  }
  return result;
}

// Checks one request by itself. REQ_HEAD decides whether a callback is allowed, so it must be set
// beforehand. Unlike the chain version, a failure here does not change the type or status; the
// caller acts on the result.
int brellan_validate_request(brellan_request *r) {
  brellan_req_engine *e = r->engine;
  clear_prep_state(r);
  return validate_one(e, r, (r->flags & REQ_HEAD) != 0);
}
