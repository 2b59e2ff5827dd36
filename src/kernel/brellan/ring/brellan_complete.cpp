// The completion run (see brellan_complete.h).
#include "kernel/brellan/ring/brellan_complete.h"

#include "kernel/brellan/engine/brellan_iocbuf.h"
#include "kernel/brellan/engine/brellan_resource.h"
#include "kernel/port/shim/kqor_time.h"

namespace {

// Finishes harvested requests in two passes over one list. The first pass returns engine resources
// while the links are intact, then a pending redispatch is turned into queued work. The second
// pass unlinks the requests one by one, sends failed reads to the retry code, and takes the rest
// through release_buffers and their chain member. Requests ready to be freed gather on a local
// list, which is emptied at the end.
constexpr int32_t kNeedsRetry = -1024, kHeaderOnly = -1025;

// Everything of R before its member of the chain is done; answers whether
// an "ebo" buffer was released.
bool release_buffers(brellan_completion *c, brellan_request *r) {
  brellan_req_engine *e = c->e;
  r->flags |= REQ_COMPLETED;
  bool ebo = false;
  if (r->flags & REQ_EBO_BUF) {
    brellan_ioc_release(&e->ebo, int32_t(r->ebo_slot));
    r->flags &= ~REQ_EBO_BUF;
    ebo = true;
  }
  if (r->flags & REQ_EBF_BUF) {
    brellan_ioc_release(&e->ebf, int32_t(r->ebf_slot));
    r->flags &= ~REQ_EBF_BUF;
  }
  if (r->flags & REQ_EBI_BUFS) {
    brellan_ioc_release_mask(&e->ebi, r->ebi_mask);
    r->ebi_mask = 0;
    r->flags &= ~REQ_EBI_BUFS;
  }
  // Runs after the buffer flags are cleared, so the report sees REQ_COMPLETED without them.
  if (c->ops.eb_report)
    for (int32_t i = 0; i < r->eb_count && i < int32_t(BRELLAN_MAX_REQ_EBS); i++) c->ops.eb_report(c->ops.ctx, r->ebs[i], r->flags);
  return ebo;
}

}  // namespace

void brellan_completion_init(brellan_completion *c, brellan_req_engine *e, brellan_rr *rr) {
  *c = brellan_completion{};
  c->e = e;
  c->rr = rr;
  c->last_completion_pass = norwyn_getmicrotime();
}

int brellan_complete_requests(brellan_completion *c, brellan_link *list) {
  brellan_req_engine *e = c->e;
  for (brellan_link *l = list->next; l != list; l = l->next)
    brellan_res_complete(e, brellan_container_of(l, brellan_request, link));
  norwyn_spin_lock_irqsave(&e->sched_lock);
  // Tested and cleared in one hold of sched_lock, after the resources are back, so the queued work
  // can use them.
  if (e->redispatch_wanted) {
    e->redispatch_wanted = 0;
    brellan_flag_set(e, BRELLAN_PF_WORK_QUEUED);
  }
  norwyn_spin_unlock_irqrestore(&e->sched_lock);

  brellan_link free_list;
  brellan_list_init(&free_list);
  while (list->next != list) {
    brellan_link *l = list->next;
    brellan_list_del(l);
    brellan_request *r = brellan_container_of(l, brellan_request, link);
    if (r->status == kNeedsRetry) {
      if ((r->flags & REQ_CHECK_HEADER) && c->ops.header_decodes && c->ops.header_decodes(c->ops.ctx, r)) {
        r->flags |= REQ_FAILED;
        r->status = kHeaderOnly;
      } else if (!(r->flags & REQ_NO_RETRY) && c->rr) {
        c->retried++;
        // A retried request keeps its buffers and is already unlinked. If the retry is refused, it
        // falls through and completes with -1024.
        if (brellan_rr_retry(c->rr, r) == 0) continue;  // re-issued or waiting
      }
    } else if (r->retry_state && c->rr) {
      brellan_rr_done(c->rr, r);
    }
    c->completed++;
    const bool ebo = release_buffers(c, r);
    if (ebo && c->ops.ebo_released) c->ops.ebo_released(c->ops.ctx);
    // The last step that touches r: a synchronous waiter may free it.
    brellan_request_member_done(r, &free_list);
  }
  c->last_completion_pass = norwyn_getmicrotime();
  // A head that points to itself is an empty list.
  if (free_list.next == &free_list) return 0;
  brellan_free_request_chain(&free_list);
  return 1;
}
