// Scatter-gather lists and DMA mapping; see kscatter.h.
#include "kernel/port/shim/kscatter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kernel/port/shim/kqor_dma.h"
#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"
#include "kernel/port/shim/vmalloc_esx.h"
#include "platform/dma.h"

namespace {

constexpr uint32_t kPage = KQOR_PAGE_SIZE;

// Header and entries share one allocation. kqor_sgl_destroy computes the same size again from
// max_vecs, so max_vecs must not change during the list's life.
size_t list_bytes(uint32_t n) { return sizeof(kqor_sgl) + size_t(n) * sizeof(kqor_sgl_vec); }

// Every value other than KQOR_SGL_DIR_FROM_DEVICE counts as to-device.
int platform_dir(uint32_t direction) {
  return direction == KQOR_SGL_DIR_FROM_DEVICE ? KQOR_DMA_FROM_DEVICE : KQOR_DMA_TO_DEVICE;
}

char *page_ptr(uint64_t page, uint32_t offset) {
  return static_cast<char *>(kqor_page_address(page)) + offset;
}

// Frees only pages the list allocated itself; the caller's pages are left alone. Clearing page
// makes a repeated call skip the entry.
void free_bounce_pages(kqor_sgl *list) {
  for (uint32_t i = 0; i < list->num_vecs; i++) {
    kqor_sgl_vec *v = &list->vecs[i];
    if ((v->flags & KQOR_SGL_VEC_BOUNCE) && v->page) {
      kqor_free_page(v->page);
      v->page = 0;
    }
  }
}

// Undoes the mappings kqor_sgl_dma_map made for vectors [0, n); bus
// addresses that came with the pieces are left as they were.
void undo_own_mappings(kqor_sgl *list, uint32_t n) {
  int dir = platform_dir(list->direction);
  for (uint32_t i = 0; i < n; i++) {
    kqor_sgl_vec *v = &list->vecs[i];
    // A mapping is the list's own when the piece came without a bus address, or when a bounce page
    // took the place of the address it came with.
    bool own = !(v->flags & KQOR_SGL_VEC_HAS_BUS) || (v->flags & KQOR_SGL_VEC_BOUNCE);
    if (!own || !v->bus_address || kqor_dma_mapping_error(v->bus_address)) continue;
    kqor_dma_unmap(list->pdev, v->bus_address, v->length, dir);
    // A bounced piece gets its original bus address back, so the list looks as it did before the
    // mapping attempt.
    v->bus_address = (v->flags & KQOR_SGL_VEC_HAS_BUS) ? v->caller_bus_address : 0;
  }
}

}  // namespace

// A list is allocated, filled by the append functions, mapped, walked and unmapped, then reset for
// reuse or destroyed. The capacity n is fixed here: appends fail when it is used up, they do not
// grow the list.
int kqor_sgl_alloc_nvec(kqor_pci_dev *pdev, int node, kqor_sgl **list, uint32_t n) {
  if (!list) return -EINVAL;
  *list = nullptr;
  auto *l = static_cast<kqor_sgl *>(kqor_vmalloc(list_bytes(n)));
  if (!l) return -ENOMEM;
  // Only the header is cleared: every append fills its entry whole and
  // nothing reads an entry past num_vecs, so the entries of a list sized
  // for its largest request are never touched (nor their lazily backed
  // pages faulted in) until a request needs them.
  memset(l, 0, sizeof *l);
  l->max_vecs = n;
  l->pdev = pdev;
  l->direction = KQOR_SGL_DIR_TO_DEVICE;
  *list = l;
  return 0;
}

void kqor_sgl_destroy(kqor_sgl *list) {
  if (!list) return;
  // Unmapping comes before the bounce pages are freed, because for a from-device transfer it
  // copies their contents back to the caller.
  if (list->num_mapped) kqor_sgl_dma_unmap(list);
  free_bounce_pages(list);
  kqor_vfree(list, list_bytes(list->max_vecs));
}

void kqor_sgl_reset(kqor_sgl *list) {
  if (!list) return;
  if (list->num_mapped) kqor_sgl_dma_unmap(list);
  free_bounce_pages(list);
  // Clears only the used entries, so the rest of a large list stays untouched. It needs the old
  // num_vecs and must therefore run before the count is zeroed.
  memset(list->vecs, 0, size_t(list->num_vecs) * sizeof(kqor_sgl_vec));
  list->num_vecs = 0;
  list->num_mapped = 0;
  list->size = 0;
}

uint32_t kqor_sgl_size(const kqor_sgl *list) { return list->size; }
uint32_t kqor_sgl_num_mapped(const kqor_sgl *list) { return list->num_mapped; }

// ---- appending ----
int kqor_sgl_map_bytes(kqor_sgl *list, const void *address, uint32_t length) {
  const char *p = static_cast<const char *>(address);
  while (length) {
    // Pieces appended before a failure stay in the list, with num_vecs and size counting them; the
    // caller has to reset or destroy the list to drop them.
    if (list->num_vecs >= list->max_vecs) return -ENOMEM;
    uint32_t offset = uint32_t(uintptr_t(p) % kPage);
    uint32_t piece = kPage - offset < length ? kPage - offset : length;
    uint64_t page_no = kqor_page_from_virt(p);
    void *page = page_no ? kqor_page_address(page_no) : NULL;
    kassert(page != NULL);
    if (!page) return -EINVAL;
    kqor_sgl_vec *v = &list->vecs[list->num_vecs];
    memset(v, 0, sizeof *v);
    v->page = page_no;
    v->offset = offset;
    v->length = piece;
    list->num_vecs++;
    list->size += piece;
    p += piece;
    length -= piece;
  }
  return 0;
}

int kqor_sgl_map_page(kqor_sgl *list, uint64_t page, uint32_t offset, uint32_t length) {
  // A full list answers -EINVAL here, while the other append functions answer -ENOMEM.
  if (list->num_vecs >= list->max_vecs) return -EINVAL;
  // The first test keeps the subtraction in the second from wrapping, and no sum is formed that
  // could overflow. With 4,096-byte pages, offset 4,000 accepts a length of 96 and refuses 97.
  if (offset > kPage || length > kPage - offset) return -EINVAL;
  kqor_sgl_vec *v = &list->vecs[list->num_vecs];
  memset(v, 0, sizeof *v);
  // A start that is not a multiple of 8 is moved to offset 0 of a bounce page. The real place is
  // kept in caller_page and caller_offset for the copies made when mapping and unmapping. The
  // piece fits, as its length was checked against one page.
  if (offset % 8) {
    uint64_t bounce = kqor_alloc_0_page(KQOR_ALLOC_WAIT);
    // The count has not moved yet, so a failed allocation leaves the list's contents as they were.
    if (!bounce) return -ENOMEM;
    v->caller_page = page;
    v->caller_offset = offset;
    v->page = bounce;
    v->offset = 0;
    v->flags = KQOR_SGL_VEC_BOUNCE;
  } else {
    v->page = page;
    v->offset = offset;
  }
  v->length = length;
  list->num_vecs++;
  list->size += length;
  return 0;
}

int kqor_sgl_map_bio(kqor_sgl *list, const kqor_bio_vec *vecs, uint32_t count) {
  // All pieces are checked before the first is appended, so an -EINVAL leaves the list unchanged.
  // The second loop can still run out of entries or pages after appending some.
  for (uint32_t i = 0; i < count; i++) {
    if (vecs[i].length % 8) {
      kqor_print(KQOR_ERR_PREFIX "%s: Unaligned DMA size: 0x%x, rejecting I/O\n", "kqor_sgl_map_bio",
                 vecs[i].length);
      return -EINVAL;
    }
    // A bounced piece is copied into one page: it must fit there.
    if (vecs[i].bus_address % 8 && vecs[i].length > kPage) {
      kqor_print(KQOR_ERR_PREFIX "%s: Unaligned DMA address with size 0x%x, rejecting I/O\n",
                 "kqor_sgl_map_bio", vecs[i].length);
      return -EINVAL;
    }
  }
  for (uint32_t i = 0; i < count; i++) {
    if (list->num_vecs >= list->max_vecs) return -ENOMEM;
    kqor_sgl_vec *v = &list->vecs[list->num_vecs];
    memset(v, 0, sizeof *v);
    v->length = vecs[i].length;
    v->bus_address = vecs[i].bus_address;
    v->flags = KQOR_SGL_VEC_HAS_BUS;
    if (vecs[i].bus_address % 8) {
      // The processor has to copy a bounced piece, so its bus address must first be turned back
      // into a virtual one. A piece with no such address cannot be bounced and fails.
      void *vaddr = kqor_dma_bus_to_virt(list->pdev, vecs[i].bus_address, vecs[i].length);
      uint64_t caller = vaddr ? kqor_page_from_virt(vaddr) : 0;
      if (!caller) {
        memset(v, 0, sizeof *v);
        return -ENOMEM;
      }
      v->caller_page = caller;
      v->caller_offset = uint32_t(uintptr_t(vaddr) % kPage);
      // Kept because mapping overwrites bus_address with the bounce page's address; the original
      // is put back from here.
      v->caller_bus_address = vecs[i].bus_address;
      uint64_t bounce = kqor_alloc_0_page(KQOR_ALLOC_WAIT);
      if (!bounce) {
        memset(v, 0, sizeof *v);
        return -ENOMEM;
      }
      v->page = bounce;
      v->flags |= KQOR_SGL_VEC_BOUNCE;
      kqor_print(KQOR_ERR_PREFIX "Fixed unaligned DMA: dma_addr=%p vaddr=%p page=%p length=%x\n",
                 (void *)(uintptr_t)vecs[i].bus_address, vaddr, (void *)(uintptr_t)caller, vecs[i].length);
    }
    list->num_vecs++;
    list->size += v->length;
  }
  return 0;
}

// Takes the addresses as already mapped and does no alignment check or bouncing. page stays 0, so
// these entries have no processor address and kqor_sgl_dump prints no data for them.
int kqor_sgl_map_scatter(kqor_sgl *list, const platform_sg_entry *sg, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    if (list->num_vecs >= list->max_vecs) return -ENOMEM;
    kqor_sgl_vec *v = &list->vecs[list->num_vecs];
    memset(v, 0, sizeof *v);
    v->length = sg[i].dma_length;
    v->bus_address = sg[i].dma_address;
    v->flags = KQOR_SGL_VEC_HAS_BUS;
    list->num_vecs++;
    list->size += v->length;
  }
  return 0;
}

// ---- mapping ----
int kqor_sgl_dma_map(kqor_sgl *list, kqor_dma_map *map, uint32_t direction) {
  list->direction = direction;
  list->num_mapped = 0;
  int dir = platform_dir(direction);
  for (uint32_t i = 0; i < list->num_vecs; i++) {
    kqor_sgl_vec *v = &list->vecs[i];
    bool bounce = (v->flags & KQOR_SGL_VEC_BOUNCE) != 0;
    // The bounce page must hold the caller's data before it is mapped for the device to read.
    if (bounce && direction == KQOR_SGL_DIR_TO_DEVICE)
      memcpy(page_ptr(v->page, 0), page_ptr(v->caller_page, v->caller_offset), v->length);
    // Pieces that brought a usable bus address are only counted. A bounced one is mapped even if
    // it brought an address, because the device must use the bounce page.
    if (!(v->flags & KQOR_SGL_VEC_HAS_BUS) || bounce) {
      uint64_t bus = kqor_dma_map_page(list->pdev, v->page, v->offset, v->length, dir);
      if (!bus || kqor_dma_mapping_error(bus)) {
        // Entry i itself was not mapped, so only the entries before it are undone.
        undo_own_mappings(list, i);
        list->num_mapped = 0;
        return -EINVAL;
      }
      v->bus_address = bus;
    }
    list->num_mapped++;
  }
  // The map covers the whole list with nothing trimmed. It points into the list's entries, so it
  // must not be used after the list is reset or destroyed.
  if (map) {
    map->offset = 0;
    map->size = list->size;
    map->count = list->num_mapped;
    map->first_skip = 0;
    map->last_trunc = 0;
    map->first = list->num_mapped ? &list->vecs[0] : nullptr;
    map->last = list->num_mapped ? &list->vecs[list->num_mapped - 1] : nullptr;
  }
  return int(list->num_mapped);
}

int kqor_sgl_dma_unmap(kqor_sgl *list) {
  int dir = platform_dir(list->direction);
  // Walks num_mapped, not num_vecs, so entries appended after the mapping are not touched and a
  // second call does nothing.
  for (uint32_t i = 0; i < list->num_mapped; i++) {
    kqor_sgl_vec *v = &list->vecs[i];
    if (!v->bus_address || kqor_dma_mapping_error(v->bus_address)) continue;
    if (v->flags & KQOR_SGL_VEC_BOUNCE) {
      if (list->direction == KQOR_SGL_DIR_FROM_DEVICE)
        memcpy(page_ptr(v->caller_page, v->caller_offset), page_ptr(v->page, 0), v->length);
      if (v->flags & KQOR_SGL_VEC_HAS_BUS) {
        kqor_dma_unmap(list->pdev, v->bus_address, v->length, dir);
        v->bus_address = v->caller_bus_address;
      }
    }
    kqor_dma_unmap(list->pdev, v->bus_address, v->length, dir);
    v->bus_address = 0;
  }
  list->num_mapped = 0;
  list->direction = 0;
  return 0;
}

// Describes a byte range of a mapped list without changing the list. With three vectors of 4,096
// bytes, offset 5,000 and length 6,000 start 904 bytes into the second vector. Its 3,192 bytes
// plus the third vector make 7,288, so last_trunc is 1,288 and count is 2.
int kqor_sgl_dma_slice(kqor_sgl *list, kqor_dma_map *map, uint32_t offset, uint32_t length) {
  memset(map, 0, sizeof *map);
  map->offset = offset;
  if (!list->num_mapped) return 0;
  uint32_t i = 0, rest = offset;
  while (i < list->num_mapped && rest >= list->vecs[i].length) rest -= list->vecs[i++].length;
  // An offset at or past the mapped end gives an empty map with count 0, and the answer is still
  // 0.
  if (i == list->num_mapped) return 0;
  map->first = map->last = &list->vecs[i];
  map->first_skip = rest;
  map->count = 1;
  // Summed in 64 bits so that adding whole vectors cannot wrap before the comparison with length.
  uint64_t size = list->vecs[i].length - rest;
  while (size < length) {
    // The range runs past the mapped end: size reports the shorter length really covered, so
    // callers should compare it with what they asked for.
    if (++i == list->num_mapped) {
      map->size = uint32_t(size);
      return 0;
    }
    map->count++;
    size += list->vecs[i].length;
    map->last = &list->vecs[i];
  }
  // For a length of 0 the loop is skipped and this trims all that is left of the single vector,
  // giving one segment of zero bytes.
  map->last_trunc = uint32_t(size - length);
  map->size = length;
  return 0;
}

// ---- walking ----
const kqor_sgl_vec *kqor_sgl_phys_first(const kqor_sgl *list, kqor_dma_segment *segment) {
  if (!list->num_mapped) return nullptr;
  if (segment) *segment = kqor_dma_segment{list->vecs[0].bus_address, list->vecs[0].length};
  return &list->vecs[0];
}

const kqor_sgl_vec *kqor_sgl_phys_next(const kqor_sgl *list, const kqor_sgl_vec *cursor,
                                       kqor_dma_segment *segment) {
  if (!cursor) return nullptr;
  // The index comes from the cursor's position, so the cursor must be an entry of this same list.
  size_t i = size_t(cursor - list->vecs) + 1;
  if (i >= list->num_mapped) return nullptr;
  if (segment) *segment = kqor_dma_segment{list->vecs[i].bus_address, list->vecs[i].length};
  return &list->vecs[i];
}

kqor_dma_map *kqor_dma_map_alloc(int wait, int node) {
  // A nonzero wait picks the ordinary allocation, zero the atomic one. node has no influence.
  void *p = wait ? kqor_malloc(sizeof(kqor_dma_map)) : kqor_malloc_atomic(sizeof(kqor_dma_map));
  // Zeroed so that a map not yet filled has count 0 and walks as empty.
  if (p) memset(p, 0, sizeof(kqor_dma_map));
  return static_cast<kqor_dma_map *>(p);
}

void kqor_dma_map_free(kqor_dma_map *map) {
  if (map) kqor_free(map, sizeof *map);
}

namespace {
// Both trims apply when first and last are the same vector: 4,096 bytes with a skip of 100 and a
// trunc of 50 give a segment 100 bytes further on and 3,946 long.
kqor_dma_segment map_segment(const kqor_dma_map *map, const kqor_sgl_vec *v) {
  uint64_t bus = v->bus_address;
  uint32_t len = v->length;
  if (v == map->first) {
    bus += map->first_skip;
    len -= map->first_skip;
  }
  if (v == map->last) len -= map->last_trunc;
  return kqor_dma_segment{bus, len};
}
}  // namespace

const kqor_sgl_vec *kqor_dma_map_first(const kqor_dma_map *map, kqor_dma_segment *segment) {
  if (!map || !map->count || !map->first) return nullptr;
  if (segment) *segment = map_segment(map, map->first);
  return map->first;
}

const kqor_sgl_vec *kqor_dma_map_next(const kqor_dma_map *map, const kqor_sgl_vec *cursor,
                                      kqor_dma_segment *segment) {
  // The walk ends by comparing with last, not by counting, so the cursor must come from this map.
  // The next vector is simply the following entry, as a list's entries are contiguous.
  if (!map || !cursor || cursor == map->last) return nullptr;
  const kqor_sgl_vec *next = cursor + 1;
  if (segment) *segment = map_segment(map, next);
  return next;
}

uint32_t kqor_dma_map_nvecs(const kqor_dma_map *map) { return map ? map->count : 0; }

// ---- dump ----
void kqor_sgl_dump(const kqor_sgl *list, const kqor_dma_map *map, const char *label, int with_data) {
  kqor_print(KQOR_INFO_PREFIX "%s sglist %p num %u max %u size %u\n", label, (const void *)list, list->num_vecs,
             list->max_vecs, list->size);
  if (map)
    kqor_print(KQOR_INFO_PREFIX "%s map %p offset %u size %u count %u\n", label, (const void *)map, map->offset,
               map->size, map->count);
  for (uint32_t i = 0; i < list->num_vecs; i++) {
    const kqor_sgl_vec *v = &list->vecs[i];
    // This is the start of the page, not of the data; the offset is printed separately. For a
    // bounced entry it is the bounce page.
    const void *vaddr = (with_data && v->page) ? kqor_page_address(v->page) : nullptr;
    kqor_print(KQOR_INFO_PREFIX "%s        mvec %d: vaddr: %p offset: %u size: %d paddr: %p\n", label, int(i), vaddr,
               v->offset, int(v->length), (void *)(uintptr_t)v->bus_address);
    if (map && v == map->first) kqor_print(KQOR_INFO_PREFIX "%s        map first skip %u\n", label, map->first_skip);
    if (map && v == map->last) kqor_print(KQOR_INFO_PREFIX "%s        map last trunc %u\n", label, map->last_trunc);
    if (with_data && v->page) {
      const uint8_t *b = reinterpret_cast<const uint8_t *>(page_ptr(v->page, v->offset));
      // Holds the newline, the offset with its colon, 16 groups of three characters and the
      // terminator, with room for an offset of more than four digits.
      char line[16 * 3 + 16];
      for (uint32_t off = 0; off < v->length; off += 16) {
        int n = snprintf(line, sizeof line, "\n%04d:", int(off));
        for (uint32_t k = off; k < off + 16 && k < v->length; k++) n += snprintf(line + n, sizeof line - n, " %02x", b[k]);
        kqor_print("%s", line);
      }
      kqor_print("\n");
    }
  }
}

// ---- device request helpers ----
int kqor_request_sgl_dma_map(kqor_sgl *list, kqor_dma_map *own_map, kqor_dma_map **map_in_use, uint32_t direction) {
  if (!list) return -EINVAL;
  // The mapping answers a vector count, which is turned into plain 0 for success here. map_in_use
  // is written only on success.
  int rc = kqor_sgl_dma_map(list, own_map, direction);
  if (rc < 0) return rc;
  if (map_in_use) *map_in_use = own_map;
  return 0;
}

// With destroy the caller's pointer is cleared, so a second release does nothing. Otherwise the
// list is emptied but keeps its allocation for the next request.
int brellan_request_sgl_release(kqor_sgl **list, int destroy) {
  if (!list || !*list) return 0;
  if (destroy) {
    kqor_sgl_destroy(*list);
    *list = nullptr;
  } else {
    kqor_sgl_reset(*list);
  }
  return 0;
}

int kqor_sgl_map_kernel_buffer(kqor_pci_dev *pdev, kqor_sgl **list, const void *address, uint32_t length) {
  if (!list) return -EINVAL;
  bool fresh = false;
  if (!*list) {
    uint32_t first = uint32_t(uintptr_t(address) % kPage);
    // Counts the pages the buffer touches, the same number of pieces kqor_sgl_map_bytes makes:
    // offset 4,000 and length 5,000 give 13,095 / 4,096 = 3 with 4,096-byte pages. The sum is
    // 64-bit so a large length cannot wrap.
    uint32_t pages = uint32_t((uint64_t(first) + length + kPage - 1) / kPage);
    int rc = kqor_sgl_alloc_nvec(pdev, -1, list, pages ? pages : 1);
    if (rc) return rc;
    fresh = true;
  }
  int rc = kqor_sgl_map_bytes(*list, address, length);
  // Only a list created by this call is destroyed on failure. A list the caller passed in stays,
  // along with any pieces already appended.
  if (rc && fresh) {
    kqor_sgl_destroy(*list);
    *list = nullptr;
  }
  return rc;
}

int qor_return_zero(void *anything) { return 0; }
