// The media probe at pipeline start: before the LEB map is loaded, the EB
// headers at the start of the media must come from a controller of this
// pipeline's split mode.
//
// brellan_probe_media_headers reads the header chunk of EB 0, 1, ... and
// decodes it; each decoded header must pass the split check, else -1026
// (nothing is written). After three good headers, or when no EB is left,
// 0. Unreadable (-1024) and erased EBs are skipped; any other read error
// is returned.
//
// brellan_lebmap_check_split(map, first, second): with split mode 1 (a
// merge) the second bitmap must have a pad from P/2 to P-1; with split mode
// 2 the first bitmap must have none from P to 29; any other mode refuses.
// 1 good, 0 refused (with the message of the mode).
#pragma once

#include <cstdint>

struct brellan_lebmap;

#define BRELLAN_PROBE_SPLIT_MISMATCH (-1026)

int brellan_probe_media_headers(brellan_lebmap *m);
int brellan_lebmap_check_split(const brellan_lebmap *m, uint32_t first, uint32_t second);
