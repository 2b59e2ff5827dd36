// The LEB map and media event log of a running pipeline, joined to each
// other and offered to the control plane.
//
// brellan_card_map_create makes the pipeline's event log (brellan/mel) and
// its LEB map (brellan/lebmap) as one pair: the map's stream table
// (brellan_lebmap_mel_ops) runs the log's stream on the map EBs, and the
// log's map table (brellan_mel_map_ops) reads and changes the map's
// masks and statuses and the EB information rows. Both share the map
// mutex "qor_iemh"; the log's own page writes go through the map's page
// write with its read-back check, and its page reads are synchronous reads
// marked REQ_MAP_OWNED, issued while the mutex is held.
//
// It also builds the pipeline's EB geometry (log/eb) over the map's
// records and the information rows, which the EB codes of the control
// plane read, and makes it the request engine's media table: requests are
// cut by the pages and EB sizes the map gives, as the log cuts them. The
// engine's own table comes back when the map goes (the engine must be
// idle then, as it is at bring-up and teardown). The cached sizes of the
// rows are dropped whenever the map changes records wholesale (load,
// reset) or a retirement changes one (brellan_card_map_sizes_changed).
//
// The brellan_card_* service functions are the map, event log and EB
// geometry slots of the card services table (qor_card_ops,
// core/qor_nand_dev.h); each answers -EINVAL (-ENOENT where the slot says
// so) on a pipeline without a map.
#pragma once

#include <cstdint>

#include "abi/control/control.h"
#include "kernel/brellan/engine/brellan_engine.h"
#include "kernel/brellan/mel/brellan_mel.h"
#include "kernel/log/eb/qor_eb_dev.h"

struct brellan_pipeline;
struct brellan_lebmap;
struct brellan_lebmap_geom;
struct brellan_lebmap_media_ops;

struct brellan_card_map {
  brellan_pipeline *pl;
  brellan_mel mel;
  norwyn_spinlock retire_lock;  // "qor_retire": retirements against the masks
  uint32_t mel_ready;           // the log is initialised (the map exists)
  qor_eb_dev eb;                // EB geometry of the pipeline
  brellan_media_ops engine_media;  // the engine's own table, given back at the end
  void *engine_media_ctx;
};

// 0, -ENOMEM or the map's allocation error; on success pl->lebmap and
// pl->map are set. brellan_card_map_destroy frees both (NULL-safe).
int brellan_card_map_create(brellan_pipeline *pl, const brellan_lebmap_geom *g, const char *name,
                            const brellan_lebmap_media_ops *media);
void brellan_card_map_destroy(brellan_pipeline *pl);
// Every EB's cached sizes go (after a load or reset of the map).
void brellan_card_map_sizes_changed(brellan_pipeline *pl);
// The channel's ECC chunk geometry changed (a restart with the ECC bypass
// switched, as raw mode does): the map and the EB geometry take the new
// chunk sizes, every EB's bank layouts are computed again from its masks
// (so its pages are those of the new chunks) and the cached sizes go.
// Nothing changes when the sizes are the map's already.
void brellan_card_map_chunks_changed(brellan_pipeline *pl, uint32_t chunk_media, uint32_t chunk_data, bool ecc_bypass);

// ---- the completion path (worker thread) ----
// A read recovered by rebuilding pad `pad` of `bank` from the parity: the
// die (in every plane) is marked failed in the EB's information row (state
// byte, failure bitmap) and the pad's failure counter grows, under the
// statistics lock.
void brellan_card_map_die_failed(brellan_pipeline *pl, uint16_t eb, uint32_t bank, uint32_t pad);
// A completed request saw failed dies on `eb`. On a map EB the event log
// records them (brellan_mel_record_map_eb_errors): at once for the map's
// own reads (REQ_MAP_OWNED, issued under the map mutex), only noted for
// any other reader. Other EBs are the data log's to groom; nothing here.
void brellan_card_map_eb_report(brellan_pipeline *pl, uint16_t eb, uint64_t request_flags);

// ---- card services ----
int brellan_card_lebmap_record(brellan_pipeline *pl, uint16_t eb, uint8_t record[296]);
int brellan_card_lebmap_get_randomizer(brellan_pipeline *pl, uint16_t eb, uint16_t *seed);
int brellan_card_lebmap_set_randomizer(brellan_pipeline *pl, uint16_t eb, uint16_t mode);
int brellan_card_lebmap_copy(brellan_pipeline *pl, uint32_t index, uint16_t *eb, uint16_t *page);
int brellan_card_lebmap_hold(brellan_pipeline *pl, uint32_t hold);
int brellan_card_lebmap_persist(brellan_pipeline *pl);
int brellan_card_lebmap_clear(brellan_pipeline *pl);
int brellan_card_mel_clear(brellan_pipeline *pl);
int brellan_card_mel_export(brellan_pipeline *pl, void *user);
int brellan_card_mel_add_event(brellan_pipeline *pl, const norwyn_ioctl_mel_event_t *event);
int brellan_card_mel_replace(brellan_pipeline *pl, const uint8_t *image);
int brellan_card_eb_page_info(brellan_pipeline *pl, norwyn_ioctl_eb_info_t *rec);
int brellan_card_eb_pages(brellan_pipeline *pl, norwyn_ioctl_eb_pages_t *rec);
int brellan_card_page_info(brellan_pipeline *pl, norwyn_ioctl_page_info_t *rec);
int brellan_card_translate_address(brellan_pipeline *pl, norwyn_ioctl_addr_xlate_t *rec);
