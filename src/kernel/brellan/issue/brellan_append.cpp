/*
 * Turns append requests into packetizer commands at the pipeline's append point, and closes and
 * opens EBs around them. brellan_issue_append weighs the request and its fills against the data
 * end, then issues it whole, splits it, or moves it to the next EB. brellan_issue_packets and
 * brellan_issue_fill queue the commands, and advance then moves the point. Index and footer
 * buffers come from the engine's pools and pass to the request that writes them, or go back. The
 * append point lives in append_pos; the media state and the card hold copies that must follow it.
 */
#include "kernel/brellan/issue/brellan_append.h"

#include "kernel/brellan/engine/brellan_flush.h"
#include "kernel/brellan/engine/brellan_iocbuf.h"
#include "kernel/brellan/issue/brellan_pkt_cmd.h"
#include "kernel/port/shim/kqor_log.h"

namespace {

brellan_req_engine *E(brellan_issue_state *s) { return s->e; }

// Passes 1 to the hook, where a failed mapping of the EB opener passes 0. Without a hook it does
// nothing.
void fail_quiet(brellan_issue_state *s) {
  if (s->e->hooks.fail_channel) s->e->hooks.fail_channel(s->e->hooks.ctx, 1);
}

// Moves the append point on by n media bytes (flush records follow).
void advance(brellan_issue_state *s, brellan_request *r, uint32_t n) {
  brellan_req_engine *e = E(s);
  // brellan_flush_advance moves append_pos through the pointer, so the media offset and the card's
  // append point are set from the result, not from n, even when it fails. A zero move or an append
  // point at none changes nothing.
  if (n == 0 || e->append_pos.eb == BRELLAN_NO_EB) return;
  if (brellan_flush_advance(e, &e->append_pos, r, n) != 0) fail_quiet(s);
  s->media.append_offset = e->append_pos.pos;
  brellan_set_append_point(e, brellan_addr_make(e->append_pos.eb, e->append_pos.pos));
}

// The next `bytes` of the request's own data, through the cursor the
// append opened on its list.
void map_data(brellan_issue_state *s, brellan_request *r, uint32_t bytes) {
  if (bytes && s->ring && r->dma_map) brellan_map_request_dma(&s->cur, bytes);
}

// The interrupt bit of a final segment: a chain with members still to come
// asks for it only every tenth segment; everything else always.
uint32_t final_report(brellan_issue_state *s, brellan_request *r) {
  // A request without a head stands for its own chain. While the head has unissued members, a
  // counter of 9 gives no interrupt and 10 gives one; a REQ_SPAN_CHAIN request asks regardless of
  // the counter.
  const brellan_request *head = r->head ? r->head : r;
  if (head->unissued != 0 && !(r->flags & REQ_SPAN_CHAIN)) return s->segments_since_irq > 9 ? BRELLAN_PKT_REPORT : 0;
  return BRELLAN_PKT_REPORT;
}

// The interrupt bit of a command that follows the request's reported final
// segment (or belongs to an append point request): the request's last
// command must be one the card reports, or its completion would wait for
// some later request's report.
uint32_t trailing_report(brellan_issue_state *s, const brellan_request *r) {
  return r && s->report_owed == r ? BRELLAN_PKT_REPORT : 0;
}

// Media bytes from one packet to the next. Without an explicit span it is the payload plus the
// 8-byte header, so 512 gives 520.
uint32_t stride_of(const brellan_request *r) { return r->packet_span ? r->packet_span : r->packet_size + 8u; }

uint32_t media_bytes(brellan_issue_state *s, const brellan_request *r) {
  // Headers count only for tagged packets with ECC in use: 4096 bytes in packets of 512 are 8
  // packets and take 4096 + 64 = 4160 media bytes.
  uint32_t m = r->length;
  if (r->data_kind == BRELLAN_DATA_PACKETS && !s->geo.bypass_ecc && r->packet_size) m += 8u * (r->length / r->packet_size);
  return m;
}

uint32_t payload_of(brellan_issue_state *s, const brellan_request *r, uint32_t media) {
  if (r->data_kind != BRELLAN_DATA_PACKETS || s->geo.bypass_ecc) return media;
  // Inverse of media_bytes for a part of the request: 4160 media bytes at stride 520 and packet
  // size 512 give back 4096. The product is taken in 64 bits because size times media can pass 32.
  const uint32_t S = stride_of(r);
  return uint32_t(uint64_t(r->packet_size) * media / S);
}

// Index entries the request adds.
uint32_t entries_needed(const brellan_request *r) {
  // The count is a space reservation for index_space; zero also tells note_entries that the
  // request is not indexed.
  if (r->data_kind == BRELLAN_DATA_PACKETS || (r->flags & REQ_META_PACKET)) return 3;
  return 0;
}

// Media bytes to keep free for the open index after e_new more entries. Take a capacity of 67, so
// 64 entries per index, with payload 512 and stride 520: 10 entries plus 3 need 8 * (13 + 8) = 168
// bytes, one packet, 520 media bytes. With 65 entries in total f becomes 2, 8 * (65 + 16) = 648
// bytes, two packets, 1040.
uint32_t index_space(brellan_issue_state *s, uint32_t e_new) {
  if (!s->media.index && e_new == 0) return 0;
  if (!s->media.index) return 0;  // no index in this EB: nothing to reserve
  const uint32_t k0 = brellan_eb_index_entries(s->media.index);
  if (k0 == 0 && e_new == 0) return 0;
  const uint32_t cap = brellan_eb_index_capacity(&s->layout);
  // Both fallbacks to 1 keep the divisions below from dividing by zero.
  const uint32_t per = cap > 3 ? cap - 3 : 1;
  const uint32_t P = s->geo.index_payload ? s->geo.index_payload : 1;
  uint32_t bytes;
  if (e_new == 0) {
    bytes = 8u * k0 + 40u;
  } else {
    const uint32_t k = k0 + e_new, f = (k + per - 1) / per;
    bytes = 8u * (k + 8u * f);
  }
  // Rounds up to whole packets, then charges each a full stride, so the reservation keeps the
  // append point on the packet grid.
  return (bytes + P - 1) / P * s->geo.stride;
}

// Filled by emit_index_packet and read back by index_write. Opcode, address and size are those of
// the first packet; index_write multiplies that size by the count, so it relies on packets of
// equal size.
struct emit_cookie {
  uint32_t packets;
  uint8_t opcode;
  uint64_t first;
  uint32_t payload;
};

// Counts the index packets; they go out as one tagged segment once the
// index is formatted (index_write).
void emit_index_packet(void *cookie, uint8_t opcode, uint64_t laddr, const uint8_t *, uint32_t bytes) {
  auto *c = static_cast<emit_cookie *>(cookie);
  if (c->packets++ == 0) {
    c->opcode = opcode;
    c->first = laddr;
    c->payload = bytes;
  }
}

void index_start(brellan_issue_state *s) {
  brellan_req_engine *e = E(s);
  // An index already open is kept. No footer or index mode 0 means no index for the EB.
  if (s->media.index || s->geo.footer_bytes == 0 || s->geo.index_mode == 0) return;
  const uint32_t slot = brellan_ioc_take(&e->ebi);
  uint8_t *buf = slot == BRELLAN_IOC_NO_SLOT ? nullptr : static_cast<uint8_t *>(e->ebi.buf[slot]);
  s->media.append_offset = e->append_pos.pos;
  // Only a return of 1 means the index has taken the buffer; otherwise the slot goes straight
  // back. With no free slot the start is tried with a null buffer.
  if (brellan_eb_index_start(&s->media, buf) == 1) {
    s->index_slot = slot;
  } else if (slot != BRELLAN_IOC_NO_SLOT) {
    brellan_ioc_release(&e->ebi, int32_t(slot));
  }
}

// Writes the open index at the append point (its buffer goes with r).
void index_write(brellan_issue_state *s, brellan_request *r) {
  brellan_req_engine *e = E(s);
  if (!s->media.index) return;
  s->media.append_offset = e->append_pos.pos;
  emit_cookie c{};
  const uint32_t slot = s->index_slot;
  const int packets = brellan_eb_index_write(&s->media, emit_index_packet, &c);
  // Cleared before the outcome is known because this function gives the slot away on either path:
  // to the request when packets were emitted, back to the pool when not.
  s->index_slot = BRELLAN_IOC_NO_SLOT;
  if (packets > 0 && slot != BRELLAN_IOC_NO_SLOT) {
    // One tagged segment: the card numbers the packets from the first
    // index address. The index bytes are queued before the append point
    // moves, as the data's are: a page the index fills is triggered by the
    // move and its trigger must follow every byte of the page.
    r->flags |= REQ_EBI_BUFS;
    // A mask and not a single slot, since one request can write several indexes: a full one in
    // note_entries, then another when the EB closes.
    r->ebi_mask |= 1u << slot;
    brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_TAGGED, c.packets * c.payload, c.payload, c.opcode,
                                        c.first, trailing_report(s, r));
    brellan_ioc_map_for_request(r, &e->ebi, slot, c.packets * c.payload);
    advance(s, r, c.packets * s->geo.stride);
  } else if (slot != BRELLAN_IOC_NO_SLOT) {
    brellan_ioc_release(&e->ebi, int32_t(slot));
  }
}

void note_entries(brellan_issue_state *s, brellan_request *r, uint32_t position, uint32_t first, uint32_t packets) {
  // Called once the packets are issued, with the position where they began, because the append
  // point has moved past them by then.
  if (!s->media.index || entries_needed(r) == 0 || packets == 0) return;
  brellan_eb_index_note(&s->media, position, r->opcode, (r->packet_seq + first) & BRELLAN_ADDR_MASK, packets);
  // An index that must go out is written right behind the data, and a fresh one is started so that
  // later packets of the EB are still recorded.
  if (brellan_eb_index_needs_write(&s->media)) {
    index_write(s, r);
    index_start(s);
  }
}

uint32_t packets_in(const brellan_request *r, uint32_t media) {
  if (r->data_kind != BRELLAN_DATA_PACKETS && r->data_kind != BRELLAN_DATA_RAW_PACKETS) return 0;
  return media / stride_of(r);
}

}  // namespace

void brellan_issue_fill(brellan_issue_state *s, brellan_request *r, uint32_t bytes) {
  if (bytes == 0) return;
  // Fill has no host bytes, so nothing is mapped. When it follows the request's reported final
  // segment it asks for a report too.
  brellan_do_issue_packetizer_command(s->e, r, BRELLAN_PKT_CMD_FILL, bytes, 0, 0, 0, trailing_report(s, r));
  advance(s, r, bytes);
}

void brellan_issue_packets(brellan_issue_state *s, brellan_request *r, uint32_t kind, uint32_t packets,
                           uint32_t payload_bytes, uint32_t advance_bytes, bool final, uint8_t opcode, uint64_t addr) {
  brellan_req_engine *e = E(s);
  uint32_t report = final ? final_report(s, r) : 0;
  if (kind == BRELLAN_DATA_PACKETS && !s->geo.bypass_ecc && packets) {
    // payload_bytes must be a whole multiple of packets, since every tagged command below is sized
    // from this quotient.
    const uint32_t p = payload_bytes / packets;
    const uint8_t chained = (r->flags & REQ_SPAN_CHAIN) ? uint8_t(opcode | 0x08u) : opcode;
    uint32_t n = packets;
    // The last packet of such a chain gets a command of its own with the plain opcode: 8 packets
    // become 7 with the 0x08 bit and 1 without it. With a single packet the loop below does not
    // run.
    bool split_last = final && (r->flags & REQ_SPAN_CHAIN) && (r->flags & REQ_EXTRA_PKT_CMD);
    if (split_last) n--;
    // The card increments only the low word of the address: a run that
    // would carry past 2^32 is issued in two, the second starting at the
    // carried address.
    uint64_t a = addr;
    uint32_t left = n;
    while (left) {
      const uint64_t lo = a & 0xFFFFFFFFull;
      uint32_t run = left;
      // Starting at 0xFFFFFFFE with 5 packets left, the first run is 2 packets; the second starts
      // at 0x100000000 with 3. Only the last command carries the report, so the card does not
      // report the segment before it is complete.
      if (lo + run > 0x100000000ull) run = uint32_t(0x100000000ull - lo);
      const bool last = run == left;
      brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_TAGGED, run * p, p, chained, a,
                                          last && !split_last ? report : 0);
      a = (a + run) & BRELLAN_ADDR_MASK;
      left -= run;
    }
    if (split_last) brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_TAGGED, p, p, opcode, a, report);
  } else if (kind == BRELLAN_DATA_RAW_PACKETS && r->packet_span) {
    brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_COPY, payload_bytes, r->packet_span, 0, 0, report);
  } else {
    brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_COPY, payload_bytes, 0, 0, 0, report);
  }
  if (report) s->segments_since_irq = 0;
  else s->segments_since_irq++;
  // Set before the caller adds fill or index packets, so that trailing_report makes those ask as
  // well. A final segment without a report clears it; a segment that is not final leaves it alone.
  if (final) s->report_owed = report ? r : nullptr;
  // The segment's host bytes are queued before the append point moves: a
  // page the segment fills is triggered by the move, and its trigger must
  // follow every byte of the page, the host's included.
  map_data(s, r, payload_bytes);
  // advance_bytes counts the packet headers and payload_bytes does not, which is why the two are
  // passed separately.
  advance(s, r, advance_bytes);
}

void brellan_append_eb_close(brellan_issue_state *s, brellan_request *r, bool no_stripe) {
  brellan_req_engine *e = E(s);
  const uint16_t eb = e->append_pos.eb;
  if (eb == BRELLAN_NO_EB) return;
  // The index goes first because it must lie before the data end, where the footer begins.
  index_write(s, r);
  const uint32_t D = brellan_issue_data_end(s, eb);
  if (s->media.footer) {
    const uint32_t pages = brellan_issue_eb_pages(s, eb);
    uint16_t page, dpage;
    uint32_t in_page, din_page;
    brellan_media_pos_to_page(e, eb, e->append_pos.pos, &page, &in_page);
    brellan_media_pos_to_page(e, eb, D, &dpage, &din_page);
    const uint32_t T = s->geo.footer_bytes;
    // The footer is written only when the append point has not passed the data end, both lie on
    // the EB's last page, the footer fits in that page, and a flush record is open. Otherwise its
    // buffer is released and the EB closes without one.
    const bool fits = e->append_pos.pos <= D && dpage == page && din_page + T <= brellan_media_page_len(e, eb, page) &&
                      uint32_t(page) + 1u == pages && brellan_flush_has_open(e);
    const uint32_t slot = s->footer_slot;
    if (fits) {
      // From here the request holds the footer buffer, so the state must forget the slot below
      // without releasing it.
      r->ebf_slot = slot;
      r->flags |= REQ_EBF_BUF;
      brellan_issue_fill(s, r, D - e->append_pos.pos);
      brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_COPY, T, 0, 0, 0, BRELLAN_PKT_REPORT);
      brellan_ioc_map_for_request(r, &e->ebf, slot, T);
      advance(s, r, T);
    } else {
      brellan_ioc_release(&e->ebf, int32_t(slot));
    }
    s->media.footer = nullptr;
    s->footer_slot = BRELLAN_IOC_NO_SLOT;
  }
  brellan_flush_record_pad_page(e, r);
  // Padding goes through the flush code and not through advance, so the media copy of the offset
  // is refreshed here.
  s->media.append_offset = e->append_pos.pos;
  if (!no_stripe) {
    const uint32_t pages = brellan_issue_eb_pages(s, eb);
    uint16_t page;
    uint32_t in_page;
    brellan_media_pos_to_page(e, eb, e->append_pos.pos, &page, &in_page);
    // Pages are filled up to a multiple of twice the bank count: with 4 banks and the append point
    // at page 13, pages 13, 14 and 15 are filled and page 16 ends the group. The EB's page count
    // stops it earlier.
    const uint32_t group = 2u * (e->geo.banks ? e->geo.banks : 1u);
    if (s->geo.read_eq)
      while (page < pages && page % group) {
        brellan_issue_fill(s, r, brellan_media_page_len(e, eb, page));
        page++;
      }
    // Extra pages follow only when the append point stands exactly at the end of a reduced EB's
    // usable pages.
    if (s->log.eb_reduced && s->log.eb_reduced(s->log.ctx, eb) && page == pages)
      for (uint32_t i = 0; i < s->geo.extra_pad_pages; i++, page++)
        brellan_issue_fill(s, r, brellan_media_page_len(e, eb, page));
  }
  if (s->log.eb_closed) s->log.eb_closed(s->log.ctx, eb);
}

int brellan_append_eb_open_next(brellan_issue_state *s, brellan_request *r, bool final) {
  brellan_req_engine *e = E(s);
  // Saved before the close moves the append point: the log core receives this position, and the
  // failure message prints it.
  const uint16_t old_eb = e->append_pos.eb;
  const uint32_t old_off = e->append_pos.pos;
  brellan_append_eb_close(s, r, false);
  const uint32_t slot = brellan_ioc_take(&e->ebo);
  int rc;
  if (slot == BRELLAN_IOC_NO_SLOT) {
    kqor_print(KQOR_ERR_PREFIX "%s: out of EB header buffers -- failing channel\n", brellan_engine_name(e));
    rc = -5;
  } else {
    uint64_t point = brellan_addr_make(old_eb, old_off);
    uint32_t len = 0;
    rc = s->log.open_append_eb ? s->log.open_append_eb(s->log.ctx, &point, e->ebo.buf[slot], &len) : -25;
    if (rc == 0) {
      // The request takes the opener buffer only once the log core has succeeded; on failure the
      // slot is released below.
      r->flags |= REQ_EBO_BUF;
      r->ebo_slot = slot;
      e->append_pos.eb = brellan_addr_eb(point);
      e->append_pos.pos = 0;
      s->media.eb = e->append_pos.eb;
      s->media.append_offset = 0;
      s->media.data_end = brellan_issue_data_end(s, e->append_pos.eb);
      // The close has already handed on or released both buffers, so only the pointers are
      // dropped.
      s->media.footer = nullptr;
      s->media.index = nullptr;
      brellan_set_append_point(e, brellan_addr_make(e->append_pos.eb, 0));
      // A request that only advances the append point has no later command, so the opener itself
      // must ask for the report. In an append, the data that follows does.
      brellan_do_issue_packetizer_command(e, r, BRELLAN_PKT_CMD_COPY, len, 0, 0, 0, final ? BRELLAN_PKT_REPORT : 0);
      if (brellan_ioc_map_for_request(r, &e->ebo, slot, len) != 0) {
        // The card would take the opener's bytes from nowhere.
        kqor_print(KQOR_ERR_PREFIX "%s: cannot map the opener of EB %d (%u bytes) -- failing channel\n",
                   brellan_engine_name(e), int(e->append_pos.eb), len);
        if (e->hooks.fail_channel) e->hooks.fail_channel(e->hooks.ctx, 0);
      }
      advance(s, r, len);
      if (s->geo.footer_bytes) {
        const uint32_t f = brellan_ioc_take(&e->ebf);
        uint8_t *buf = f == BRELLAN_IOC_NO_SLOT ? nullptr : static_cast<uint8_t *>(e->ebf.buf[f]);
        // The footer buffer is reserved while the EB opens and held until its close. If
        // preparation fails the slot returns to the pool and the EB goes without a footer.
        if (brellan_eb_footer_prepare(&s->media, buf) == 0 && s->media.footer) {
          s->footer_slot = f;
        } else if (f != BRELLAN_IOC_NO_SLOT) {
          brellan_ioc_release(&e->ebf, int32_t(f));
        }
      }
      index_start(s);
      return 0;
    }
    brellan_ioc_release(&e->ebo, int32_t(slot));
    kqor_print(KQOR_ERR_PREFIX "%s: Out of space for request (%d) (transition started at %d+%d)\n",
               brellan_engine_name(e), rc, int(old_eb), int(old_off));
    // With the append point at none, later appends are refused at the top of brellan_issue_append.
    e->append_pos.eb = BRELLAN_NO_EB;
    e->append_pos.pos = 0;
    s->media.eb = BRELLAN_NO_EB;
    brellan_set_append_point(e, brellan_addr_make(BRELLAN_NO_EB, 0));
    r->addr = brellan_addr_set_eb(r->addr, BRELLAN_NO_EB);
  }
  fail_quiet(s);
  return rc;
}

void brellan_append_in_new_eb(brellan_issue_state *s, brellan_request *r, uint32_t first, uint32_t bytes) {
  brellan_req_engine *e = E(s);
  const uint32_t S = s->geo.stride;
  const uint32_t start = e->append_pos.pos;
  // The second part of a split keeps the address where the data started.
  if (first == 0) r->addr = brellan_addr_make(e->append_pos.eb, start);
  const uint32_t packets = packets_in(r, bytes);
  // This is the request's last data segment, so it is final. The packet addresses go on from the
  // `first` packets already issued.
  brellan_issue_packets(s, r, r->data_kind, packets, payload_of(s, r, bytes), bytes, true, r->opcode,
                        (r->packet_seq + first) & BRELLAN_ADDR_MASK);
  if (r->flags & REQ_PACKETS) {
    // Brings the append point back to the packet grid, counted from H: 1000 bytes past H at stride
    // 520 leaves 480, so 40 bytes are filled.
    const uint32_t H = s->geo.header_bytes, rel = (e->append_pos.pos - H) % S;
    if (rel) brellan_issue_fill(s, r, S - rel);
  }
  note_entries(s, r, start, first, packets);
}

int brellan_issue_append(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  s->report_owed = nullptr;
  // Nothing has been queued yet, so the request can be failed on the spot.
  if (e->append_pos.eb == BRELLAN_NO_EB) {
    r->status = -5;
    r->flags |= REQ_FAILED;
    return -5;
  }
  // The page open now takes this request's first bytes: its flush record
  // counts among those the request's data lies in.
  if (brellan_flush_has_open(e) && r->flush_seq_first == e->flush_seq) r->flush_seq_first = e->flush_seq - 1u;
  // Opened once per request: both parts of a split draw on the same cursor, and the second
  // continues where the first stopped.
  if (s->ring) brellan_dma_cursor_open(&s->cur, s->ring, r, nullptr, BRELLAN_DMA_QUEUE_WRITE);
  const uint16_t eb = e->append_pos.eb;
  const uint32_t O = e->append_pos.pos, H = s->geo.header_bytes, S = s->geo.stride;
  const uint32_t D = brellan_issue_data_end(s, eb);
  // Signed, because the append point can already lie past the data end; room is then negative and
  // neither fit below succeeds.
  const int64_t room = int64_t(D) - int64_t(O);
  const uint32_t M = media_bytes(s, r);
  const bool pk = r->data_kind == BRELLAN_DATA_PACKETS || r->data_kind == BRELLAN_DATA_RAW_PACKETS;
  // R is the smallest run that may be placed before the data end. It stays 0 for other data kinds,
  // which rules out a split.
  uint32_t R = 0;
  if (r->flags & REQ_HALF_SIZE_HIGH) R = r->nand_bytes;
  else if (pk) R = stride_of(r);
  else if (r->data_kind == BRELLAN_DATA_RAW) R = r->length;
  uint32_t F0 = 0;
  // Fill in front of the data up to the next grid position: 600 bytes past H at stride 520 is 80
  // into a packet, so F0 is 440.
  if ((r->flags & REQ_PACKET_DATA) && O > H && (O - H) % S) F0 = S - (O - H) % S;
  if (r->flags & REQ_HALF_SIZE_LOW) {
    uint16_t page;
    uint32_t in_page;
    brellan_media_pos_to_page(e, eb, O + F0, &page, &in_page);
    const uint32_t plen = brellan_media_page_len(e, eb, page);
    uint32_t limit = plen - in_page;
    if (D - (O + F0) < limit) limit = D - (O + F0);
    // The minimum run must not cross the page end or the data end; if it would, the data moves to
    // the next page and then up to the grid. With H 4096, stride 520 and pages of 16384, a run of
    // 520 at 16056 has 328 bytes left: F0 grows by 328 to reach the page end, then by 192 to reach
    // 16576.
    if (R > limit) {
      F0 += plen - in_page;
      const uint32_t rel = (O + F0 - H) % S;
      if (rel) F0 += S - rel;
    }
  }
  uint32_t F1 = 0;
  if (r->flags & REQ_PACKETS) {
    const uint32_t rel = (O + F0 + M - H) % S;
    if (rel) F1 = S - rel;
  }
  // Kept free in the fit tests so that the index can still be written before the data end.
  const uint32_t W = index_space(s, entries_needed(r));
  const uint32_t packets = packets_in(r, M);

  // Whole request: lead fill, data, tail fill and the index reservation fit before the data end.
  if (room >= int64_t(F0) + M + F1 + W) {
    brellan_issue_fill(s, r, F0);
    const uint32_t start = e->append_pos.pos;
    r->addr = brellan_addr_make(eb, start);
    brellan_issue_packets(s, r, r->data_kind, packets, payload_of(s, r, M), M, true, r->opcode,
                          r->packet_seq & BRELLAN_ADDR_MASK);
    brellan_issue_fill(s, r, F1);
    note_entries(s, r, start, 0, packets);
  } else if (room >= int64_t(F0) + W + R && R > 0) {
    // In a split the data runs right up to the data end, so the index must go in front of it. X is
    // where the data will start, and the packets are noted there before they are issued.
    const uint32_t X = O + F0 + W;
    if (s->media.index && packets) {
      brellan_eb_index_note(&s->media, X, r->opcode, r->packet_seq & BRELLAN_ADDR_MASK, packets);
      index_write(s, r);
    }
    // W is a reservation; what the index did not use is filled so that the data starts at the
    // noted X.
    brellan_issue_fill(s, r, X - e->append_pos.pos);
    r->addr = brellan_addr_make(eb, e->append_pos.pos);
    const uint32_t one = D - e->append_pos.pos;
    // With 2600 bytes to the data end and stride 520, 5 packets go here and the next EB continues
    // from packet 5 with M - 2600 bytes. This part is not final, so it asks for no report.
    const uint32_t p1 = pk ? one / stride_of(r) : 0;
    brellan_issue_packets(s, r, r->data_kind, p1, payload_of(s, r, one), one, false, r->opcode,
                          r->packet_seq & BRELLAN_ADDR_MASK);
    if (brellan_append_eb_open_next(s, r, false) == 0) brellan_append_in_new_eb(s, r, p1, M - one);
  } else {
    // Must come before the EB is closed, since the close would write the index. The footer is
    // flagged only when entries are really lost.
    if (room < 0 || (s->media.index && brellan_eb_index_entries(s->media.index) &&
                     room < int64_t(index_space(s, 0)))) {
      // The index no longer fits: the EB goes on without it.
      if (s->media.index) {
        if (brellan_eb_index_entries(s->media.index) && s->media.footer)
          s->media.footer[12] |= BRELLAN_EBF_FLAG_DROPPED;
        brellan_ioc_release(&e->ebi, int32_t(s->index_slot));
        s->index_slot = BRELLAN_IOC_NO_SLOT;
        s->media.index = nullptr;
      }
    }
    if (brellan_append_eb_open_next(s, r, false) == 0) brellan_append_in_new_eb(s, r, 0, M);
  }
  const uint64_t point = brellan_addr_make(e->append_pos.eb, e->append_pos.pos);
  // The append point after the request, also stored in the chain's head, so the head shows the
  // position after its latest issued member.
  r->result_addr = point;
  if (r->head) r->head->result_addr = point;
  if (s->ring && r->dma_map) brellan_check_request_transfer(&s->cur);
  s->report_owed = nullptr;
  return 0;
}

int brellan_issue_set_append_point(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  const uint64_t old = brellan_addr_make(e->append_pos.eb, e->append_pos.pos);
  // Makes the index and fill commands of the close ask for reports, as this request has no data
  // segment to do it.
  s->report_owed = r;
  brellan_append_eb_close(s, r, true);
  s->report_owed = nullptr;
  const uint16_t eb = brellan_addr_eb(r->addr);
  const uint32_t off = brellan_addr_offset(r->addr);
  e->append_pos.eb = eb;
  e->append_pos.pos = off;
  s->media.eb = eb;
  s->media.append_offset = off;
  // Neither a footer nor an index is prepared here, so an EB entered this way is written without
  // them.
  s->media.footer = nullptr;
  s->media.index = nullptr;
  brellan_set_append_point(e, brellan_addr_make(eb, off));
  // A misaligned offset is only logged; the append point has already been set to it.
  if (eb != BRELLAN_NO_EB && s->geo.chunk_bytes && off % s->geo.chunk_bytes) {
    uint16_t page;
    uint32_t in_page;
    brellan_media_pos_to_page(e, eb, off, &page, &in_page);
    kqor_print(KQOR_ERR_PREFIX
               "non-aligned request: offset=%d page size=%d page offset %d chunk size=%d chunk offset=%d\n",
               int(off), int(brellan_media_page_len(e, eb, page)), int(in_page), int(s->geo.chunk_bytes),
               int(off % s->geo.chunk_bytes));
  }
  r->result_addr = brellan_addr_make(eb, off);
  // The request returns the old position in addr, so its target had to be read from there first.
  // The old position is the one before the close.
  r->addr = old;
  return 0;
}

int brellan_issue_advance_append_point(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  s->report_owed = r;
  // Acts only while the EB named by the request is still the append EB. A request that comes late
  // leaves the EB alone and just returns the current append point.
  if (e->append_pos.eb != BRELLAN_NO_EB && e->append_pos.eb == brellan_addr_eb(r->addr))
    brellan_append_eb_open_next(s, r, true);
  s->report_owed = nullptr;
  r->addr = r->result_addr = brellan_addr_make(e->append_pos.eb, e->append_pos.pos);
  return 0;
}

int brellan_issue_close_append_point(brellan_req_engine *e, brellan_request *r) {
  brellan_issue_state *s = brellan_issue_of(e);
  if (!s) return -22;
  s->report_owed = r;
  // Same guard as for advancing, but no EB is opened: the append point stays in the closed EB,
  // behind its footer and fill.
  if (e->append_pos.eb != BRELLAN_NO_EB && e->append_pos.eb == brellan_addr_eb(r->addr))
    brellan_append_eb_close(s, r, false);
  s->report_owed = nullptr;
  r->addr = r->result_addr = brellan_addr_make(e->append_pos.eb, e->append_pos.pos);
  return 0;
}
