// The free list of a data log: its erased EBs, least worn first.
//
// Contract: the list is ordered by the EBs' erase counts (least first; EBs
// of equal count in the order they joined) and linked through the LEB
// records' next and previous EBs, which the log order uses too: an EB is on
// one or the other. Changes run under "qor_leb"; taking the head expects
// the caller to hold it.
#pragma once

#include <cstdint>

#include "kernel/log/leb/qor_leb.h"

// Free list, ordered by erase count (least first, equal counts in order of
// arrival).
void qor_log_free_list_add(struct qor_log_lebs *lebs, uint16_t eb);
int qor_link_erased_lebs(struct qor_log_lebs *lebs);
// Takes the free head (caller holds "qor_leb"); QOR_LEB_NONE when empty or
// when the head was not ERASED (it then becomes USELESS).
uint16_t qor_log_take_erased_eb(struct qor_log_lebs *lebs);
