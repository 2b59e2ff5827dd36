// The parameter store dictionary against an ordered map, its growth limits,
// key ranges (ending before the next client or group), load and export.
#include "kernel/port/util/kqor_dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/klog.h"

namespace {

// Packs client into bits 48 to 63, group into 32 to 47 and item into 0 to 31: key_of(1, 2, 1) is
// 0x0001000200000001. Nothing is masked, so each argument must fit its field.
uint64_t key_of(uint64_t client, uint64_t group, uint64_t item) { return client << 48 | group << 32 | item; }

// Owns one dictionary and destroys it at the end of the scope. A copy would hold the same pointer
// and destroy it a second time, so use it as a local and do not copy it.
struct Dict {
    qor_dict *d = nullptr;
    // Takes the sector size first, while qor_dict_create takes it last. A small of 0 selects the
    // default limit of 24.
    explicit Dict(uint32_t sector = 512, uint32_t small = 0) { EXPECT_EQ(qor_dict_create(&d, small, sector), 0); }
    ~Dict() { qor_dict_destroy(&d); }
    int set(uint64_t key, uint64_t v, uint8_t type = QOR_PPS_TYPE_U64) {
        return qor_dict_set_value(d, key, type, &v, sizeof(v), sizeof(v));
    }
    // Reads the entry array directly, without sorting, so comparisons with this list also check
    // the stored order.
    std::vector<uint64_t> keys() const {
        std::vector<uint64_t> k;
        for (uint32_t i = 0; i < d->count; i++) k.push_back(d->entries[i].key);
        return k;
    }
    // Collects the range that starts at key. The loop stops on any nonzero result, so an empty
    // range and a failed call both return an empty list; tests that need the code call the
    // iterator themselves.
    std::vector<uint64_t> walk(uint64_t key) {
        std::vector<uint64_t> k;
        qor_dict_iter it;
        qor_pps_entry *e = nullptr;
        for (int rc = qor_dict_iter_begin(d, &it, key, &e); rc == 0; rc = qor_dict_iter_next(d, &it, &e))
            k.push_back(e->key);
        return k;
    }
};

TEST(Dict, CreateArguments) {
    qor_dict *d = nullptr;
    // A sector size of 0 is refused with -22, whereas a max_small of 0 in the third call is
    // accepted and becomes 24.
    EXPECT_EQ(qor_dict_create(&d, 24, 0), -22);
    EXPECT_EQ(qor_dict_create(nullptr, 24, 512), -22);
    ASSERT_EQ(qor_dict_create(&d, 0, 512), 0);
    EXPECT_EQ(d->max_small, 24u);
    qor_dict *keep = d;
    // The pointer must be null for a new dictionary to be made. Here it is not, so the call
    // succeeds but ignores 99 and 4096.
    EXPECT_EQ(qor_dict_create(&d, 99, 4096), 0);  // an existing dictionary is kept
    EXPECT_EQ(d, keep);
    EXPECT_EQ(d->sector_bytes, 512u);
    // Destroy sets the caller's pointer to null, which makes the second call below harmless.
    qor_dict_destroy(&d);
    EXPECT_EQ(d, nullptr);
    qor_dict_destroy(&d);
    EXPECT_EQ(qor_dict_clear(nullptr), -22);
}

TEST(Dict, SortedInsertOverwriteGetRemove) {
    Dict t;
    for (uint64_t k : {5, 1, 3}) ASSERT_EQ(t.set(k, k * 10), 0);
    EXPECT_EQ(t.keys(), (std::vector<uint64_t>{1, 3, 5}));
    // Overwriting replaces the type along with the value and leaves the number of entries as it
    // was.
    ASSERT_EQ(t.set(3, 333, QOR_PPS_TYPE_CLIENT), 0);
    EXPECT_EQ(t.keys(), (std::vector<uint64_t>{1, 3, 5}));

    uint8_t type = 0xFF;
    uint32_t vb = 0;
    uint8_t buf[32];
    // The fill pattern shows which bytes the call wrote; anything still 0xCC was left alone.
    memset(buf, 0xCC, sizeof(buf));
    ASSERT_EQ(qor_dict_get(t.d, 3, &type, buf, sizeof(buf), &vb), 0);
    EXPECT_EQ(type, QOR_PPS_TYPE_CLIENT);
    EXPECT_EQ(vb, 8u);
    uint64_t v;
    memcpy(&v, buf, 8);
    EXPECT_EQ(v, 333u);
    EXPECT_EQ(buf[18], 0xCC);  // at most 18 value bytes are copied
    // An absent key gives -2, while a missing type pointer or dictionary gives -22, so callers can
    // tell "not found" from a bad call.
    EXPECT_EQ(qor_dict_get(t.d, 4, &type, buf, sizeof(buf), &vb), -2);
    EXPECT_EQ(qor_dict_get(t.d, 3, nullptr, buf, 8, &vb), -22);
    EXPECT_EQ(qor_dict_get(nullptr, 3, &type, buf, 8, &vb), -22);

    // A short buffer gets only its length.
    memset(buf, 0xCC, sizeof(buf));
    ASSERT_EQ(qor_dict_get(t.d, 5, &type, buf, 2, &vb), 0);
    // The value of key 5 is 50, which fits the lowest byte, the first one in little-endian order.
    // Byte 2 lies beyond the two-byte buffer and keeps its pattern.
    EXPECT_EQ(buf[0], 50);
    EXPECT_EQ(buf[2], 0xCC);

    // A long value keeps its declared length and its first 18 bytes.
    uint8_t longv[40];
    for (int i = 0; i < 40; i++) longv[i] = (uint8_t)i;
    ASSERT_EQ(qor_dict_set_value(t.d, 9, QOR_PPS_TYPE_SMALL, longv, 40, 40), 0);
    ASSERT_EQ(qor_dict_get(t.d, 9, &type, buf, sizeof(buf), &vb), 0);
    // The reported length can exceed what was copied, so a reader must not take vb as the number
    // of valid bytes in buf.
    EXPECT_EQ(vb, 40u);
    EXPECT_EQ(memcmp(buf, longv, 18), 0);

    // Remove reports like get; an absent key changes nothing.
    ASSERT_EQ(qor_dict_remove(t.d, 2, &type, buf, 8, &vb), 0);
    EXPECT_EQ(t.keys(), (std::vector<uint64_t>{1, 3, 5, 9}));
    type = 0;
    // The old type and value come back with the removal, so a caller need not get them first.
    ASSERT_EQ(qor_dict_remove(t.d, 3, &type, buf, 8, &vb), 0);
    EXPECT_EQ(type, QOR_PPS_TYPE_CLIENT);
    memcpy(&v, buf, 8);
    EXPECT_EQ(v, 333u);
    EXPECT_EQ(t.keys(), (std::vector<uint64_t>{1, 5, 9}));
    qor_pps_entry zero = {};
    // Four entries shrank to three by moving the later ones down, which leaves index 3 as the
    // freed slot.
    EXPECT_EQ(memcmp(&t.d->entries[3], &zero, sizeof(zero)), 0);  // the freed slot is cleared

    struct Bad {
        const void *value;
        uint32_t length, value_bytes;
    } bad[] = {{nullptr, 8, 8}, {&v, 0, 8}, {&v, 8, 0}};
    for (auto b : bad) EXPECT_EQ(qor_dict_set_value(t.d, 7, 0, b.value, b.length, b.value_bytes), -22);
    EXPECT_EQ(qor_dict_set_entry(t.d, 7, &v, 0), -22);
    EXPECT_EQ(qor_dict_set_entry(t.d, 7, nullptr, 8), -22);
}

TEST(Dict, SetEntryCopiesAtMost24PayloadBytes) {
    Dict t;
    uint8_t payload[32];
    for (int i = 0; i < 32; i++) payload[i] = (uint8_t)(i + 1);
    ASSERT_EQ(qor_dict_set_entry(t.d, 0x42, payload, sizeof(payload)), 0);
    // This reference into the table stays valid only while the table does not grow. The second
    // set_entry overwrites key 0x42 in place, so it can still be used afterwards.
    const qor_pps_entry &e = t.d->entries[0];
    EXPECT_EQ(e.key, 0x42u);
    // The payload is laid over the entry from value_bytes on: 24 bytes, which is the 32-byte entry
    // without its 8-byte key. The other 8 payload bytes are dropped.
    EXPECT_EQ(memcmp(&e.value_bytes, payload, 24), 0);
    // A shorter payload over an existing entry replaces only its bytes.
    uint8_t two[2] = {0xAA, 0xBB};
    ASSERT_EQ(qor_dict_set_entry(t.d, 0x42, two, 2), 0);
    EXPECT_EQ(e.value_bytes & 0xFFFF, 0xBBAAu);
    // Comes from payload[4] of the first call, right behind the 4 bytes of value_bytes; the
    // two-byte payload did not reach it.
    EXPECT_EQ(e.type, 5);
}

TEST(Dict, GrowsBySectorDoublingUpToItsLimit) {
    // Capacity is the sector size divided by the 32-byte entry, rounded down: 512 gives 16 and 100
    // gives 3. A sector of 8 bytes is smaller than an entry and still yields room for one.
    struct Case {
        uint32_t sector;
        uint32_t entries_before_first_growth;
    } cases[] = {{512, 16}, {4096, 128}, {100, 3}, {8, 1}};
    for (auto c : cases) {
        SCOPED_TRACE(c.sector);
        Dict t(c.sector);
        for (uint32_t i = 0; i < c.entries_before_first_growth; i++) ASSERT_EQ(t.set(i + 1, i), 0);
        uint32_t first = t.d->alloc_bytes;
        EXPECT_EQ(t.d->capacity, c.entries_before_first_growth);
        // One key more than the capacity makes the table grow, and it doubles its bytes rather
        // than adding a fixed amount.
        ASSERT_EQ(t.set(100000, 1), 0);
        EXPECT_EQ(t.d->alloc_bytes, first * 2);
    }
    Dict t(512);
    // Only even keys are used, so key 1 is new below and would have to go in front of the rest.
    for (uint32_t i = 0; i < QOR_DICT_MAX_ENTRIES; i++) ASSERT_EQ(t.set(2 * i + 2, i), 0) << i;
    EXPECT_EQ(t.d->alloc_bytes, QOR_DICT_MAX_BYTES);
    EXPECT_EQ(t.set(1, 1), -12);             // a new key: no room
    EXPECT_EQ(t.set(2, 7), 0);               // an existing key: overwritten in place
    EXPECT_EQ(t.d->count, QOR_DICT_MAX_ENTRIES);
    // The output pointers may all be null when the removed value is not wanted, unlike in
    // qor_dict_get, which insists on type.
    ASSERT_EQ(qor_dict_remove(t.d, 4, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(t.set(1, 1), 0);               // room again after a removal
}

// The range of a key ends before the first key of the next client or group
// (an item key's range is the key itself); key 0 covers every key.
TEST(Dict, KeyRangesStopBeforeTheNextClientOrGroup) {
    struct Case {
        uint64_t key, end;
    } cases[] = {
        {key_of(1, 2, 0), key_of(1, 2, 0xFFFFFFFF)},
        {key_of(1, 0, 0), key_of(1, 0xFFFF, 0xFFFFFFFF)},
        {key_of(0xFFFF, 0, 0), UINT64_MAX},  // the last client's range does not wrap
        {key_of(0, 0, 0x10000), key_of(0, 0, 0x1FFFF)},
        {key_of(0, 0, 0x20), key_of(0, 0, 0x20)},  // lowest bit below 16
        {5, 5},
        {key_of(3, 0x8000, 0), key_of(3, 0x8000, 0xFFFFFFFF)},
        {0, UINT64_MAX},
    };
    // The lowest set bit, rounded down to a multiple of 16, tells how many low bits the range
    // fills with ones. 0x10000 has bit 16, so it ends at 0x1FFFF; 0x20 has bit 5, which rounds to
    // 0, so it ends at itself.
    for (auto c : cases) EXPECT_EQ(qor_dict_range_end(c.key), c.end) << std::hex << c.key;

    Dict t;
    // Listed in ascending order, because the walk from key 0 is compared with this list as it
    // stands. The highest item of group 2 sits directly before the first key of group 3, where a
    // range that is one too long would show.
    std::vector<uint64_t> all = {key_of(1, 1, 7), key_of(1, 2, 0), key_of(1, 2, 1), key_of(1, 2, 0xFFFFFFFF),
                                 key_of(1, 3, 0), key_of(2, 0, 0), key_of(2, 0, 5), key_of(0xFFFF, 0, 0),
                                 key_of(0xFFFF, 1, 1)};
    for (uint64_t k : all) ASSERT_EQ(t.set(k, k), 0);
    EXPECT_EQ(t.walk(key_of(1, 2, 0)), (std::vector<uint64_t>{key_of(1, 2, 0), key_of(1, 2, 1), key_of(1, 2, 0xFFFFFFFF)}));
    EXPECT_EQ(t.walk(key_of(1, 0, 0)),
              (std::vector<uint64_t>{key_of(1, 1, 7), key_of(1, 2, 0), key_of(1, 2, 1), key_of(1, 2, 0xFFFFFFFF),
                                     key_of(1, 3, 0)}));
    EXPECT_EQ(t.walk(key_of(0xFFFF, 0, 0)), (std::vector<uint64_t>{key_of(0xFFFF, 0, 0), key_of(0xFFFF, 1, 1)}));
    EXPECT_EQ(t.walk(key_of(2, 0, 5)), (std::vector<uint64_t>{key_of(2, 0, 5)}));
    // Client 2 has keys after this one, but they lie outside the range of group 4, so the walk
    // must not slide on to them.
    EXPECT_EQ(t.walk(key_of(1, 4, 0)), (std::vector<uint64_t>{}));
    EXPECT_EQ(t.walk(0), all);
    qor_dict_iter it;
    qor_pps_entry *e;
    EXPECT_EQ(qor_dict_iter_begin(nullptr, &it, 0, &e), -22);
    // No key follows the start, so begin reports -2, and the iterator it leaves can still be
    // passed to next.
    EXPECT_EQ(qor_dict_iter_begin(t.d, &it, key_of(0xFFFF, 2, 0), &e), -2);
    EXPECT_EQ(qor_dict_iter_next(t.d, &it, &e), -2);  // past the end stays there
}

TEST(Dict, ExportAndLoad) {
    Dict t;
    for (uint64_t k : {10, 20, 30}) ASSERT_EQ(t.set(k, k + 1), 0);
    // Room for a 32-byte header and three 32-byte entries. The export writes only entries, so it
    // goes behind the header, whose words are filled in later.
    std::vector<uint8_t> buf(32 + 3 * 32);
    uint32_t needed = 0;
    // One byte too few is refused with -28, yet needed is still set, so a caller can ask for the
    // size and try again.
    EXPECT_EQ(qor_dict_export(t.d, buf.data() + 32, 3 * 32 - 1, &needed), -28);
    EXPECT_EQ(needed, 96u);
    ASSERT_EQ(qor_dict_export(t.d, buf.data() + 32, 3 * 32, &needed), 0);
    EXPECT_EQ(memcmp(buf.data() + 32, t.d->entries, 96), 0);

    auto put32 = [&](size_t at, uint32_t v) { memcpy(buf.data() + at, &v, 4); };
    Dict u;
    // Key 99 is not in the image, so it shows whether a refused load left the contents alone and
    // whether a good one replaced them.
    ASSERT_EQ(u.set(99, 1), 0);
    // Wrong header words: refused, dictionary unchanged.
    struct Header {
        uint32_t w0, w1;
        int rc;
    } headers[] = {{0x00100001, 0x00010000, -8}, {0x00100000, 0x00020000, -8}, {0x00100000, 0x00010000, 0}};
    // The valid header comes last because its load replaces key 99, which the two refused loads
    // are checked against.
    for (auto h : headers) {
        put32(0, h.w0);
        put32(4, h.w1);
        EXPECT_EQ(qor_dict_load(u.d, buf.data(), (uint32_t)buf.size(), 1), h.rc);
        std::vector<uint64_t> want = h.rc ? std::vector<uint64_t>{99} : std::vector<uint64_t>{10, 20, 30};
        EXPECT_EQ(u.keys(), want);
    }
    EXPECT_EQ(qor_dict_load(u.d, buf.data(), 16, 1), -8);  // too short for a header

    // Without a header; slots with key 0 are skipped; a trailing partial slot is ignored.
    std::vector<uint8_t> raw(4 * 32 + 10, 0);
    memcpy(raw.data(), t.d->entries, 32);
    memcpy(raw.data() + 64, t.d->entries + 2, 32);
    ASSERT_EQ(qor_dict_load(u.d, raw.data(), (uint32_t)raw.size(), 0), 0);
    EXPECT_EQ(u.keys(), (std::vector<uint64_t>{10, 30}));

    // The first failure stops the load.
    std::vector<qor_pps_entry> many(QOR_DICT_MAX_ENTRIES + 5);
    // Keys start at 1, as a slot with key 0 would be skipped and not count towards the limit.
    for (size_t i = 0; i < many.size(); i++) many[i].key = i + 1;
    EXPECT_EQ(qor_dict_load(u.d, many.data(), (uint32_t)(many.size() * 32), 0), -12);
    // A failed load is not undone: the entries stored before the table was full remain.
    EXPECT_EQ(u.d->count, QOR_DICT_MAX_ENTRIES);
    EXPECT_EQ(qor_dict_load(u.d, nullptr, 32, 0), -22);
}

TEST(Dict, InfoWordsAndDump) {
    Dict t(512, 18);
    // One entry more than the 16 that fit into a 512-byte sector, so the table has doubled and
    // sector_total is 1024 while bytes counts only the 17 used entries.
    for (uint64_t k = 1; k <= 17; k++) ASSERT_EQ(t.set(k, k * 3), 0);
    qor_dict_info_words w;
    ASSERT_EQ(qor_dict_info(t.d, &w), 0);
    EXPECT_EQ(w.version, 0x00010000u);
    EXPECT_EQ(w.count, 17u);
    EXPECT_EQ(w.bytes, 17u * 32);
    EXPECT_EQ(w.max_small, 18u);
    EXPECT_EQ(w.sector_bytes, 512u);
    EXPECT_EQ(w.sector_total, 1024u);

    Dict small;
    // The larger key is set first, but the dump lists entries in key order, so the key 0x5 is
    // expected on row 0.
    small.set(0x0001000200000000ull, 7);
    small.set(0x5, 0x1122334455667788ull, QOR_PPS_TYPE_STORE);
    uint64_t m = platform_klog_mark();
    qor_dict_dump(small.d, "pps");
    // Without a title the heading line is still printed, with nothing before the colon.
    qor_dict_dump(small.d, nullptr);
    auto lines = platform_klog_lines_since(m);
    std::vector<std::string> want = {
        "<6>qorinf pps: Dumping dictionary, with large-value support.",
        "<6>qorinf    Size=512 bytes, 2 entries, max=16 entries.",
        "<6>qorinf    Max smallvalue=24 bytes, sector_bytes=512",
        "<6>qorinf     0: 0x0000000000000005, type=2, valbytes=   8, value64=1234605616436508552",
        "<6>qorinf     1: 0x0001000200000000, type=4, valbytes=   8, value64=7",
        "<6>qorinf : Dumping dictionary, with large-value support.",
    };
    // The second dump logs more lines than want holds; only its heading is compared, as the rest
    // repeats the first dump.
    ASSERT_GE(lines.size(), want.size());
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(lines[i], want[i]);
    EXPECT_EQ(lines[5], want[5]);
}

// Random operations against std::map, keys drawn from a few clients and
// groups so that range boundaries are hit often.
TEST(Dict, RandomOperationsAgainstAnOrderedMap) {
    // Fixed seeds keep the sequence the same on every run, so a failing step can be reproduced.
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        auto rand_key = [&]() -> uint64_t {
            uint64_t c = rng() % 4, g = rng() % 4, i = rng() % 6;
            // The highest item number lies right before the next group, the place where a wrong
            // range end would include or lose a key.
            if (i == 5) i = 0xFFFFFFFF;
            switch (rng() % 8) {
                case 0: return key_of(c, 0, 0);
                case 1: return key_of(c, g, 0);
                case 2: return key_of(0xFFFF, g, i);
                default: return key_of(c, g, i);
            }
        };
        Dict t(512);
        std::map<uint64_t, std::pair<uint8_t, uint64_t>> model;
        for (int step = 0; step < 4000; step++) {
            uint64_t k = rand_key();
            // Half of the steps set, a quarter remove and a quarter get and walk, so the
            // dictionary fills while removals still happen often.
            switch (rng() % 4) {
                case 0:
                case 1: {
                    uint8_t type = (uint8_t)(rng() % 5);
                    uint64_t v = rng();
                    // Key 0 stands for the whole range and is not stored. The break leaves only
                    // the switch, so the count is still compared.
                    if (k == 0) break;
                    ASSERT_EQ(t.set(k, v, type), 0);
                    model[k] = {type, v};
                    break;
                }
                case 2: {
                    uint8_t type = 0;
                    uint64_t v = 0;
                    uint32_t vb = 0;
                    // Removal returns 0 whether or not the key was there, so the model decides if
                    // type and value are to be checked.
                    ASSERT_EQ(qor_dict_remove(t.d, k, &type, &v, 8, &vb), 0);
                    auto it = model.find(k);
                    if (it != model.end()) {
                        EXPECT_EQ(type, it->second.first);
                        EXPECT_EQ(v, it->second.second);
                        model.erase(it);
                    }
                    break;
                }
                default: {
                    uint8_t type = 0;
                    uint64_t v = 0;
                    uint32_t vb = 0;
                    int rc = qor_dict_get(t.d, k, &type, &v, 8, &vb);
                    auto it = model.find(k);
                    if (it == model.end()) {
                        EXPECT_EQ(rc, -2);
                    } else {
                        ASSERT_EQ(rc, 0);
                        EXPECT_EQ(type, it->second.first);
                        EXPECT_EQ(v, it->second.second);
                    }
                    // The range of K: every key that shares K's bits above b.
                    std::vector<uint64_t> want;
                    // Works out the range independently of qor_dict_range_end: key_of(1, 2, 0) has
                    // its lowest set bit at 33, so b is 32 and keys with the same client and group
                    // match. Key 0 is handled apart, since __builtin_ctzll(0) and a shift by 64
                    // are both undefined.
                    unsigned b = k ? (unsigned)__builtin_ctzll(k) / 16 * 16 : 64;
                    for (auto &[mk, mv] : model)
                        if (b == 64 || (mk >> b) == (k >> b)) want.push_back(mk);
                    // The map is ordered by key, so want is ascending like the walk. k itself may
                    // be absent; the walk then begins at the next key within the range.
                    ASSERT_EQ(t.walk(k), want) << std::hex << k;
                }
            }
            ASSERT_EQ(t.d->count, model.size());
        }
        std::vector<uint64_t> keys;
        for (auto &[k, v] : model) keys.push_back(k);
        EXPECT_EQ(t.keys(), keys);
    }
}

}  // namespace
