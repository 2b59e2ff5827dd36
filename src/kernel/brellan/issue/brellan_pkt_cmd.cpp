/*
 * Turns a command and a byte length into one or two command words and writes them to the
 * pipeline's registers. Both issue functions follow one path: build the words, write the tag
 * registers first where headers are involved, write the command words, then advance the engine's
 * counter and charge the request. A null request skips the charge and the request's copy of the
 * counter, but the words still go out and are counted.
 */
#include "kernel/brellan/issue/brellan_pkt_cmd.h"

#include "kernel/brellan/engine/brellan_resource.h"
#include "kernel/port/shim/kqor_log.h"

// 10000 bytes give a word for 2 blocks of 512 eight-byte units and a word for one block of 226
// units (1808 bytes). Zero bytes leave out[] unwritten and answer 0.
uint32_t brellan_pkt_block_words(uint32_t op, uint32_t bytes, uint32_t out[2]) {
  const uint32_t whole = bytes / BRELLAN_PKT_BLOCK, rest = bytes % BRELLAN_PKT_BLOCK;
  uint32_t n = 0;
  if (whole) out[n++] = brellan_pkt_word(op, whole, BRELLAN_PKT_BLOCK / 8u);
  if (rest) out[n++] = brellan_pkt_word(op, 1, rest / 8u);
  return n;
}

namespace {

// Runs after the words are written, so an overrun is reported but not held back. Using exactly the
// reserved amount is allowed.
void charge(brellan_req_engine *e, brellan_request *r, uint32_t res, uint32_t n) {
  if (!r) return;
  r->used[res] += n;
  if (r->used[res] > r->need[res]) {
    kqor_print(KQOR_ERR_PREFIX "%s: Request %p used too many resources %u of type %s used, %u max\n",
               brellan_engine_name(e), static_cast<void *>(r), r->used[res], brellan_res_name(res), r->need[res]);
    if (e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 1);
  }
}

void put(brellan_req_engine *e, uint32_t value, uint32_t reg) {
  brellan_engine_cmd_write(e, value, e->geo.ctrl_window_offset + reg);
}

}  // namespace

uint32_t brellan_do_issue_packetizer_command(brellan_req_engine *e, brellan_request *r, uint32_t cmd, uint32_t bytes,
                                             uint32_t packet_bytes, uint32_t opcode, uint64_t addr, uint32_t extra) {
  uint32_t w[2];
  uint32_t n = 0;
  if (cmd == BRELLAN_PKT_CMD_TAGGED) {
    // Less than one packet returns before the tag registers are touched.
    if (packet_bytes == 0 || bytes < packet_bytes) return 0;
    put(e, uint32_t(addr), BRELLAN_REG_PKT_TAG_LO);
    put(e, brellan_pkt_tag_hi(addr, uint8_t(opcode)), BRELLAN_REG_PKT_TAG_HI);
    // The division drops a trailing partial packet: 1000 bytes in packets of 300 ask for 3.
    w[n++] = brellan_pkt_word(BRELLAN_PKT_OP_TAGGED, bytes / packet_bytes, packet_bytes / 8u);
  } else if (cmd == BRELLAN_PKT_CMD_COPY && packet_bytes != 0) {
    if (bytes < packet_bytes) return 0;
    w[n++] = brellan_pkt_word(BRELLAN_PKT_OP_COPY, bytes / packet_bytes, packet_bytes / 8u);
  } else if (cmd == BRELLAN_PKT_CMD_COPY || cmd == BRELLAN_PKT_CMD_FILL) {
    n = brellan_pkt_block_words(cmd == BRELLAN_PKT_CMD_COPY ? BRELLAN_PKT_OP_COPY : BRELLAN_PKT_OP_ZEROS, bytes, w);
  } else {
    return 0;
  }
  if (n == 0) return 0;
  // n is at least 1 here, so the index cannot wrap.
  w[n - 1] |= extra;
  for (uint32_t i = 0; i < n; i++) put(e, w[i], BRELLAN_REG_PKT_CMD);
  // The mask wraps the counter: one word after 0x7FFFFF gives 0.
  e->hw.pkt_seq = (e->hw.pkt_seq + n) & 0x7FFFFFu;
  if (r) r->pkt_last = e->hw.pkt_seq;
  charge(e, r, BRELLAN_RES_PKT_CMD, n);
  return n;
}

void brellan_issue_depacketizer_command_no_req(brellan_req_engine *e, brellan_request *r, uint32_t cmd, uint64_t addr,
                                               uint32_t bytes, uint8_t opcode) {
  uint32_t w[2];
  uint32_t n = 0;
  switch (cmd) {
    case BRELLAN_DEPKT_CMD_CHECK: {
      // The packet size comes from the request, so a check without one issues nothing.
      const uint32_t p = r ? r->packet_size : 0;
      if (p == 0 || bytes < p) return;
      put(e, uint32_t(addr), BRELLAN_REG_DEPKT_TAG_LO);
      put(e, brellan_pkt_tag_hi(addr, opcode), BRELLAN_REG_DEPKT_TAG_HI);
      w[n++] = brellan_pkt_word(BRELLAN_DEPKT_OP_CHECK, bytes / p, p / 8u);
      break;
    }
    case BRELLAN_DEPKT_CMD_DELIVER: n = brellan_pkt_block_words(BRELLAN_DEPKT_OP_DELIVER, bytes, w); break;
    case BRELLAN_DEPKT_CMD_DROP: n = brellan_pkt_block_words(BRELLAN_DEPKT_OP_DROP, bytes, w); break;
    case BRELLAN_DEPKT_CMD_ZEROS: n = brellan_pkt_block_words(BRELLAN_DEPKT_OP_ZEROS, bytes, w); break;
    default: return;
  }
  for (uint32_t i = 0; i < n; i++) put(e, w[i], BRELLAN_REG_DEPKT_CMD);
  e->hw.depkt_seq = (e->hw.depkt_seq + n) & 0xFFFFu;
  // Also runs when n is 0; depkt_last then takes the unchanged counter.
  if (r) r->depkt_last = e->hw.depkt_seq;
  charge(e, r, BRELLAN_RES_DEPKT_CMD, n);
}
