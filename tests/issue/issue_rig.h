// A request engine with the issue functions installed over uniform pages,
// a recording command ring, a fake of the log core's append services and a
// decoder of the ring's entries written from the command-word tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/issue/brellan_append.h"
#include "kernel/brellan/issue/brellan_issue.h"
#include "kernel/brellan/issue/brellan_read_issue.h"
#include "kernel/brellan/nand/brellan_nand.h"

namespace issue_test {

// The fields are in the order cmd_write passes its arguments, value before offset, because the
// hook builds an entry from {v, off}. Both are uint32_t, so swapping them would still compile and
// decode() would match on values.
struct entry {
  uint32_t value;
  uint32_t reg;
};

// Decodes one packetizer/depacketizer word: "<engine> <op> <count>x<words>[ irq]".
inline std::string word(const char *engine, uint32_t w) {
  // Indexed by the low three bits of the command word; an op with no name prints as "?n" so that a
  // test's comparison shows it instead of indexing past the table.
  static const char *pkt_ops[] = {"copy", "zeros", "tagged", "?3", "?4", "?5", "?6", "?7"};
  static const char *depkt_ops[] = {"deliver", "zeros", "check", "drop", "?4", "?5", "?6", "?7"};
  const bool pkt = engine[0] == 'P';
  char b[96];
  // Bits 0-2 are the op, 3-17 the count, 18-27 the words and 31 the irq flag. A word without bit
  // 28 is marked rather than dropped, so an exact string comparison fails on it. For example
  // 0x12000012 with "PKT" gives "PKT tagged 2x128".
  std::snprintf(b, sizeof b, "%s %s %ux%u%s%s", engine, (pkt ? pkt_ops : depkt_ops)[w & 7u], (w >> 3) & 0x7FFFu,
                (w >> 18) & 0x3FFu, (w & 0x80000000u) ? " irq" : "", (w & 0x10000000u) ? "" : " NO-BIT28");
  return b;
}

// The stream-level view of the ring: packet engine words, tag registers,
// program triggers and NAND command words (read, erase), parameters left out.
inline std::vector<std::string> decode(const std::vector<entry> &ring) {
  std::vector<std::string> out;
  char b[96];
  for (const entry &en : ring) {
    switch (en.reg) {
      case 0x300: out.push_back(word("PKT", en.value)); break;
      case 0x340: out.push_back(word("DEPKT", en.value)); break;
      case 0x308: std::snprintf(b, sizeof b, "TAG lo=%x", en.value); out.push_back(b); break;
      case 0x30C:
        std::snprintf(b, sizeof b, "TAG hi=%x op=%02x", en.value >> 8, en.value & 0xFFu);
        out.push_back(b);
        break;
      case 0x348: std::snprintf(b, sizeof b, "ETAG lo=%x", en.value); out.push_back(b); break;
      case 0x34C:
        std::snprintf(b, sizeof b, "ETAG hi=%x op=%02x", en.value >> 8, en.value & 0xFFu);
        out.push_back(b);
        break;
      case 0xD0C: out.push_back("TRIGGER"); break;
      case 0x190: {
        // The top four bits carry the bank and the rest selects the command: 0x17EFFFF3 splits
        // into bank 1 and 0x7EFFFF3, so it prints "ERASE bank 1". A low part other than the two
        // erase values prints as a read.
        const uint32_t low = en.value & 0x0FFFFFFFu;
        if (low == 0x7EFFFF3u || low == 0x7EFFFF7u) std::snprintf(b, sizeof b, "ERASE bank %u", en.value >> 28);
        else std::snprintf(b, sizeof b, "READ bank %u", en.value >> 28);
        out.push_back(b);
        break;
      }
      case 0x180: std::snprintf(b, sizeof b, "READ-LEN %u", en.value); out.push_back(b); break;
      // Writes to other registers are skipped, so the result can be shorter than the ring and its
      // indexes do not match ring positions.
      default: break;
    }
  }
  return out;
}

// rfind from position 0 matches only at the start of a string. The result counts command words,
// not packets: "PKT tagged 2x128" adds one.
inline uint32_t words_of(const std::vector<std::string> &v, const std::string &prefix) {
  uint32_t n = 0;
  for (auto &s : v) n += s.rfind(prefix, 0) == 0;
  return n;
}

class Rig {
 public:
  static constexpr uint32_t kPage = 4096, kPages = 4, kEbBytes = kPage * kPages;
  // kS is kP plus an 8-byte header. Strides do not line up with page ends: from kH the eighth
  // packet starts at 64 + 7 * 520 = 3704 and would end at 4224, past the 4096-byte page.
  static constexpr uint32_t kH = 64, kP = 512, kS = 520, kC = 512;

  // `chunk_nand`: NAND bytes of a chunk of kC logical bytes (more than kC
  // when chunks carry check bytes); the channel's pages hold that many.
  explicit Rig(uint32_t footer = 0, uint32_t index_mode = 0, bool with_nand = false, uint32_t chunk_nand = kC) {
    e_ = std::make_unique<brellan_req_engine>();
    brellan_req_geometry g{};
    g.banks = 2;
    g.sector_bytes = 8;
    g.max_request_bytes = 1u << 20;
    g.write_buffer_bytes = 1u << 20;
    g.pkt_cmd_bytes = 1u << 20;
    g.packet_stride = kS;
    g.eb_count = 64;
    g.pages_per_eb = kPages;
    g.page_bytes = kPage;
    g.max_transfer_bytes = 1u << 17;
    g.ecc_chunk_bytes = kC;
    brellan_req_env env{};
    env.name = "wyc0";
    // Checks in the constructor use EXPECT because gtest's ASSERT macros return from the function,
    // which a constructor cannot do.
    EXPECT_EQ(0, brellan_req_engine_init(e_.get(), nullptr, &env, &g));
    EXPECT_EQ(0, brellan_req_engine_alloc_ioc(e_.get()));
    // The hooks are captureless lambdas, so they reach the rig through this pointer. It stays
    // valid because a Rig can be neither copied nor moved.
    e_->hooks.ctx = this;
    e_->hooks.cmd_write = [](void *c, uint32_t v, uint32_t off) { static_cast<Rig *>(c)->ring.push_back({v, off}); };
    e_->hooks.fail_channel = [](void *c, int) { static_cast<Rig *>(c)->channel_failed++; };
    brellan_issue_geometry ig{};
    ig.header_bytes = kH;
    ig.footer_bytes = footer;
    ig.index_payload = kP;
    ig.stride = kS;
    ig.index_mode = index_mode;
    ig.index_buf_size = 8184 + 4 * kP;
    ig.chunk_bytes = kC;
    ig.chunk_nand = chunk_nand;
    ig.default_opcode = 0x30;
    brellan_issue_log_ops log{};
    log.ctx = this;
    // Hands out EBs in rising order from next_eb and writes kH bytes of opener, so the caller's
    // buffer must hold at least that many. With out_of_ebs set it returns -28 before touching the
    // outputs or next_eb.
    log.open_append_eb = [](void *c, uint64_t *point, void *opener, uint32_t *len) {
      Rig *rig = static_cast<Rig *>(c);
      if (rig->out_of_ebs) return -28;
      *point = brellan_addr_make(rig->next_eb++, 0);
      std::memset(opener, 0xE0, kH);
      *len = kH;
      return 0;
    };
    log.eb_closed = [](void *c, uint16_t eb) { static_cast<Rig *>(c)->closed.push_back(eb); };
    // Stays null unless with_nand is set, and the install below then gets no channel.
    brellan_nand *ch = nullptr;
    if (with_nand) {
      // One plane of 7 data pads and a parity pad per bank, a page of 8
      // chunks (512 logical bytes, `chunk_nand` NAND bytes each).
      ch_ = std::make_unique<brellan_nand>();
      std::memset(static_cast<void *>(ch_.get()), 0, sizeof(brellan_nand));
      ch = ch_.get();
      brellan_nand_init(ch, "wyc0", e_.get());
      ch->banks = 2;
      ch->bank_log2 = 1;
      ch->chip_enables = 2;
      ch->total_pads = 8;
      ch->data_pads = 7;
      ch->parity_pads = 1;
      ch->layout_width = 8;
      ch->pads_per_module = 8;
      ch->page_bits = 7;
      ch->block_bits = 12;
      ch->planes = 1;
      ch->iface[1] = ch->iface[2] = 1;
      ch->chunk_data = kC;
      ch->chunk_bytes = chunk_nand;
      for (uint32_t b = 0; b < 8; b++) {
        lebmap_[BRELLAN_LEBMAP_VALID(b, 0)] = lebmap_[BRELLAN_LEBMAP_VALID(b, 1)] = 0xFF;
        lebmap_[BRELLAN_LEBMAP_HEADER_PAD(b)] = 7;
        lebmap_[BRELLAN_LEBMAP_DATA_PADS(b)] = 0x7F;
        // The division comes first and is exact: 4096 / 512 = 8 chunks, so a chunk_nand of 576
        // gives 4608 bytes, while the default gives 4096.
        lebmap_[BRELLAN_LEBMAP_PLANE_BYTES(b, 0)] = lebmap_[BRELLAN_LEBMAP_PLANE_BYTES(b, 1)] = kPage / kC * chunk_nand;
      }
      ch->ops.ctx = this;
      ch->ops.lebmap = [](void *c, uint16_t) -> const uint32_t * { return static_cast<Rig *>(c)->lebmap_; };
    }
    EXPECT_EQ(0, brellan_issue_install(&s_, e_.get(), ch, &ig, &log));
  }
  // The channel was initialised with the engine's pointer, so it is released first. Both steps run
  // before any member is destroyed, while the requests that the engine's rings may still point to
  // are alive.
  ~Rig() {
    if (ch_) brellan_nand_release(ch_.get());
    brellan_req_engine_teardown(e_.get());
  }

  brellan_req_engine *e() { return e_.get(); }
  brellan_issue_state *s() { return &s_; }

  // A request record with room for any charge.
  brellan_request *request(int32_t type) {
    // The rig owns each request through its own allocation, so pointers handed to a test stay
    // valid when the vector grows.
    reqs_.push_back(std::make_unique<brellan_request>());
    brellan_request *r = reqs_.back().get();
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    brellan_init_request(r);
    r->type = type;
    r->engine = e_.get();
    for (uint32_t i = 0; i < BRELLAN_RES_COUNT; i++) r->need[i] = 100000;
    return r;
  }
  brellan_request *packets(uint32_t count, uint64_t seq, uint8_t opcode = 0x30) {
    brellan_request *r = request(BRELLAN_REQ_APPEND);
    r->data_kind = BRELLAN_DATA_PACKETS;
    r->packet_size = kP;
    r->packet_span = kS;
    // The length counts payload only: two packets are 1024 bytes here, though their strides span
    // 1040.
    r->length = count * kP;
    r->packet_seq = seq;
    r->opcode = opcode;
    r->flags |= REQ_PACKET_DATA;
    return r;
  }
  brellan_request *read(uint16_t eb, uint32_t off, uint32_t length, uint32_t kind, uint64_t seq = 0) {
    brellan_request *r = request(BRELLAN_REQ_READ);
    r->addr = brellan_addr_make(eb, off);
    r->length = length;
    r->data_kind = kind;
    r->packet_size = kP;
    r->packet_span = kS;
    r->eb_header_bytes = kH;
    r->packet_seq = seq;
    // Only packet reads carry an opcode; the packet sizes above are filled in for other kinds too.
    r->opcode = kind == BRELLAN_DATA_PACKETS ? 0x30 : 0;
    return r;
  }
  // Moves the append position in the engine and in the issue state together, since each keeps its
  // own copy. It writes no command and opens no page record.
  void at(uint16_t eb, uint32_t off) {
    e_->append_pos = {eb, off};
    s_.media.eb = eb;
    s_.media.append_offset = off;
  }
  // Empties the ring after decoding, so each call shows only what was issued since the last one.
  std::vector<std::string> take() {
    auto v = decode(ring);
    ring.clear();
    return v;
  }

  // Leaves the ring as it is, but counts only what was written since the last take().
  uint32_t words_tagged() { return words_of(decode(ring), "PKT tagged"); }

  std::vector<entry> ring;
  std::vector<uint16_t> closed;
  // Starts above EB 5, where the tests place their append point, so a newly opened EB is a
  // different one.
  uint16_t next_eb = 6;
  bool out_of_ebs = false;
  // Counts calls rather than latching, so a test can tell one failure from two; the error code is
  // not kept.
  int channel_failed = 0;

 private:
  std::unique_ptr<brellan_req_engine> e_;
  std::unique_ptr<brellan_nand> ch_;
  // One map serves every EB, as the lebmap callback ignores its EB argument. It is filled only
  // when the rig has a channel.
  uint32_t lebmap_[BRELLAN_LEBMAP_WORDS] = {};
  brellan_issue_state s_{};
  std::vector<std::unique_ptr<brellan_request>> reqs_;
};

}  // namespace issue_test
