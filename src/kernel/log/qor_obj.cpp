// Start and stop of the object layer.
#include "kernel/log/qor_obj.h"

#include "kernel/log/format/qor_format_registry.h"
#include "kernel/log/qor_mblk.h"

int init_qor_obj(void) {
  int r = qor_formatters_init();
  if (r < 0) return r;
  return qor_mblk_cache_init();
}

int cleanup_qor_obj(void) {
  int r = qor_formatters_cleanup();
  if (r < 0) return r;
  return qor_mblk_cache_destroy();
}
