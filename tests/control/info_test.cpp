// Information tree: node kinds, the control request (list, stat, read,
// write), lookups, removal and the cap on the listing buffer.
#include <set>

#include "control_fixture.h"

namespace {

class InfoTest : public ControlEnv {
 protected:
  // The request followed directly by its data buffer, as a caller lays it out.
  struct request {
    // The char array needs no alignment padding, so data begins exactly at the end of rec.
    norwyn_ioctl_info_request_t rec;
    char data[4096];
  };

  // Clears and refills only the record, because each answer overwrites its size, type and flags.
  // The data buffer keeps its earlier bytes, so a test can fill it with a pattern first. The
  // return value is the handler's own code, and the results are read from r->rec and r->data.
  int run(request *r, const char *path, uint32_t size, uint32_t type, uint32_t flags) {
    memset(&r->rec, 0, sizeof r->rec);
    snprintf(r->rec.path, sizeof r->rec.path, "%s", path);
    r->rec.size = size;
    r->rec.type = type;
    r->rec.flags = flags;
    return info_ioctl_proc(&r->rec, r->data);
  }
};

int show_two_lines(void *, uint32_t, kqor_info_data *h) {
  kqor_info_printf(h, "alpha %d\n", 1);
  kqor_info_printf(h, "beta\n");
  return 0;
}

// Drives the sequence callbacks below: items is the length, fail_at the index whose show fails (-1
// for none), and stops counts calls to seq_stop.
struct seq_state {
  int items;
  int fail_at;
  int stops;
};
// The position pointer itself serves as the iterator, so a null return means the end. With items
// at 0 the walk ends here, before anything is shown.
void *seq_start(void *d, int64_t *pos, kqor_info_data *) {
  auto *s = static_cast<seq_state *>(d);
  return *pos < s->items ? pos : nullptr;
}
// Advances *pos even when the end is reached: with three items the indexes 0, 1 and 2 are shown,
// then 3 gives null. The iterator is the same pointer, so the next show sees the new index.
void *seq_next(void *d, void *it, int64_t *pos) {
  ++*pos;
  return *pos < static_cast<seq_state *>(d)->items ? pos : nullptr;
}
void seq_stop(void *d, void *, kqor_info_data *) { ++static_cast<seq_state *>(d)->stops; }
int seq_show(void *d, void *it, kqor_info_data *h) {
  auto *s = static_cast<seq_state *>(d);
  int64_t i = *static_cast<int64_t *>(it);
  // A negative return is the error the reader of the node gets. Nothing is printed for this item.
  if (i == s->fail_at) return -EIO;
  kqor_info_printf(h, "item%lld\n", static_cast<long long>(i));
  return 0;
}
// Initialised by position, so the functions must stay in the order in which kqor_info_seq_ops
// declares its members.
const kqor_info_seq_ops seq_ops = {seq_start, seq_next, seq_stop, seq_show};

TEST_F(InfoTest, VersionNodeReadsAsTheLiteralWithItsLineEndReplaced) {
  request r;
  // A known pattern makes any byte written past the answer visible at index 35.
  memset(r.data, 0x5a, sizeof r.data);
  ASSERT_EQ(run(&r, "norwyn.version", 64, KQOR_INFO_SHOW, NORWYN_INFO_FLAG_READ), 0);
  // 34 characters of text plus the zero that stands where the line end was.
  EXPECT_EQ(r.rec.size, 35u);
  EXPECT_EQ(std::string(r.data, 35), std::string(NORWYN_VERSION_TEXT) + '\0');
  EXPECT_EQ(r.data[35], 0x5a);  // nothing beyond what the node produced

  // Empty path components are skipped, so this names the same node. With size, type and flags all
  // zero the request is a stat: it returns the node's size, type and mode and needs no type from
  // the caller.
  ASSERT_EQ(run(&r, ".norwyn..version", 0, 0, 0), 0);
  EXPECT_EQ(r.rec.size, 35u);
  EXPECT_EQ(r.rec.type, uint32_t(KQOR_INFO_SHOW));
  EXPECT_EQ(r.rec.flags, 0444u);

  // A short buffer gets the first bytes, and the size says how many.
  ASSERT_EQ(run(&r, "norwyn.version", 4, KQOR_INFO_SHOW, NORWYN_INFO_FLAG_READ), 0);
  EXPECT_EQ(r.rec.size, 4u);
  EXPECT_EQ(std::string(r.data, 4), "3.2.");
}

TEST_F(InfoTest, AccessChecksInOrder) {
  kqor_info_node *root = kqor_info_get_root();
  // Static because the node works on the variable itself, which must therefore outlive the test
  // body until the fixture is torn down.
  static int32_t ro = -7;
  static uint32_t rw = 41;
  ASSERT_EQ(kqor_info_create_var(root, "ro", KQOR_INFO_S32, 0444, &ro, 0), 0);
  ASSERT_EQ(kqor_info_create_var(root, "rw", KQOR_INFO_U32, 0644, &rw, 0), 0);
  kqor_info_node *dir = nullptr;
  ASSERT_EQ(kqor_info_create_dir(root, "d", &dir), 0);

  // Every row but the last names a type or flag to be judged against a node made above. A wrong or
  // zero type and a lack of any direction flag give -EINVAL, a size that does not suit a value
  // gives -ENOMEM, and a path leading through a value node finds nothing.
  struct {
    const char *path;
    uint32_t size, type, flags;
    int rc;
  } const cases[] = {
      {"norwyn.ro", 4, KQOR_INFO_S32, NORWYN_INFO_FLAG_READ, 0},
      {"norwyn.ro", 4, KQOR_INFO_S32, NORWYN_INFO_FLAG_WRITE, -EACCES},
      {"norwyn.ro", 4, 0, NORWYN_INFO_FLAG_READ, -EINVAL},
      {"norwyn.ro", 4, KQOR_INFO_S32, 0, -EINVAL},
      {"norwyn.ro", 4, KQOR_INFO_U32, NORWYN_INFO_FLAG_READ, -EINVAL},
      {"norwyn.ro", 2, KQOR_INFO_S32, NORWYN_INFO_FLAG_READ, -ENOMEM},
      {"norwyn.rw", 8, KQOR_INFO_U32, NORWYN_INFO_FLAG_WRITE, -ENOMEM},
      {"norwyn.d", 4, KQOR_INFO_DIR, NORWYN_INFO_FLAG_READ, -EIO},
      {"norwyn.d", 4, KQOR_INFO_DIR, NORWYN_INFO_FLAG_WRITE, -ENOMEM},
      {"norwyn.ro.x", 4, KQOR_INFO_S32, NORWYN_INFO_FLAG_READ, -ENOENT},
      {"other.version", 0, 0, 0, -ENOENT},
  };
  request r;
  for (const auto &c : cases) {
    EXPECT_EQ(run(&r, c.path, c.size, c.type, c.flags), c.rc) << c.path << " " << c.flags;
  }
  EXPECT_EQ(log_count("Cannot find node norwyn.ro.x."), 1u);

  ASSERT_EQ(run(&r, "norwyn.ro", 4, KQOR_INFO_S32, NORWYN_INFO_FLAG_READ), 0);
  // The value field carries the raw 32 bits, so the cast back to signed is needed to turn
  // 0xFFFFFFF9 into -7.
  EXPECT_EQ(int32_t(uint32_t(r.rec.value)), -7);
  ASSERT_EQ(run(&r, "norwyn.ro", 0, 0, 0), 0);
  EXPECT_EQ(r.rec.size, 4u);

  // Write then read back in one request.
  memset(&r.rec, 0, sizeof r.rec);
  // Filled in by hand because run() clears the record and has no parameter for the value to write.
  strcpy(r.rec.path, "norwyn.rw");
  r.rec.size = 4;
  r.rec.type = KQOR_INFO_U32;
  r.rec.flags = NORWYN_INFO_FLAG_WRITE | NORWYN_INFO_FLAG_READ;
  r.rec.value = 99;
  ASSERT_EQ(info_ioctl_proc(&r.rec, r.data), 0);
  EXPECT_EQ(rw, 99u);
  EXPECT_EQ(r.rec.value, 99u);
}

TEST_F(InfoTest, FixedTextNodesWriteFromTheDataBufferAndPadWithZeros) {
  static char text[16];
  // Starting from all 'z' proves that the 13 bytes after "abc" are actively zeroed and were not
  // zero already.
  memset(text, 'z', sizeof text);
  ASSERT_EQ(kqor_info_create_var(kqor_info_get_root(), "label", KQOR_INFO_TEXT, 0644, text, 16), 0);
  request r;
  memset(&r.rec, 0, sizeof r.rec);
  strcpy(r.rec.path, "norwyn.label");
  r.rec.size = 3;
  r.rec.type = KQOR_INFO_TEXT;
  r.rec.flags = NORWYN_INFO_FLAG_WRITE;
  memcpy(r.data, "abc", 3);
  ASSERT_EQ(info_ioctl_proc(&r.rec, r.data), 0);
  EXPECT_EQ(std::string(text, 16), std::string("abc") + std::string(13, '\0'));

  // A data buffer the caller cannot read.
  r.rec.size = 3;
  // The write flag is still set from the request above, so here the fault arises while the new
  // text is being fetched.
  EXPECT_EQ(info_ioctl_proc(&r.rec, bad_user_address()), -EFAULT);
  // Reading into a buffer the caller cannot write.
  r.rec.size = 16;
  r.rec.flags = NORWYN_INFO_FLAG_READ;
  EXPECT_EQ(info_ioctl_proc(&r.rec, bad_user_address()), -EFAULT);
}

TEST_F(InfoTest, ListingNamesEveryNonDirectoryNodeOnce) {
  kqor_info_node *root = kqor_info_get_root();
  kqor_info_node *a = nullptr, *b = nullptr;
  ASSERT_EQ(kqor_info_create_dir(root, "a", &a), 0);
  ASSERT_EQ(kqor_info_create_dir(a, "b", &b), 0);
  ASSERT_EQ(kqor_info_create_text(b, "t", 0444, show_two_lines, nullptr), 0);
  static uint64_t v;
  ASSERT_EQ(kqor_info_create_var(a, "v", KQOR_INFO_U64, 0444, &v, 0), 0);

  request r;
  ASSERT_EQ(run(&r, "", 0, 0, 0), 0);
  EXPECT_EQ(r.rec.type, uint32_t(KQOR_INFO_TEXT));
  EXPECT_EQ(r.rec.flags, NORWYN_INFO_FLAG_READ);
  const uint32_t total = r.rec.size;
  std::string expect_set[] = {".norwyn.version", ".norwyn.a.b.t", ".norwyn.a.v"};
  uint32_t expect_total = 0;
  for (auto &s : expect_set) expect_total += uint32_t(s.size() + 1);
  // The lengths with their terminators are 16, 14 and 12, so the total is 42. The directories a
  // and b add nothing of their own.
  ASSERT_EQ(total, expect_total);

  ASSERT_EQ(run(&r, "", total, 0, 0), 0);
  // A multiset keeps repeats, so a node listed twice would fail the comparison, which a plain set
  // would hide.
  std::multiset<std::string> got;
  // Names lie end to end, each closed by a zero byte, so the step is the string length plus one.
  for (uint32_t at = 0; at < total; at += uint32_t(strlen(r.data + at) + 1)) got.insert(r.data + at);
  EXPECT_EQ(got, std::multiset<std::string>(std::begin(expect_set), std::end(expect_set)));
}

// The listing's buffer is sized by what the tree produces, not by the
// caller's number: a huge size neither allocates nor writes beyond it.
TEST_F(InfoTest, ListingBufferIsCappedAtWhatCanBeProduced) {
  request probe;
  ASSERT_EQ(run(&probe, "", 0, 0, 0), 0);
  const uint32_t total = probe.rec.size;

  guarded_bytes out(total);  // exactly the listing, then an inaccessible page
  norwyn_ioctl_info_request_t rec;
  memset(&rec, 0, sizeof rec);
  // Just under 4 GiB, far more than the 16 bytes this tree lists. The answer must bring the size
  // down to the real total.
  rec.size = 0xFFFFFFF0u;
  ASSERT_EQ(info_ioctl_proc(&rec, out.data()), 0);
  EXPECT_EQ(rec.size, total);
  EXPECT_EQ(std::string(out.data(), total), std::string(".norwyn.version") + '\0');
}

TEST_F(InfoTest, SequenceNodesStopAtTheFirstErrorAndAlwaysStop) {
  seq_state s{3, -1, 0};
  ASSERT_EQ(kqor_info_create_seqf(kqor_info_get_root(), "seq", 0444, &seq_ops, &s), 0);
  request r;
  ASSERT_EQ(run(&r, "norwyn.seq", 0, 0, 0), 0);
  EXPECT_EQ(r.rec.size, 18u);  // "item0\nitem1\nitem2\n"
  ASSERT_EQ(run(&r, "norwyn.seq", 100, KQOR_INFO_SEQ, NORWYN_INFO_FLAG_READ), 0);
  // Only the final line end becomes a zero; those between the items stay.
  EXPECT_EQ(std::string(r.data, 18), std::string("item0\nitem1\nitem2") + '\0');

  s.fail_at = 1;
  // The successful requests above have already been counted, so the counter restarts to cover the
  // failing read alone.
  s.stops = 0;
  EXPECT_EQ(run(&r, "norwyn.seq", 100, KQOR_INFO_SEQ, NORWYN_INFO_FLAG_READ), -EIO);
  EXPECT_EQ(s.stops, 1);
  // An empty sequence is a success of size 0, with no terminator added. fail_at is still 1 but is
  // never reached.
  s.items = 0;
  ASSERT_EQ(run(&r, "norwyn.seq", 0, 0, 0), 0);
  EXPECT_EQ(r.rec.size, 0u);
}

TEST_F(InfoTest, CreationRefusesDuplicatesAndMissingParents) {
  kqor_info_node *root = kqor_info_get_root();
  kqor_info_node *d = nullptr, *again = nullptr;
  ASSERT_EQ(kqor_info_create_dir(root, "dup", &d), 0);
  EXPECT_EQ(kqor_info_create_dir(root, "dup", &again), -EEXIST);
  // A refused creation hands back no node.
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(kqor_info_create_text(nullptr, "x", 0444, show_two_lines, nullptr), -EINVAL);
  EXPECT_EQ(kqor_info_create_proc(root, "bad", KQOR_INFO_SHOW, 0444, nullptr, nullptr, 4), -EINVAL);
  // A value node is no parent.
  kqor_info_node *val = nullptr;
  static uint32_t x;
  ASSERT_EQ(kqor_info_create_var_node(root, "val", KQOR_INFO_U32, 0444, &x, 0, &val), 0);
  EXPECT_EQ(kqor_info_create_dir(val, "child", &again), -EINVAL);
}

TEST_F(InfoTest, RemovingADirectoryRemovesItsSubtree) {
  kqor_info_node *root = kqor_info_get_root();
  kqor_info_node *a = nullptr, *b = nullptr;
  ASSERT_EQ(kqor_info_create_dir(root, "a", &a), 0);
  ASSERT_EQ(kqor_info_create_dir(a, "b", &b), 0);
  ASSERT_EQ(kqor_info_create_text(b, "t", 0444, show_two_lines, nullptr), 0);
  // Takes the address of the handle so that it can be set to null. The node behind b goes with the
  // subtree, so b must not be used afterwards.
  kqor_info_remove_node(&a);
  EXPECT_EQ(a, nullptr);
  request r;
  EXPECT_EQ(run(&r, "norwyn.a.b.t", 0, 0, 0), -ENOENT);
  ASSERT_EQ(run(&r, "", 0, 0, 0), 0);
  EXPECT_EQ(r.rec.size, 16u);  // ".norwyn.version" only
  ASSERT_EQ(kqor_info_create_dir(root, "a", &a), 0);  // the name is free again
}

TEST_F(InfoTest, OutputHandlesCountWhatDidNotFit) {
  char buf[8];
  kqor_info_data *h = nullptr;
  ASSERT_EQ(kqor_info_alloc_data_handle(nullptr, buf, sizeof buf, &h), 0);
  EXPECT_EQ(kqor_info_printf(h, "%s", "abc"), 3);
  EXPECT_EQ(kqor_info_data_size_valid(h), 3u);
  // Returns the full length, as snprintf does, although only five of the seven characters fit
  // behind the first three.
  EXPECT_EQ(kqor_info_printf(h, "%s", "defghij"), 7);
  EXPECT_EQ(kqor_info_data_size_valid(h), 8u);
  // Valid size stops at the 8 bytes of the buffer, while written size goes on counting what was
  // asked for: 3 + 7 = 10, then 12 after the next write.
  EXPECT_EQ(kqor_info_data_size_written(h), 10u);
  EXPECT_TRUE(kqor_info_data_overflowed(h));
  // Unlike the printf call, this returns the number of bytes stored, which is 0 once the buffer is
  // full.
  EXPECT_EQ(kqor_info_write(h, "xy", 2), 0u);
  EXPECT_EQ(kqor_info_data_size_written(h), 12u);
  kqor_info_free_data_handle(h);
}

}  // namespace
