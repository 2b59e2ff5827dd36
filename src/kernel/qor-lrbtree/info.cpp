// Information nodes of the range trees and of the metadata tree front: a
// "stats" text node per tree (in a directory named after its sub-range) and
// one for the front. The show routines read the statistics without the
// front's semaphore.
#include "kernel/core/kqor_info.h"
#include "kernel/qor-lrbtree/qor_lrbtree.h"
#include "kernel/qor-lrbtree/qor_mdtree.h"

static int lrb_stats_show(void *data, uint32_t limit, kqor_info_data *handle) {
  (void)limit;
  char buf[1024];
  qor_lrbtree_format_stats((const struct qor_lrbtree *)data, buf, sizeof(buf));
  return kqor_info_printf(handle, "%s", buf) < 0 ? -12 : 0;
}

static int md_stats_show(void *data, uint32_t limit, kqor_info_data *handle) {
  (void)limit;
  char buf[3072];
  qor_mdtree_format_stats((struct qor_mdtree *)data, buf, sizeof(buf));
  return kqor_info_printf(handle, "%s", buf) < 0 ? -12 : 0;
}

int qor_lrbtree_create_info(struct kqor_info_node *directory, struct qor_lrbtree *tree) {
  return kqor_info_create_text(directory, "stats", 0444, lrb_stats_show, tree);
}

int qor_mdtree_create_info(struct kqor_info_node *directory, struct qor_mdtree *md) {
  for (uint32_t i = 0; i < md->nranges; i++) {
    kqor_info_node *dir = nullptr;
    if (kqor_info_create_dir(directory, md->range[i].name, &dir) || !dir) continue;
    int r = qor_lrbtree_create_info(dir, md->range[i].tree);
    if (r) return r;
  }
  return kqor_info_create_text(directory, "stats", 0444, md_stats_show, md);
}
