// The EB geometry in the shape of the request engine's media table
// (`brellan_media_ops`): each function takes the `qor_eb_dev` as its
// context, so card management sets the engine's media slots to these and
// its media context to the pipeline's `qor_eb_dev`, and the engine cuts
// requests by the same pages and EB sizes as the log.
//
// Contract: an EB is mapped when it has packet space; a position at or past
// the EB's packet space gives the page past the last row and offset 0.
#pragma once

#include <cstdint>

int qor_eb_media_mapped(void *dev, uint16_t eb);
uint32_t qor_eb_media_capacity(void *dev, uint16_t eb);
void qor_eb_media_pos_to_page(void *dev, uint16_t eb, uint32_t offset, uint16_t *page, uint32_t *in_page);
uint32_t qor_eb_media_page_len(void *dev, uint16_t eb, uint16_t page);
uint32_t qor_eb_media_page_start(void *dev, uint16_t eb, uint16_t page);
