#include "kernel/brellan/issue/brellan_read_issue.h"

#include "kernel/brellan/engine/brellan_flush.h"
#include "kernel/brellan/issue/brellan_pkt_cmd.h"
#include "kernel/brellan/media/brellan_randomizer.h"
#include "kernel/brellan/nand/brellan_encode.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

void depkt(brellan_issue_state *s, brellan_request *r, uint32_t cmd, uint32_t bytes, uint64_t addr = 0,
           uint8_t opcode = 0) {
  if (bytes) brellan_issue_depacketizer_command_no_req(s->e, r, cmd, addr, bytes, opcode);
}

// The read descriptors of the request: the bytes already read good are
// stepped over, the rest of its length mapped, then the transfer checked.
void map_read(brellan_issue_state *s, brellan_request *r, uint32_t skipped) {
  if (!s->ring || !r->dma_map) return;
  brellan_dma_map_state c;
  brellan_dma_cursor_open(&c, s->ring, r, nullptr, BRELLAN_DMA_QUEUE_READ);
  brellan_dma_cursor_skip(&c, skipped);
  const uint32_t rest = r->length > skipped ? r->length - skipped : 0;
  if (rest) brellan_map_request_dma(&c, rest);
  brellan_check_request_transfer(&c);
}

uint32_t nand_of(const brellan_issue_state *s, uint32_t logical) {
  return uint32_t(uint64_t(logical) / s->geo.chunk_bytes * s->geo.chunk_nand);
}

uint64_t to_phys(brellan_issue_state *s, uint16_t eb, uint32_t offset) {
  uint16_t page;
  uint32_t in_page;
  brellan_media_pos_to_page(s->e, eb, offset, &page, &in_page);
  return brellan_phys_addr(eb, page, nand_of(s, in_page));
}

void fail_request(brellan_request *r, int status) {
  r->flags |= REQ_FAILED;
  if (r->status == 0) r->status = status;
}

// Tag check of `bytes` payload bytes from address a, split where the low
// word of the address would wrap.
void check_tags(brellan_issue_state *s, brellan_request *r, uint32_t bytes, uint64_t a, uint8_t opcode) {
  const uint32_t p = r->packet_size;
  if (!p) return;
  uint32_t n = bytes / p;
  while (n) {
    const uint64_t lo = a & 0xFFFFFFFFull;
    uint32_t run = n;
    if (lo + run > 0x100000000ull) run = uint32_t(0x100000000ull - lo);
    depkt(s, r, BRELLAN_DEPKT_CMD_CHECK, run * p, a & BRELLAN_ADDR_MASK, opcode);
    a = (a + run) & BRELLAN_ADDR_MASK;
    n -= run;
  }
}

// Whether the EB's pages hold `bytes` logical bytes (whole chunks) from
// the physical start.
bool span_ok(brellan_issue_state *s, uint16_t eb, uint64_t phys, uint32_t bytes) {
  const uint32_t pages = brellan_issue_eb_pages(s, eb);
  const uint32_t N = nand_of(s, bytes);
  uint64_t room = 0;
  for (uint32_t p = brellan_phys_page(phys), o = brellan_addr_offset(phys); p < pages && room < N; p++, o = 0) {
    const uint32_t size = nand_of(s, brellan_media_page_len(s->e, eb, uint16_t(p)));
    room += size > o ? size - o : 0;
  }
  return room >= N;
}

}  // namespace

void brellan_issue_drop_pending(brellan_issue_state *s, brellan_request *r) {
  depkt(s, r, BRELLAN_DEPKT_CMD_DROP, s->pending_discard);
  s->pending_discard = 0;
}

int brellan_encode_read_command(brellan_issue_state *s, brellan_request *r, uint32_t bytes) {
  brellan_req_engine *e = s->e;
  const uint16_t eb = brellan_addr_eb(r->report_addr);
  const uint16_t first = brellan_phys_page(r->report_addr);
  const uint32_t offset = brellan_addr_offset(r->report_addr);
  const uint32_t N = nand_of(s, bytes);
  // The whole span first: nothing goes out for a read the EB cannot hold.
  if (!span_ok(s, eb, r->report_addr, bytes)) {
    kqor_print(KQOR_ERR_PREFIX "%s: read of %u bytes from %u:%u:%u spans LEBs.\n", brellan_engine_name(e), bytes,
               unsigned(eb), unsigned(first), offset);
    s->stats.spans_refused++;
    return -22;
  }
  uint32_t left = N;
  for (uint32_t p = first, o = offset; left; p++, o = 0) {
    const uint32_t size = nand_of(s, brellan_media_page_len(e, eb, uint16_t(p)));
    if (size <= o) continue;
    const uint32_t len = left < size - o ? left : size - o;
    // The page and its NAND offset go to the channel as they are: a NAND
    // offset added to the page's logical start would name a later page
    // whenever chunks carry check bytes.
    // The page's seed words come first, for its logical bytes from where
    // the read starts in the EB's byte space (whole chunks).
    if (s->rand) {
      const uint32_t c = s->geo.chunk_bytes, cn = s->geo.chunk_nand;
      const uint32_t at = brellan_media_page_start(e, eb, uint16_t(p)) + o / cn * c;
      (void)brellan_randomizer_seed_read(s->rand, eb, at, len / cn * c, brellan_media_phys_page(e, eb, uint16_t(p)));
    }
    if (s->ch) brellan_encode_page_read(s->ch, r, eb, uint16_t(p), o, len);
    left -= len;
  }
  return 0;
}

int brellan_issue_erase(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  const uint16_t eb = brellan_addr_eb(r->addr);
  // An erased EB has seed 0 (mode 2) until a new header chunk on its first
  // page draws one: what is written to it without a header (start-up
  // programs) is stored in clear, as a restart, which finds no header
  // there, reads it.
  if (s->rand) brellan_randomizer_clear_eb_seed(s->rand, eb);
  if (s->ch && s->ch->ops.eb_read_count)
    for (uint32_t b = 0; b < BRELLAN_MAX_BANKS; b++)
      if (uint32_t *count = s->ch->ops.eb_read_count(s->ch->ops.ctx, eb, b)) __atomic_store_n(count, 0u, __ATOMIC_SEQ_CST);
  if (s->ch) brellan_encode_erase(s->ch, r, eb);
  s->stats.erases++;
  return 0;
}

int brellan_issue_page_program(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  const uint32_t L = r->length;
  brellan_flush_record_pad_page(e, nullptr);
  s->stats.bytes_programmed += L;
  const bool late = s->segments_since_irq > 9;
  uint32_t report;
  if (r->data_kind == BRELLAN_DATA_ZEROS) {
    report = late ? BRELLAN_PKT_REPORT : 0;
    brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_FILL, L, 0, 0, 0, report);
  } else {
    if (s->ring && r->dma_map) {
      brellan_dma_map_state c;
      brellan_dma_cursor_open(&c, s->ring, r, nullptr, BRELLAN_DMA_QUEUE_WRITE);
      brellan_map_request_dma(&c, L);
      brellan_check_request_transfer(&c);
    }
    report = ((r->flags & REQ_FLUSH_TRACKED) && !late) ? 0 : BRELLAN_PKT_REPORT;
    brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_COPY, L, 0, 0, 0, report);
  }
  // Only a command that carries the report bit is ever reported: a program
  // whose command does not waits for the flush records of its pages when
  // it is flush-tracked, and for nothing of the packetizer in any case. A
  // packetizer wait would end only when a later command reports (an append
  // stream's), so never on an idle pipeline.
  if (!report) r->pkt_last = r->pkt_first;
  // The pages are walked after their data is queued: a page that fills is
  // triggered at once, and the trigger must find its bytes in the buffer.
  brellan_append_pos pos{brellan_addr_eb(r->addr), brellan_addr_offset(r->addr)};
  if (brellan_flush_advance(e, &pos, r, L) != 0 && e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 1);
  if (report) s->segments_since_irq = 0;
  else s->segments_since_irq++;
  norwyn_spin_lock_irqsave(&e->flush_lock);  // the worker reads it under this lock
  e->flush_deadline = 0;
  norwyn_spin_unlock_irqrestore(&e->flush_lock);
  brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
  return 0;
}

int brellan_issue_read(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  r->read_banks = 0;
  uint32_t L = 0;
  if (!r->contig_head || r->contig_head == r)
    for (const brellan_request *c = r; c; c = c->contig_next) L += c->length;
  const uint32_t kind = r->data_kind;
  if (kind == BRELLAN_DATA_ZEROS) {
    depkt(s, r, BRELLAN_DEPKT_CMD_ZEROS, L);
    map_read(s, r, 0);
    return 0;
  }
  if (L == 0) {
    map_read(s, r, 0);
    return 0;
  }
  const bool tagged = kind == BRELLAN_DATA_PACKETS && !s->geo.bypass_ecc && r->packet_size;
  const uint32_t C = s->geo.chunk_bytes;
  const uint16_t eb = brellan_addr_eb(r->addr);
  const uint32_t M = L + (tagged ? 8u * (L / r->packet_size) : 0u);
  uint32_t X = brellan_addr_offset(r->addr);
  const uint32_t h = X % C;
  X -= h;
  uint32_t R = M + h;
  uint32_t skipped = 0, partial = 0, drop = s->pending_discard;
  uint32_t drop_partial = 0, deliver_partial = 0;
  uint64_t first_tag = r->packet_seq;
  const uint32_t chunks = r->agc;
  if (chunks > 0 && uint64_t(chunks) * C > h) {
    const uint32_t media_skip = chunks * C - h;
    X += chunks * C;
    R = R > chunks * C ? R - chunks * C : 0;
    if (tagged) {
      const uint32_t S = r->packet_size + 8u;
      const uint32_t whole = media_skip / S, rel = media_skip % S;
      // The packet the first chunk starts inside is delivered unchecked:
      // the rest of its header dropped, the rest of its payload delivered.
      skipped = media_skip - 8u * whole - (rel < 8u ? rel : 8u);
      if (rel) {
        drop_partial = rel < 8u ? 8u - rel : 0u;
        deliver_partial = S - (rel > 8u ? rel : 8u);
      }
      partial = deliver_partial;
      first_tag += whole + (rel ? 1u : 0u);
    } else {
      skipped = media_skip;
    }
  } else {
    drop += h;
  }
  const uint32_t Rr = (R + C - 1) / C * C;
  r->report_addr = to_phys(s, eb, X);
  // A refused read leaves the stream as it was: only the earlier pending
  // discard is dropped, nothing of this read is queued.
  if (!span_ok(s, eb, r->report_addr, Rr)) {
    brellan_encode_read_command(s, r, Rr);  // reports and refuses
    brellan_issue_drop_pending(s, r);
    fail_request(r, -22);
    return -22;
  }
  // The NAND reads go out before the depacketizer words that consume
  // their bytes (the earlier read's leftover is in the read FIFO already).
  brellan_encode_read_command(s, r, Rr);
  s->stats.bytes_read += Rr;
  depkt(s, r, BRELLAN_DEPKT_CMD_DROP, drop);
  depkt(s, r, BRELLAN_DEPKT_CMD_DROP, drop_partial);
  depkt(s, r, BRELLAN_DEPKT_CMD_DELIVER, deliver_partial);
  s->pending_discard = Rr - R;
  uint32_t V = L - skipped - partial;
  if (kind == BRELLAN_DATA_CHECK_READ && V > 8u) {
    depkt(s, r, BRELLAN_DEPKT_CMD_DROP, V - 8u);
    V = 8u;
  }
  if (tagged) {
    const uint8_t opcode = r->opcode ? r->opcode : s->geo.default_opcode;
    check_tags(s, r, V, first_tag, opcode);
  } else {
    depkt(s, r, BRELLAN_DEPKT_CMD_DELIVER, V);
  }
  map_read(s, r, skipped);
  return 0;
}

int brellan_issue_masked_page_read(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  r->read_banks = 0;
  const uint8_t *mask = reinterpret_cast<const uint8_t *>(uintptr_t(r->packet_count));
  const uint16_t eb = brellan_addr_eb(r->addr);
  const uint32_t X = brellan_addr_offset(r->addr);
  const uint32_t C = s->geo.chunk_bytes, S = r->packet_span, H = r->eb_header_bytes;
  uint16_t page;
  uint32_t in_page;
  brellan_media_pos_to_page(e, eb, X, &page, &in_page);
  const uint32_t PS = brellan_media_page_len(e, eb, page);
  brellan_issue_drop_pending(s, r);
  if (!mask || S == 0) {
    fail_request(r, -22);
    return -22;
  }
  // Two walks of the runs: the first finds what is read (A, T) and the
  // pending discard, the second, after the NAND reads, queues the deliver
  // and drop words that consume those bytes.
  uint32_t A = 0, T = 0, skipped = 0, pending = 0, lead = 0;
  for (int pass = 0; pass < 2; pass++) {
    const bool emit = pass == 1;
    if (emit) depkt(s, r, BRELLAN_DEPKT_CMD_DROP, lead);
    uint32_t first;
    if (page == 0) {
      A = H;
      T = PS > H ? PS - H : 0;
      first = S;
    } else {
      A = 0;
      T = PS;
      first = S - ((X - H) % S);
    }
    uint32_t K = r->agc * C;
    skipped = 0;
    auto bit = [&](uint32_t i) { return i < 1024u && (mask[i / 8u] >> (i % 8u)) & 1u; };
    uint32_t remaining = T, i = 0, run = 0;
    bool b = bit(0), first_run = true;
    uint32_t this_len = first < remaining ? first : remaining;
    auto skip_k = [&](uint32_t &rr, bool deliver) {
      const uint32_t k = rr < K ? rr : K;
      A += k;
      T -= k;
      K -= k;
      rr -= k;
      if (deliver) skipped += k;
    };
    while (remaining) {
      run += this_len;
      remaining -= this_len;
      i++;
      if (!remaining) break;
      this_len = S < remaining ? S : remaining;
      if (bit(i) == b) continue;
      uint32_t rr = run;
      if (first_run && !b) {
        const uint32_t whole = rr / C * C;
        A += whole;
        T -= whole;
        rr -= whole;
      }
      if (K) skip_k(rr, b);
      if (emit) depkt(s, r, b ? BRELLAN_DEPKT_CMD_DELIVER : BRELLAN_DEPKT_CMD_DROP, rr);
      first_run = false;
      b = !b;
      run = 0;
    }
    uint32_t rr = run;
    if (K) skip_k(rr, b);
    if (b) {
      if (emit) depkt(s, r, BRELLAN_DEPKT_CMD_DELIVER, rr);
      if (!emit) pending = 0;
    } else {
      const uint32_t whole = rr / C * C;
      T -= whole;
      if (!emit) pending = rr - whole;
    }
    if (pass == 0) {
      // NAND reads move whole chunks: the bytes from the chunk start to A
      // are dropped first and the read's end is rounded up into the
      // pending discard, so the stream stays in step whatever H is.
      lead = A % C;
      A -= lead;
      T += lead;
      const uint32_t tail = (C - T % C) % C;
      T += tail;
      pending += tail;
      r->report_addr = brellan_phys_addr(eb, page, A / C * s->geo.chunk_nand);
      if (brellan_encode_read_command(s, r, T) != 0) {
        fail_request(r, -22);
        return -22;
      }
      s->stats.bytes_read += T;
    }
  }
  s->pending_discard = pending;
  map_read(s, r, skipped);
  return 0;
}
