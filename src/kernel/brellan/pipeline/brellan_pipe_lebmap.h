// The LEB map load at pipeline start with its attach decisions
// (brellan_start_load_lebmap).
//
// Unless the channel configuration said the media needs no probe, the
// media headers are probed first: -1026 (media of another split mode)
// marks the LEB map absent and disables attach, any other error disables
// attach; the error is answered. Then the map is loaded: an old-format
// map found means "%s: Upgrade: attach disabled." (info); on error -1030
// disables attach, -1024 and -ENOENT print "%s: Unable to read LEB map.
// Disabling attach." and disable attach, other errors are only answered.
// After a good load the EB openers are read; a failure prints "%s:
// Adaptive initialization problem." and disables attach.
#pragma once

#include <cstdint>

struct brellan_lebmap_start_ops {
  void *ctx;
  bool probe_needed;
  int (*probe)(void *ctx);
  int (*load)(void *ctx);
  bool (*old_format_found)(void *ctx);
  int (*read_openers)(void *ctx);  // null: nothing to read yet
};

struct brellan_lebmap_start_result {
  int result;
  bool attach_disabled;
  bool lebmap_absent;
};

brellan_lebmap_start_result brellan_start_load_lebmap(const brellan_lebmap_start_ops *o, const char *dev_name);
