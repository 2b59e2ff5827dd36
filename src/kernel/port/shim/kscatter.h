// Scatter-gather lists and their DMA mapping.
//
// A kqor_sgl is a bounded array of page pieces, filled from kernel buffers
// (kqor_sgl_map_bytes), single pages (kqor_sgl_map_page), block vectors
// given by bus address (kqor_sgl_map_bio) or an already-mapped platform
// scatter list (kqor_sgl_map_scatter). kqor_sgl_dma_map maps every piece for
// one direction (0 to the device: a write; 1 from the device: a read) and
// optionally describes the whole list in a kqor_dma_map; kqor_sgl_dma_slice
// describes any byte range of a mapped list in a map record; the map walkers
// hand out {bus address, length} segments. Pieces whose start is not 8-byte
// aligned travel through a zeroed bounce page: copied in when a write is
// mapped, copied back when a read is unmapped. A bounce page stays with its
// piece until the list is reset or destroyed, so a list can be mapped again
// after an unmap. Unmapping also releases bus addresses that came with
// block vectors and scatter entries.
//
// A new list holds no pieces; its entries are written as pieces are
// appended (each whole), and those at num_vecs and after hold nothing to
// read (a new list's are not even cleared, so allocating a large list
// costs no more than its header). A full list refuses to append (-ENOMEM
// for bytes, block vectors and scatter entries, -EINVAL for a page) and
// nothing is written past it.
// A list belongs to one caller at a time; nothing here locks. Appending may
// wait for bounce pages; mapping and unmapping do not wait.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/port/shim/kqor_pci.h"

struct platform_sg_entry;

#define KQOR_SGL_VEC_BOUNCE 0x1u   // a bounce page is in use
#define KQOR_SGL_VEC_HAS_BUS 0x2u  // the piece came with a bus address
#define KQOR_SGL_DIR_TO_DEVICE 0u
#define KQOR_SGL_DIR_FROM_DEVICE 1u

struct kqor_sgl_vec {
  uint64_t page;                // page number DMA uses (caller's or bounce); 0 for a bus-address piece
  uint32_t offset;              // start within that page
  uint32_t length;              // bytes
  uint64_t bus_address;         // once mapped (or as given); 0 when not mapped
  uint64_t caller_page;         // with a bounce page: the caller's page
  uint32_t caller_offset;       // with a bounce page: the caller's offset
  uint64_t caller_bus_address;  // with a bounce page for a bus-address piece: that address
  uint32_t flags;
};

struct kqor_sgl {
  uint32_t max_vecs;
  uint32_t num_vecs;    // in use
  uint32_t num_mapped;  // mapped for DMA
  uint32_t size;        // total bytes in use
  kqor_pci_dev *pdev;
  uint32_t direction;   // of the current mapping
  kqor_sgl_vec vecs[];
};

struct kqor_dma_map {
  uint32_t offset;      // of the slice within the list
  uint32_t size;        // bytes
  uint32_t count;       // vectors
  uint32_t first_skip;  // bytes of the first vector before the slice
  uint32_t last_trunc;  // bytes of the last vector after the slice
  kqor_sgl_vec *first;
  kqor_sgl_vec *last;
};

struct kqor_dma_segment {
  uint64_t bus_address;
  uint32_t length;
};

// A block request's vector, given by bus address.
struct kqor_bio_vec {
  uint64_t bus_address;
  uint32_t length;
};

int kqor_sgl_alloc_nvec(kqor_pci_dev *pdev, int node, kqor_sgl **list, uint32_t n);
void kqor_sgl_destroy(kqor_sgl *list);
void kqor_sgl_reset(kqor_sgl *list);
uint32_t kqor_sgl_size(const kqor_sgl *list);
uint32_t kqor_sgl_num_mapped(const kqor_sgl *list);

int kqor_sgl_map_bytes(kqor_sgl *list, const void *address, uint32_t length);
int kqor_sgl_map_page(kqor_sgl *list, uint64_t page, uint32_t offset, uint32_t length);
int kqor_sgl_map_bio(kqor_sgl *list, const kqor_bio_vec *vecs, uint32_t count);
int kqor_sgl_map_scatter(kqor_sgl *list, const platform_sg_entry *sg, uint32_t count);

// Number of vectors mapped, or -EINVAL (nothing left mapped by this call).
int kqor_sgl_dma_map(kqor_sgl *list, kqor_dma_map *map, uint32_t direction);
int kqor_sgl_dma_unmap(kqor_sgl *list);
int kqor_sgl_dma_slice(kqor_sgl *list, kqor_dma_map *map, uint32_t offset, uint32_t length);

const kqor_sgl_vec *kqor_sgl_phys_first(const kqor_sgl *list, kqor_dma_segment *segment);
const kqor_sgl_vec *kqor_sgl_phys_next(const kqor_sgl *list, const kqor_sgl_vec *cursor, kqor_dma_segment *segment);

kqor_dma_map *kqor_dma_map_alloc(int wait, int node);
void kqor_dma_map_free(kqor_dma_map *map);
const kqor_sgl_vec *kqor_dma_map_first(const kqor_dma_map *map, kqor_dma_segment *segment);
const kqor_sgl_vec *kqor_dma_map_next(const kqor_dma_map *map, const kqor_sgl_vec *cursor, kqor_dma_segment *segment);
uint32_t kqor_dma_map_nvecs(const kqor_dma_map *map);

void kqor_sgl_dump(const kqor_sgl *list, const kqor_dma_map *map, const char *label, int with_data);

// ---- device request helpers ----
// The request's list, its own map record and the map in use, as fields.
int kqor_request_sgl_dma_map(kqor_sgl *list, kqor_dma_map *own_map, kqor_dma_map **map_in_use, uint32_t direction);
// Destroys the list and clears the reference when `destroy` is nonzero, else resets it.
int brellan_request_sgl_release(kqor_sgl **list, int destroy);
// Maps a kernel buffer, first allocating a list (one vector per page the
// buffer touches) when *list is NULL; a list allocated here is destroyed
// again when the mapping fails.
int kqor_sgl_map_kernel_buffer(kqor_pci_dev *pdev, kqor_sgl **list, const void *address, uint32_t length);

// For any request record with the fields `sgl`, `own_dma_map` and `dma_map`.
template <class Request>
int brellan_request_sgl_dma_map(Request *request, uint32_t direction) {
  return kqor_request_sgl_dma_map(request->sgl, request->own_dma_map, &request->dma_map, direction);
}
template <class Request>
int brellan_request_sgl_dma_unmap(Request *request) {
  return request->sgl ? kqor_sgl_dma_unmap(request->sgl) : 0;
}
// For any device record with the PCI device in the field `pdev`.
template <class Device>
int brellan_sgl_map_kernel_buffer(Device *device, kqor_sgl **list, const void *address, uint32_t length) {
  return kqor_sgl_map_kernel_buffer(device->pdev, list, address, length);
}

// A do-nothing callback for callback slots that must be filled.
int qor_return_zero(void *anything);
