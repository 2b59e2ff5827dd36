// The storage units in the information tree: a directory "VSU" under the
// storage device's directory and, per active unit, a directory named by
// the unit identity's text form holding the read-only value nodes of
// qor_vsu_info_nodes.def (usage, base, length, reservation, maximum as
// u64; "handle", the unit id, as u32).
//
// Contract:
// - qor_vsu_info_create(reg, parent): makes "VSU" under `parent` with a
//   directory for every unit active now; units created afterwards get
//   theirs once their descriptor is on the media. -22 without a registry
//   or parent, -17 when the registry's directory exists already, else the
//   tree's error with nothing left behind.
// - qor_vsu_info_remove(reg): removes "VSU" with everything below it
//   (removed units keep their directory until then); nothing without one.
//   The registry's teardown calls it too.
// - Reads take the registry's lock inside the tree's lock ("qor_kinfo"
//   before "qor_vsu_lock"): nodes are therefore never created or removed
//   with the registry's lock held; "qor_vsu_info" guards the directory and
//   is taken before both.
// - Every node refuses writes (mode 0444).
#pragma once

struct kqor_info_node;
struct qor_vsu;
struct qor_vsu_registry;

int qor_vsu_info_create(struct qor_vsu_registry *reg, struct kqor_info_node *parent);
void qor_vsu_info_remove(struct qor_vsu_registry *reg);
// A unit that has just become active (qor_vsu_create, without the
// registry's lock): its directory when "VSU" exists; 0 or the tree's error.
int qor_vsu_info_add_unit(struct qor_vsu_registry *reg, struct qor_vsu *unit);
