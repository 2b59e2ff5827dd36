// Request pool; see brellan_pool.h.
#include "kernel/brellan/engine/brellan_pool.h"

#include <cerrno>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_slab.h"
#include "kernel/port/util/kqor_string.h"

namespace {

// Keeps an engine's requests and I/O contexts on two free lists, filled once at bring-up from two
// caches shared by the engines. The caches must exist before an engine's allocator is initialised
// and must outlive it, since teardown gives the objects back to them. Allocation unlinks records
// under `req_lock` and sets them up after dropping it; the free functions relink them and wake
// sleepers. A request and its context point at each other while paired, and either free function
// cuts both pointers.
struct request_cache {
  kqor_cache cache;
  norwyn_spinlock lock;  // "mem-cache-lock"
  bool created;
};

// Static storage starts zeroed, so `created` reads false until create_cache succeeds.
request_cache g_request_cache;
request_cache g_ioctx_cache;

// On failure the lock is destroyed again and `created` stays false, so destroy_cache then skips
// this cache.
int create_cache(request_cache *c, const char *name, uint32_t size, uint32_t align) {
  norwyn_init_spin(&c->lock, "mem-cache-lock");
  int rc = __kqor_create_cache(&c->cache, name, size, align);
  if (rc) {
    norwyn_destroy_spin(&c->lock);
    return rc;
  }
  c->created = true;
  return 0;
}

// Does nothing for a cache that was not created, so a second call or a call after a failed init is
// harmless.
void destroy_cache(request_cache *c) {
  if (!c->created) return;
  kqor_cache_destroy(&c->cache);
  norwyn_destroy_spin(&c->lock);
  c->created = false;
}

brellan_request *request_of(brellan_link *l) { return brellan_container_of(l, brellan_request, link); }
norwyn_ioctx *ioctx_of(brellan_link *l) { return brellan_container_of(l, norwyn_ioctx, link); }

// Call with `req_lock` held. It broadcasts because sleepers differ: a chained allocation needs
// just a request, the other kind a context as well, and waking a single one might pick a caller
// that still cannot go on. Sleepers left short set the bit again.
void wake_waiters(brellan_req_engine *e) {
  if (brellan_flag_test_and_clear(e, BRELLAN_PF_POOL_WAITERS)) norwyn_condvar_broadcast(&e->req_cv);
}

}  // namespace

// Leaves both caches created or neither.
int brellan_request_caches_init(void) {
  int rc = create_cache(&g_request_cache, "brellan_request", BRELLAN_REQUEST_OBJECT_BYTES, BRELLAN_REQUEST_ALIGN);
  if (rc) return rc;
  rc = create_cache(&g_ioctx_cache, "norwyn_ioctx", NORWYN_IOCTX_OBJECT_BYTES, NORWYN_IOCTX_ALIGN);
  if (rc) {
    destroy_cache(&g_request_cache);
    return rc;
  }
  return 0;
}

void brellan_request_caches_destroy(void) {
  destroy_cache(&g_request_cache);
  destroy_cache(&g_ioctx_cache);
}

// Also cleans up a partly filled pool when initialisation fails. It frees what is on the free
// lists; records still held by callers are reported, not reclaimed.
void brellan_destroy_request_allocator(brellan_req_engine *e) {
  if (!e->pool_ready) return;
  uint32_t freed_req = 0, freed_ctx = 0;
  while (!brellan_list_empty(&e->req_free)) {
    brellan_link *l = e->req_free.next;
    brellan_list_del(l);
    brellan_request *r = request_of(l);
    if (r->own_dma_map) kqor_dma_map_free(r->own_dma_map);
    kqor_cache_free(&g_request_cache.cache, r);
    freed_req++;
  }
  while (!brellan_list_empty(&e->ioctx_free)) {
    brellan_link *l = e->ioctx_free.next;
    brellan_list_del(l);
    norwyn_ioctx *c = ioctx_of(l);
    if (c->sgl) kqor_sgl_destroy(c->sgl);
    kqor_cache_free(&g_ioctx_cache.cache, c);
    freed_ctx++;
  }
  // The pool totals count records put on the lists at fill time, so a difference is the number
  // still out.
  if (freed_req != e->pool_requests || freed_ctx != e->pool_ioctxs)
    kqor_print(KQOR_ERR_PREFIX "%s: %u requests and %u IO contexts were not returned to the pool\n",
               brellan_engine_name(e), e->pool_requests - freed_req, e->pool_ioctxs - freed_ctx);
  if (e->env.memstat) qor_memstat_sub(e->env.memstat, uint64_t(freed_req) * BRELLAN_REQUEST_OBJECT_BYTES +
                                                          uint64_t(freed_ctx) * NORWYN_IOCTX_OBJECT_BYTES);
  e->req_free_count = e->ioctx_free_count = 0;
  e->pool_requests = e->pool_ioctxs = 0;
  norwyn_condvar_destroy(&e->req_cv);
  norwyn_destroy_spin(&e->req_lock);
  e->pool_ready = false;
}

int brellan_initialize_request_allocator(brellan_req_engine *e) {
  const char *name = brellan_engine_name(e);
  brellan_list_init(&e->req_free);
  brellan_list_init(&e->ioctx_free);
  e->req_free_count = e->ioctx_free_count = 0;
  e->pool_requests = e->pool_ioctxs = 0;
  norwyn_condvar_init(&e->req_cv, "qor_req_cv");
  norwyn_init_spin(&e->req_lock, "qor_req_lk");
  brellan_flag_clear(e, BRELLAN_PF_POOL_WAITERS);
  // One vector per 4096 bytes, rounded up, plus 2, and at least 257. A 1 MiB transfer gives 256 +
  // 2 = 258; 512 KiB gives 130 and is raised to 257.
  uint32_t v = (e->geo.max_transfer_bytes + 4095u) / 4096u + 2u;
  e->sgl_vectors = v > 257u ? v : 257u;
  // Set before the checks below, because brellan_destroy_request_allocator returns at once while
  // it is false and the condvar and lock would be left behind.
  e->pool_ready = true;

  // An empty pool would leave every waiting allocation asleep for good.
  if (e->max_requests < 1) {
    kqor_print(KQOR_ERR_PREFIX "norwyn: %s: max_requests %d: the pipeline needs at least 1 request.\n", name,
               e->max_requests);
    brellan_destroy_request_allocator(e);
    return -EINVAL;
  }
  if (!g_request_cache.created || !g_ioctx_cache.created) {
    kqor_print(KQOR_ERR_PREFIX "norwyn: %s: unable to allocate %d requests. Try using the max_requests module "
                               "parameter.\n",
               name, e->max_requests);
    brellan_destroy_request_allocator(e);
    return -ENOMEM;
  }
  // Each pass adds one request and one context. The exit test sits at the end of the pass, so
  // success means complete pairs; a `break` leads to the teardown below.
  for (int32_t i = 1;; i++) {
    brellan_request *r =
        static_cast<brellan_request *>(kqor_cache_alloc_node(&g_request_cache.cache, 1, e->env.node));
    kqor_dma_map *map = r ? kqor_dma_map_alloc(1, e->env.node) : nullptr;
    if (!r || !map) {
      if (r) kqor_cache_free(&g_request_cache.cache, r);
      kqor_print(KQOR_ERR_PREFIX "norwyn: %s: unable to allocate %d requests. Try using the max_requests module "
                                 "parameter.\n",
                 name, e->max_requests);
      break;
    }
    kqor_memset(r, 0, sizeof(*r));
    // Must follow the memset, which would wipe the pointer and lose the map.
    r->own_dma_map = map;
    r->pipeline = e->pipeline;
    r->engine = e;
    // The request is listed and counted before its context is allocated, so teardown finds it if
    // the context fails.
    brellan_list_add_front(&e->req_free, &r->link);
    e->req_free_count++;
    e->pool_requests++;
    if (e->env.memstat) qor_memstat_add(e->env.memstat, BRELLAN_REQUEST_OBJECT_BYTES);

    norwyn_ioctx *c = static_cast<norwyn_ioctx *>(kqor_cache_alloc_node(&g_ioctx_cache.cache, 1, e->env.node));
    int rc = -ENOMEM;
    if (c) {
      kqor_memset(c, 0, sizeof(*c));
      rc = kqor_sgl_alloc_nvec(e->env.pdev, e->env.node, &c->sgl, e->sgl_vectors);
    }
    if (rc) {
      // This context is not on a list yet, so teardown would miss it.
      if (c) kqor_cache_free(&g_ioctx_cache.cache, c);
      kqor_print(KQOR_ERR_PREFIX "norwyn: %s: unable to allocate %d IO contexts. Try using the max_requests module "
                                 "parameter.\n",
                 name, e->max_requests);
      break;
    }
    c->pipeline = e->pipeline;
    c->engine = e;
    brellan_list_add_front(&e->ioctx_free, &c->link);
    e->ioctx_free_count++;
    e->pool_ioctxs++;
    if (e->env.memstat) qor_memstat_add(e->env.memstat, NORWYN_IOCTX_OBJECT_BYTES);
    if (i >= e->max_requests) {
      // The low-water mark starts at the full pool and take_request lowers it.
      e->req_free_low = e->req_free_count;
      return 0;
    }
  }
  e->req_free_low = e->req_free_count;
  brellan_destroy_request_allocator(e);
  return -ENOMEM;
}

namespace {

// With req_lock held: waits until the lists hold what the caller needs.
// False when it may not wait, or when nothing could ever be freed.
bool wait_for_records(brellan_req_engine *e, uint32_t wait_flag, bool need_ctx) {
  while (brellan_list_empty(&e->req_free) || (need_ctx && brellan_list_empty(&e->ioctx_free))) {
    // With no records in the pool at all, no free could ever end the sleep.
    if (!(wait_flag & BRELLAN_ALLOC_WAIT) || e->pool_requests == 0 || (need_ctx && e->pool_ioctxs == 0))
      return false;
    // Set under `req_lock`, which the free functions also take, so a free cannot slip in between
    // the list check and the bit. The loop then checks again, as another caller may have taken the
    // record first.
    brellan_flag_set(e, BRELLAN_PF_POOL_WAITERS);
    norwyn_condvar_wait(&e->req_cv, &e->req_lock);
  }
  return true;
}

// Needs `req_lock` held and a list that is not empty; wait_for_records ensures the latter.
brellan_request *take_request(brellan_req_engine *e) {
  brellan_link *l = e->req_free.next;
  brellan_list_del(l);
  e->req_free_count--;
  if (e->req_free_count < e->req_free_low) e->req_free_low = e->req_free_count;
  return request_of(l);
}

}  // namespace

norwyn_ioctx *brellan_alloc_request(brellan_req_engine *e, uint32_t wait_flag) {
  if (!e->pool_ready || brellan_engine_channel_bad(e)) return nullptr;
  norwyn_spin_lock_irqsave(&e->req_lock);
  // Waits for both records before taking either, so a sleeper never holds a request while it lacks
  // a context.
  if (!wait_for_records(e, wait_flag, true)) {
    norwyn_spin_unlock_irqrestore(&e->req_lock);
    return nullptr;
  }
  brellan_request *r = take_request(e);
  brellan_link *l = e->ioctx_free.next;
  brellan_list_del(l);
  e->ioctx_free_count--;
  norwyn_spin_unlock_irqrestore(&e->req_lock);

  norwyn_ioctx *c = ioctx_of(l);
  c->request = r;
  c->pipeline = e->pipeline;
  c->done = 0;
  if (c->sgl) kqor_sgl_reset(c->sgl);
  r->pipeline = e->pipeline;
  r->engine = e;
  // The fields set below must follow this call so that they hold their values for this use.
  brellan_init_request(r);
  r->outstanding = 1;
  r->ioctx = c;
  r->sgl = c->sgl;
  return c;
}

// Takes a request without a context. With no head yet it becomes the head, is stored in
// `head_slot` if there is one, and counts itself as outstanding; otherwise it joins the tail of
// the head's members. The member list is changed outside `req_lock`, so a chain must be built by
// one thread at a time.
brellan_request *brellan_alloc_chained_request(brellan_req_engine *e, uint32_t wait_flag, brellan_request **head_slot) {
  if (!e->pool_ready || brellan_engine_channel_bad(e)) return nullptr;
  norwyn_spin_lock_irqsave(&e->req_lock);
  if (!wait_for_records(e, wait_flag, false)) {
    norwyn_spin_unlock_irqrestore(&e->req_lock);
    return nullptr;
  }
  brellan_request *r = take_request(e);
  norwyn_spin_unlock_irqrestore(&e->req_lock);

  r->pipeline = e->pipeline;
  r->engine = e;
  brellan_init_request(r);
  r->ioctx = nullptr;
  if (head_slot && *head_slot) {
    brellan_request *head = *head_slot;
    brellan_list_add_tail(&head->members, &r->members);
    brellan_request_add_member(head);
  } else {
    r->outstanding = 1;
    if (head_slot) *head_slot = r;
  }
  return r;
}

// Returns an attached context along with the request.
void brellan_free_request(brellan_request *r) {
  brellan_req_engine *e = r->engine;
  norwyn_ioctx *c = r->ioctx;
  // The links are cut before the records are listed, because another thread may take them as soon
  // as the lock drops.
  r->ioctx = nullptr;
  if (c) c->request = nullptr;
  norwyn_spin_lock_irqsave(&e->req_lock);
  brellan_list_add_front(&e->req_free, &r->link);
  e->req_free_count++;
  if (c) {
    brellan_list_add_front(&e->ioctx_free, &c->link);
    e->ioctx_free_count++;
  }
  wake_waiters(e);
  norwyn_spin_unlock_irqrestore(&e->req_lock);
}

void brellan_free_ioctx(norwyn_ioctx *c) {
  brellan_req_engine *e = c->engine;
  // The request stays with its holder. Clearing its pointer keeps a later brellan_free_request
  // from listing this context a second time.
  if (c->request) c->request->ioctx = nullptr;
  c->request = nullptr;
  norwyn_spin_lock_irqsave(&e->req_lock);
  brellan_list_add_front(&e->ioctx_free, &c->link);
  e->ioctx_free_count++;
  wake_waiters(e);
  norwyn_spin_unlock_irqrestore(&e->req_lock);
}

void brellan_pool_get_stats(brellan_req_engine *e, brellan_pool_stats *st) {
  // One hold of the lock makes the five numbers agree with each other.
  norwyn_spin_lock_irqsave(&e->req_lock);
  st->requests_free = e->req_free_count;
  st->ioctxs_free = e->ioctx_free_count;
  st->requests_low = e->req_free_low;
  st->requests_total = e->pool_requests;
  st->ioctxs_total = e->pool_ioctxs;
  norwyn_spin_unlock_irqrestore(&e->req_lock);
}
