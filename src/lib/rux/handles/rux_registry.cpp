// Attribute registries of the handle classes, built from one data list.
#include "lib/rux/handles/rux_registry.h"

#include <new>

#include "lib/rux/handles/rux_handle.h"

namespace rux {

namespace {

// Maps each handle class's attributes to the load groups that fetch them. The entries come from
// one included list and are checked at compile time; at run time each class has one registry
// object, which ready() fills under its lock on first use with a lookup table and per-group lists.
// The lookups and the attribute check go through ready() first, so callers need no set-up call. A
// build also registers an exit callback that empties the registry again, after which the next
// lookup rebuilds it.
struct group_entry {
  registry_class cls;
  uint16_t group;
  uint16_t attr;
};

constexpr group_entry kEntries[] = {
#define RUX_GROUP(cls, group, symbol) {registry_class::cls, group, attr::symbol},
#include "lib/rux/handles/rux_class_registries.def"
#undef RUX_GROUP
};

constexpr size_t count_of(registry_class c) {
  size_t n = 0;
  for (const group_entry &e : kEntries) n += e.cls == c;
  return n;
}
// These totals pin the included list: adding or removing a line for one of these classes breaks
// the build until its number here is changed too.
static_assert(count_of(registry_class::hvl) == 275, "the device class has 275 attributes");
static_assert(count_of(registry_class::adapter) == 52, "the adapter class has 52 attributes");
static_assert(count_of(registry_class::vsu) == 12, "the storage-unit class has 12 attributes");
static_assert(count_of(registry_class::host) == 11, "the host class has 11 attributes");
static_assert(count_of(registry_class::cluster) == 2, "the cluster class has 2 attributes");

// Attribute 0 would end a group's list early, since 0 is the terminator; one above the maximum
// would index past table_; and group 0 would read as "absent" in table_.
constexpr bool entries_valid() {
  for (const group_entry &e : kEntries)
    if (e.attr == 0 || e.attr > RUX_ATTR_MAX_ID || e.group == 0) return false;
  return true;
}
static_assert(entries_valid(), "registry entries name catalogue attributes and groups from 1");

// A class lists each attribute once: a second line would move it to another
// group and leave it in the first group's list.
constexpr bool entries_unique() {
  constexpr size_t n = sizeof kEntries / sizeof kEntries[0];
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (kEntries[i].cls == kEntries[j].cls && kEntries[i].attr == kEntries[j].attr) return false;
  return true;
}
static_assert(entries_unique(), "a class lists each attribute once");

// The order must match registry_class: ready() uses the enum value to pick release_one<N>, which
// releases slot N, and the accessors below use fixed slots as well.
class_registry g_registries[] = {
    class_registry(registry_class::hvl),     class_registry(registry_class::adapter),
    class_registry(registry_class::vsu),     class_registry(registry_class::csr_hvl),
    class_registry(registry_class::csr_adapter), class_registry(registry_class::host),
    class_registry(registry_class::cluster),
};

// The exit callback takes no argument, so the slot number is built into the function through the
// template parameter.
template <int N>
void release_one() {
  g_registries[N].release();
}

}  // namespace

class_registry &hvl_registry() { return g_registries[0]; }
class_registry &adapter_registry() { return g_registries[1]; }
class_registry &vsu_registry() { return g_registries[2]; }
class_registry &csr_hvl_registry() { return g_registries[3]; }
class_registry &csr_adapter_registry() { return g_registries[4]; }
class_registry &host_registry() { return g_registries[5]; }
class_registry &cluster_registry() { return g_registries[6]; }

bool class_registry::ready() {
  std::lock_guard<std::mutex> g(lock_);
  if (built_) return true;
  try {
    uint16_t max_group = 0;
    for (const group_entry &e : kEntries)
      if (e.cls == which_ && e.group > max_group) max_group = e.group;
    // Slot 0 stays unused so that a group number indexes directly: a highest group of 3 gives four
    // slots, and group_count() later returns 4 - 1 = 3.
    std::vector<std::vector<uint32_t>> lists(max_group + 1u);
    for (const group_entry &e : kEntries) {
      if (e.cls != which_) continue;
      table_[e.attr] = e.group;
      lists[e.group].push_back(e.attr);
    }
    // A group number without entries still gets a list holding just the 0, so walking it ends at
    // once.
    for (uint16_t gi = 1; gi <= max_group; ++gi) lists[gi].push_back(0);
    lists_.swap(lists);
  } catch (const std::bad_alloc &) {
    // An allocation can fail after part of the table is written. Zeroing it returns the registry
    // to its unbuilt state, so a later call can try again from the start.
    for (uint16_t &t : table_) t = 0;
    lists_.clear();
    return false;
  }
  built_ = true;
  static const rux_fini_fn releases[] = {release_one<0>, release_one<1>, release_one<2>, release_one<3>,
                                         release_one<4>, release_one<5>, release_one<6>};
  rux_sdk_add_fini_callback(releases[static_cast<int>(which_)]);
  return true;
}

// Pointers returned by group_list() point into lists_ and are valid only until this runs.
void class_registry::release() {
  std::lock_guard<std::mutex> g(lock_);
  for (uint16_t &t : table_) t = 0;
  lists_.clear();
  built_ = false;
}

qor_error_code_t class_registry::group_of(uint32_t attr, uint16_t *group, qor_error_t *err) {
  // The order matters: the range test comes before the indexing, and ready() must fill the table
  // before it is read.
  if (attr > RUX_ATTR_MAX_ID || !ready() || table_[attr] == 0)
    return qor_error_set(QOR_ERR_METHOD_NOT_SUPPORTED, 0, err);
  if (group) *group = table_[attr];
  return 0;
}

const uint32_t *class_registry::group_list(uint16_t group) {
  if (!ready() || group == 0 || group >= lists_.size()) return nullptr;
  return lists_[group].data();
}

uint16_t class_registry::group_count() {
  if (!ready() || lists_.empty()) return 0;
  return (uint16_t)(lists_.size() - 1);
}

qor_error_code_t class_registry::check_attr(const handle_base *object, uint32_t attr, qor_error_t *err) {
  qor_error_code_t r = group_of(attr, nullptr, err);
  if (r) return r;
  // The membership test above has already bounded attr, so indexing the catalogue is in range.
  // With a null object, an internal attribute passes only for an internal caller.
  if (attr_table[attr].internal && !caller_is_internal() && !(object && object->internal_access()))
    return qor_error_format(QOR_ERR_NOT_AVAILABLE, 0, err, attr_table[attr].name);
  return 0;
}

void class_registry::invalidate(handle_base *object, uint16_t group) {
  const uint32_t *list = group_list(group);
  // An unknown group gives a null list, which skips the loop, but forget_group() is still called.
  // object must not be null.
  for (; list && *list; ++list) object->erase_cached(*list);
  object->forget_group(group);
}

}  // namespace rux
