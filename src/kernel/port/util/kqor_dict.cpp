// Parameter store dictionary; see kqor_dict.h.
#include "kernel/port/util/kqor_dict.h"

#include <errno.h>
#include <string.h>

#include "kernel/port/shim/kqor_log.h"
#include "kernel/port/shim/kqor_mem.h"

namespace {

// Keeps fixed-size entries in one array sorted by key, so lookups are binary searches and
// insertions or removals shift the tail. Setters build a payload and pass through
// qor_dict_set_entry to insert_locked, which overwrites an existing key or opens a gap, growing
// the array when full. Loading replaces the contents through the same path, while export copies
// the array out. The mutex covers get, set, remove, clear and export; search and the iterators
// take no lock and leave serialisation to their caller.
constexpr uint32_t kSlot = sizeof(qor_pps_entry);
constexpr size_t kPayloadOffset = offsetof(qor_pps_entry, value_bytes);

// The payload is the entry from value_bytes onward: four bytes of length, the type, one more byte,
// then the value.
uint8_t *payload_of(qor_pps_entry *e) { return reinterpret_cast<uint8_t *>(e) + kPayloadOffset; }

// The first array: one sector's worth of whole entries (at least one, at
// most the largest array).
uint32_t first_bytes(uint32_t sector) {
    uint32_t b = sector;
    if (b > QOR_DICT_MAX_BYTES) b = QOR_DICT_MAX_BYTES;
    // Rounds down to whole slots: if a slot took 100 bytes, a 512-byte sector would give 500.
    b -= b % kSlot;
    return b < kSlot ? kSlot : b;
}

// Leaves the lock and settings alone, so the dictionary stays usable; the next insertion allocates
// again from first_bytes.
void free_array(qor_dict *d) {
    if (d->entries) kqor_free(d->entries, d->alloc_bytes);
    d->entries = nullptr;
    d->count = d->capacity = d->alloc_bytes = 0;
}

// Needs the dictionary's lock held. For a key already present, only the first n payload bytes are
// replaced and the rest keep their old contents.
int insert_locked(qor_dict *d, uint64_t key, const void *payload, uint32_t length) {
    uint32_t n = length < QOR_DICT_PAYLOAD_BYTES ? length : QOR_DICT_PAYLOAD_BYTES;
    uint32_t pos = 0;
    if (qor_dict_search(d->entries, d->count, key, &pos)) {
        memcpy(payload_of(&d->entries[pos]), payload, n);
        return 0;
    }
    if (pos > d->count) return -EINVAL;
    if (d->count >= d->capacity) {
        // The array doubles until it reaches this limit; after that new keys are refused, though
        // existing ones can still be overwritten.
        if (d->alloc_bytes >= QOR_DICT_MAX_BYTES) return -ENOMEM;
        uint32_t bytes = d->alloc_bytes ? d->alloc_bytes * 2 : first_bytes(d->sector_bytes);
        if (bytes > QOR_DICT_MAX_BYTES) bytes = QOR_DICT_MAX_BYTES;
        uint32_t cap = bytes / kSlot;
        if (cap <= d->count) return -ENOMEM;
        // The old array is freed only after the new one is filled, so a failed allocation leaves
        // the dictionary as it was.
        auto *fresh = static_cast<qor_pps_entry *>(kqor_malloc(bytes));
        if (!fresh) return -ENOMEM;
        if (d->entries) {
            // Copies around the gap, saving a second shift: with 4 entries and pos 2, entries 0
            // and 1 keep their places and 2 and 3 move to 3 and 4.
            memcpy(fresh, d->entries, (size_t)pos * kSlot);
            memcpy(fresh + pos + 1, d->entries + pos, (size_t)(d->count - pos) * kSlot);
            kqor_free(d->entries, d->alloc_bytes);
        }
        d->entries = fresh;
        d->alloc_bytes = bytes;
        d->capacity = cap;
    } else {
        // Source and destination overlap by all but one slot, which memcpy does not allow.
        memmove(d->entries + pos + 1, d->entries + pos, (size_t)(d->count - pos) * kSlot);
    }
    qor_pps_entry *e = &d->entries[pos];
    // A payload shorter than the slot then leaves zeros behind it, not bytes of the entry that was
    // shifted away.
    memset(e, 0, kSlot);
    e->key = key;
    memcpy(payload_of(e), payload, n);
    d->count++;
    return 0;
}

// Copies by the caller's length, capped at the value field, not by the stored value_bytes; the
// caller compares the two to tell how much is meaningful.
void report(const qor_pps_entry *e, uint8_t *type, void *buffer, uint32_t length, uint32_t *value_bytes) {
    if (type) *type = e->type;
    if (value_bytes) *value_bytes = e->value_bytes;
    uint32_t n = length < QOR_DICT_VALUE_BYTES ? length : QOR_DICT_VALUE_BYTES;
    if (buffer && n) memcpy(buffer, e->value, n);
}

// Assembles the number bytewise, so neither the buffer's alignment nor the host's byte order
// matters.
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

}  // namespace

// The caller's pointer must start as NULL: a non-NULL one counts as an existing dictionary and is
// left unchanged, with 0 returned. No entry array is allocated until the first insertion.
int qor_dict_create(qor_dict **dict, uint32_t max_small, uint32_t sector_bytes) {
    if (!dict || sector_bytes == 0) return -EINVAL;
    if (*dict) return 0;
    auto *d = static_cast<qor_dict *>(kqor_malloc(sizeof(qor_dict)));
    if (!d) return -ENOMEM;
    memset(d, 0, sizeof(*d));
    d->max_small = max_small ? max_small : QOR_DICT_DEFAULT_SMALL;
    d->sector_bytes = sector_bytes;
    d->version = QOR_DICT_VERSION;
    norwyn_mutex_init(&d->lock, "dict_lock");
    *dict = d;
    return 0;
}

// Clearing takes the lock, so the mutex is destroyed after it. No other caller may still be using
// the dictionary.
void qor_dict_destroy(qor_dict **dict) {
    if (!dict || !*dict) return;
    qor_dict_clear(*dict);
    norwyn_mutex_destroy(&(*dict)->lock);
    kqor_free(*dict, sizeof(qor_dict));
    *dict = nullptr;
}

int qor_dict_clear(qor_dict *dict) {
    if (!dict) return -EINVAL;
    norwyn_mutex_lock(&dict->lock);
    free_array(dict);
    norwyn_mutex_unlock(&dict->lock);
    return 0;
}

// Entries must be in ascending key order. On a miss, position receives the insertion point: for
// keys 10, 20, 30 and key 25, lo moves to 2, then hi drops to 2, so 25 belongs at index 2.
int qor_dict_search(const qor_pps_entry *entries, uint32_t count, uint64_t key, uint32_t *position) {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint64_t k = entries[mid].key;
        if (k == key) {
            if (position) *position = mid;
            return 1;
        }
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (position) *position = lo;
    return 0;
}

int qor_dict_get(qor_dict *dict, uint64_t key, uint8_t *type, void *buffer, uint32_t length,
                 uint32_t *value_bytes) {
    if (!dict || !type || !value_bytes || (!buffer && length)) return -EINVAL;
    norwyn_mutex_lock(&dict->lock);
    uint32_t pos;
    int rc = -ENOENT;
    if (qor_dict_search(dict->entries, dict->count, key, &pos)) {
        report(&dict->entries[pos], type, buffer, length, value_bytes);
        rc = 0;
    }
    norwyn_mutex_unlock(&dict->lock);
    return rc;
}

// An absent key also returns 0 and leaves the outputs untouched. Unlike qor_dict_get, type and
// value_bytes may be NULL here.
int qor_dict_remove(qor_dict *dict, uint64_t key, uint8_t *type, void *buffer, uint32_t length,
                    uint32_t *value_bytes) {
    if (!dict || (!buffer && length)) return -EINVAL;
    norwyn_mutex_lock(&dict->lock);
    uint32_t pos;
    if (qor_dict_search(dict->entries, dict->count, key, &pos)) {
        report(&dict->entries[pos], type, buffer, length, value_bytes);
        memmove(dict->entries + pos, dict->entries + pos + 1, (size_t)(dict->count - pos - 1) * kSlot);
        dict->count--;
        // The slot vacated at the end is cleared; the array keeps its capacity.
        memset(&dict->entries[dict->count], 0, kSlot);
    }
    norwyn_mutex_unlock(&dict->lock);
    return 0;
}

int qor_dict_set_entry(qor_dict *dict, uint64_t key, const void *payload, uint32_t length) {
    if (!dict || !payload || length == 0) return -EINVAL;
    norwyn_mutex_lock(&dict->lock);
    int rc = insert_locked(dict, key, payload, length);
    norwyn_mutex_unlock(&dict->lock);
    return rc;
}

int qor_dict_set_value(qor_dict *dict, uint64_t key, uint8_t type, const void *value, uint32_t length,
                       uint32_t value_bytes) {
    if (!dict || !value || length == 0 || value_bytes == 0) return -EINVAL;
    // Starting from zeros and storing the full payload means that a short value replacing a longer
    // one leaves no old bytes behind.
    uint8_t payload[QOR_DICT_PAYLOAD_BYTES] = {};
    memcpy(payload, &value_bytes, 4);
    payload[4] = type;
    payload[5] = 0;
    memcpy(payload + 6, value, length < QOR_DICT_VALUE_BYTES ? length : QOR_DICT_VALUE_BYTES);
    return qor_dict_set_entry(dict, key, payload, sizeof(payload));
}

int qor_dict_export(qor_dict *dict, void *buffer, uint32_t size, uint32_t *needed) {
    if (!dict) return -EINVAL;
    norwyn_mutex_lock(&dict->lock);
    uint32_t need = dict->count * kSlot;
    // Set even when the buffer is too small, so a call with size 0 learns the space required. An
    // empty dictionary succeeds without a buffer.
    if (needed) *needed = need;
    int rc = 0;
    if (need > size)
        rc = -ENOSPC;
    else if (need && !buffer)
        rc = -EINVAL;
    else if (need) {
        memcpy(buffer, dict->entries, need);
        // Conversion works on the caller's copy, so the live entries keep their in-memory form.
        auto *out = static_cast<qor_pps_entry *>(buffer);
        for (uint32_t i = 0; i < dict->count; i++) qor_dict_entry_to_media(&out[i]);
    }
    norwyn_mutex_unlock(&dict->lock);
    return rc;
}

// The input need not be sorted, since each entry is inserted by search, and a repeated key takes
// the later payload. With with_header 0 it accepts what qor_dict_export writes, which carries no
// header.
int qor_dict_load(qor_dict *dict, const void *buffer, uint32_t size, int with_header) {
    if (!dict || (!buffer && size)) return -EINVAL;
    const auto *b = static_cast<const uint8_t *>(buffer);
    uint32_t off = 0;
    if (with_header) {
        // The size test comes first so the header reads stay inside the buffer, and the whole
        // check precedes clearing, so a rejected buffer leaves the old contents in place.
        if (size < QOR_DICT_HEADER_BYTES || le32(b) != QOR_DICT_HEADER_MAGIC || le32(b + 4) != QOR_DICT_VERSION)
            return -ENOEXEC;
        off = QOR_DICT_HEADER_BYTES;
    }
    int rc = qor_dict_clear(dict);
    if (rc) return rc;
    // Testing the bytes left keeps at + kSlot from wrapping; a partial entry at the end is
    // ignored.
    for (uint32_t at = off; at < size && size - at >= kSlot; at += kSlot) {
        qor_pps_entry e;
        memcpy(&e, b + at, kSlot);
        qor_dict_entry_from_media(&e);
        // Key 0 marks a slot to skip, not an entry to store.
        if (e.key == 0) continue;
        rc = qor_dict_set_entry(dict, e.key, payload_of(&e), QOR_DICT_PAYLOAD_BYTES);
        // Entries inserted before the failure stay in the dictionary.
        if (rc) return rc;
    }
    return 0;
}

int qor_dict_info(qor_dict *dict, qor_dict_info_words *info) {
    if (!dict || !info) return -EINVAL;
    uint32_t bytes = dict->count * kSlot;
    info->version = dict->version;
    info->count = dict->count;
    info->bytes = bytes;
    info->max_small = dict->max_small;
    info->sector_bytes = dict->sector_bytes;
    // Rounds up to whole sectors: 1000 bytes with 512-byte sectors give 1024, and 0 bytes give 0.
    // The sum is 64-bit so it can't wrap.
    info->sector_total = (uint32_t)(((uint64_t)bytes + dict->sector_bytes - 1) / dict->sector_bytes * dict->sector_bytes);
    return 0;
}

// Treats the key's zero low 16-bit groups as a wildcard: 0x120000 has 17 trailing zero bits, so b
// is 16 and the range ends at 0x12FFFF. A key with a nonzero lowest group covers only itself.
uint64_t qor_dict_range_end(uint64_t key) {
    // Handled apart because __builtin_ctzll is undefined for 0; key 0 spans the whole key space.
    if (key == 0) return UINT64_MAX;
    unsigned low = (unsigned)__builtin_ctzll(key);
    unsigned b = low / 16 * 16;
    // key is a multiple of 2^b, so this cannot wrap.
    return key + ((1ull << b) - 1);
}

// Finds the first entry at or after key, within the range key stands for. The returned entry
// points into the live array, so the caller must keep insertions, removals and clears out until it
// is done with it.
int qor_dict_iter_begin(qor_dict *dict, qor_dict_iter *it, uint64_t key, qor_pps_entry **entry) {
    if (!dict || !it || !entry) return -EINVAL;
    it->start = key;
    it->end = qor_dict_range_end(key);
    uint32_t pos = 0;
    qor_dict_search(dict->entries, dict->count, key, &pos);
    it->pos = pos;
    if (pos >= dict->count || dict->entries[pos].key > it->end) return -ENOENT;
    *entry = &dict->entries[pos];
    return 0;
}

int qor_dict_iter_next(qor_dict *dict, qor_dict_iter *it, qor_pps_entry **entry) {
    if (!dict || !it || !entry) return -EINVAL;
    // Position is an index, not a key, and stops at count, so calling again after the end keeps
    // answering -ENOENT.
    if (it->pos < dict->count) it->pos++;
    if (it->pos >= dict->count || dict->entries[it->pos].key > it->end ||
        dict->entries[it->pos].key < it->start)
        return -ENOENT;
    *entry = &dict->entries[it->pos];
    return 0;
}

void qor_dict_dump(qor_dict *dict, const char *label) {
    if (!dict) return;
    kqor_info("%s: Dumping dictionary, with large-value support.\n", label ? label : "");
    kqor_info("   Size=%d bytes, %d entries, max=%d entries.\n", (int)dict->alloc_bytes, (int)dict->count,
              (int)dict->capacity);
    kqor_info("   Max smallvalue=%u bytes, sector_bytes=%d\n", dict->max_small, (int)dict->sector_bytes);
    for (uint32_t i = 0; i < dict->count; i++) {
        const qor_pps_entry *e = &dict->entries[i];
        uint64_t v64;
        // Copied rather than read through a cast, since the value field need not be aligned for 64
        // bits.
        memcpy(&v64, e->value, sizeof(v64));
        kqor_info("  %3d: 0x%.016lx, type=%u, valbytes=%4u, value64=%lu\n", (int)i, (unsigned long)e->key,
                  (unsigned)e->type, e->value_bytes, (unsigned long)v64);
    }
}

// Both conversions leave the entry unchanged, so exported entries have the same bytes as those in
// memory. Load and export already call them at the points where a differing layout would be
// translated.
void qor_dict_entry_from_media(qor_pps_entry *) {}

void qor_dict_entry_to_media(qor_pps_entry *) {}
