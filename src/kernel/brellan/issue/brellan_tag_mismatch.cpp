/*
 * Handles a header mismatch by finding the issued read that owns the failing depacketizer command
 * and marking it failed. The ring is searched from tail to head by sequence window, and the match
 * is logged before its status is set. A first failure asks for a retry from the read's physical
 * start, while a second one goes to the channel.
 */
#include "kernel/brellan/issue/brellan_tag_mismatch.h"

#include "kernel/brellan/issue/brellan_read_issue.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/util/kqor_string.h"

namespace {

bool is_read(int32_t type) { return type == BRELLAN_REQ_READ || type == BRELLAN_REQ_MASKED_READ; }

brellan_request *owner_of(brellan_req_engine *e, uint32_t tag) {
  // The tag counts the commands done before the failing one, so the failing one has the next
  // 16-bit number: 0xFFFF gives 0.
  const uint32_t failing = (tag + 1u) & 0xFFFFu;
  const uint32_t head = __atomic_load_n(&e->read_head, __ATOMIC_SEQ_CST);
  // head is loaded once, so reads added during the walk are not visited.
  for (uint32_t i = __atomic_load_n(&e->read_tail, __ATOMIC_SEQ_CST); i != head;
       i = (i + 1u) % BRELLAN_READ_RING_SLOTS) {
    brellan_request *r = __atomic_load_n(&e->read_ring[i], __ATOMIC_SEQ_CST);
    if (r && is_read(r->type) && brellan_seq_in_window(failing, r->depkt_first, r->depkt_last, 16)) return r;
  }
  return nullptr;
}

}  // namespace

int brellan_report_magic_mismatch(brellan_issue_state *s, uint32_t tag, const uint32_t words[4]) {
  brellan_req_engine *e = s->e;
  brellan_request *r = owner_of(e, tag);
  if (!r) return 0;
  // Further mismatches of one read count as handled, without logging again or changing its status
  // and retry address.
  if (r->flags & REQ_FAILED) return 1;
  const char *name = brellan_engine_name(e);
  kqor_print(KQOR_ERR_PREFIX
             "%s: magic mismatch %s %s %u+%u size: %u tags [%u %u) (%u) magic request: %lx expected: %x:%x "
             "received: %x:%x\n",
             name, brellan_request_type_name(r->type), brellan_request_data_kind_name(r->data_kind),
             unsigned(brellan_addr_eb(r->addr)), brellan_addr_offset(r->addr), r->length, r->depkt_first,
             r->depkt_last, tag, static_cast<unsigned long>(r->packet_seq), words[3], words[2], words[1], words[0]);
  kqor_print(KQOR_ERR_PREFIX "%s: addr = %u:%u:%u.\n", name, unsigned(brellan_addr_eb(r->report_addr)),
             unsigned(brellan_phys_page(r->report_addr)), brellan_addr_offset(r->report_addr));
  brellan_request_dump(r, "mismatcher");
  __atomic_fetch_or(&r->flags, uint64_t(REQ_FAILED), __ATOMIC_RELEASE);  // the worker polls the flags
  kqor_memset(r->fail_mask, 0, sizeof r->fail_mask);
  // Stands only for a reissued read; the branch below replaces it on the first failure.
  r->status = BRELLAN_EIO;
  if (!(r->flags & REQ_REISSUED)) {
    kqor_print(KQOR_ERR_PREFIX "%s: retrying magic mismatch request.\n", name);
    r->status = BRELLAN_ERETRY;
    r->retry_addr = r->report_addr;
  } else if (e->hooks.fail_channel) {
    e->hooks.fail_channel(e->hooks.ctx, 1);
  }
  return 1;
}

int brellan_issue_depacketizer_failure(void *ctx, uint32_t tag, const uint32_t words[4]) {
  return brellan_report_magic_mismatch(static_cast<brellan_issue_state *>(ctx), tag, words);
}
