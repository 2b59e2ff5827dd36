// The LEB map load at start; see brellan_pipe_lebmap.h.
#include "kernel/brellan/pipeline/brellan_pipe_lebmap.h"

#include <cerrno>

#include "kernel/port/shim/kqor_log.h"

// Runs the probe, the load and the opener read through the caller's callbacks and folds their
// errors into one result and two flags; a failed probe or load ends the sequence.
brellan_lebmap_start_result brellan_start_load_lebmap(const brellan_lebmap_start_ops *o, const char *name) {
  brellan_lebmap_start_result r{};
  if (o->probe_needed && o->probe) {
    r.result = o->probe(o->ctx);
    if (r.result != 0) {
      r.attach_disabled = true;
      r.lebmap_absent = r.result == -1026;
      return r;
    }
  }
  r.result = o->load(o->ctx);
  // Asked before the load result is looked at, so an old-format map disables attach even when the
  // load returned 0.
  if (o->old_format_found && o->old_format_found(o->ctx)) {
    kqor_info("%s: Upgrade: attach disabled.\n", name);
    r.attach_disabled = true;
    return r;
  }
  if (r.result != 0) {
    if (r.result == -1030) {
      r.attach_disabled = true;
    } else if (r.result == -1024 || r.result == -ENOENT) {
      kqor_err("%s: Unable to read LEB map.  Disabling attach.\n", name);
      r.attach_disabled = true;
    }
    return r;
  }
  // A failure here leaves result at 0, so only attach_disabled shows it.
  if (o->read_openers && o->read_openers(o->ctx) != 0) {
    kqor_err("%s: Adaptive initialization problem.\n", name);
    r.attach_disabled = true;
  }
  return r;
}
