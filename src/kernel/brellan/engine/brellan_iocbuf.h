// I/O control buffers: pools of preallocated, DMA-mappable driver buffers
// that appends carry as metadata (EB openers "ebo", EB footers "ebf", EB
// index records "ebi").
//
// A pool holds up to 32 buffers, each with its own scatter-gather list and
// DMA map. A slot is owned by whoever sets its in-use bit first (atomic OR),
// so take and release need no lock and the dispatcher and the completion
// side may use one pool at once. Allocation failures undo the whole pool.
#pragma once

#include <cstdint>

#include "kernel/port/shim/kscatter.h"

struct brellan_request;

#define BRELLAN_IOC_MAX_SLOTS 32u
#define BRELLAN_IOC_NO_SLOT 0xFFFFFFFFu
#define BRELLAN_IOC_IN_USE 0x1u
#define BRELLAN_IOC_MAPPED 0x2u

#define BRELLAN_EBO_SLOTS 8u
#define BRELLAN_EBF_SLOTS 10u
#define BRELLAN_EBI_SLOTS 32u
#define BRELLAN_EBF_BYTES 18200u

struct brellan_ioc_pool {
  uint32_t last;
  uint32_t size;
  uint32_t slots;
  uint32_t slot_flags[BRELLAN_IOC_MAX_SLOTS];  // atomic
  void *buf[BRELLAN_IOC_MAX_SLOTS];
  kqor_sgl *sgl[BRELLAN_IOC_MAX_SLOTS];
  kqor_dma_map *map[BRELLAN_IOC_MAX_SLOTS];
  const char *name;
};

// Buffer sizes of the three pools.
uint32_t brellan_ebo_buffer_bytes(uint32_t ecc_chunk_data_bytes);
uint32_t brellan_ebi_buffer_bytes(uint32_t sector_bytes, uint32_t max_transfer_bytes);

// 0, or -12 with the pool freed again. `device` names the card in messages.
int brellan_ioc_buffers_alloc(brellan_ioc_pool *pool, uint32_t slots, uint32_t size, kqor_pci_dev *pdev, int node,
                              const char *device, const char *name);
void brellan_ioc_buffers_free(brellan_ioc_pool *pool);
// A free slot (now in use), or BRELLAN_IOC_NO_SLOT.
uint32_t brellan_ioc_take(brellan_ioc_pool *pool);
// A negative (or out of range) slot is ignored.
void brellan_ioc_release(brellan_ioc_pool *pool, int32_t slot);
void brellan_ioc_release_mask(brellan_ioc_pool *pool, uint32_t mask);
// Pages of one buffer as DMA descriptors count them: ceil(size / 4096) + 2.
uint32_t brellan_ioc_pages(const brellan_ioc_pool *pool);
static inline uint32_t brellan_ioc_pages_of(uint32_t size) { return (size + 4095u) / 4096u + 2u; }

// DMA-maps the slot's buffer for the device to read and hands its map to
// the issue path's descriptor writer (the engine's map_request_dma hook).
// 0 or a negative errno (the slot stays unmapped on failure).
int brellan_ioc_map_for_request(brellan_request *request, brellan_ioc_pool *pool, uint32_t slot, uint32_t bytes);
