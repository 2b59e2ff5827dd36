// SCSI disks as files through FUSE (see scsi_disk.h).
#define FUSE_USE_VERSION 312
#include "platform/scsi_disk.h"

#include <fuse.h>
#include <linux/falloc.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fuse_wake.h"
#include "platform/client/rux_root.h"
#include "platform/scsi_initiator.h"
#include "platform/scsi_internal.h"

namespace {

// Serves twice: as the upper bound of a disk's bytes per SCSI command, and as the largest write
// request FUSE is told to send.
constexpr uint32_t kMaxChunk = 1u << 20;
constexpr uint32_t kIoTimeoutMs = 60000;

// One exported disk, owned jointly by the exporter's map and the handles of its open files. The
// last owner to go runs the destructor, which drops the device reference, so an open file keeps
// its device object valid after the device is removed.
struct disk {
  std::string name;
  platform_scsi_device *sdev = nullptr;  // held
  uint64_t blocks = 0;
  uint32_t block_size = 512;
  uint32_t max_chunk = kMaxChunk;  // bytes per command, whole blocks
  // Set when the device is removed. Read, write, fsync and fallocate on handles still open then
  // answer -EIO without sending a command.
  std::atomic<bool> gone{false};
  // Remembers that the disk rejected the cache flush command, so later fsyncs succeed without
  // asking again.
  std::atomic<bool> no_sync_cache{false};
  // Aligned writes share it; a read-merge-write of partial blocks takes it
  // alone, so it never interleaves with a write to the same blocks.
  std::shared_mutex rmw;
  ~disk() { platform_scsi_device_put(sdev); }
  uint64_t bytes() const { return blocks * block_size; }
};

// The state shared by the device listener, the FUSE callbacks and start/stop. The mutex guards the
// started flag, the disk map and the set of open handles; no SCSI command is sent while it is
// held.
struct exporter {
  std::mutex mu;
  bool started = false;
  std::string dir;
  std::map<std::string, std::shared_ptr<disk>> disks;
  // Handles of open files. An unmount with files still open ends the
  // session without their release, so the stop frees what is left here.
  std::set<std::shared_ptr<disk> *> open;
  fuse *f = nullptr;
  std::thread loop;
  bool loop_ended = false;  // the loop's thread has left the loop (mu)
  std::condition_variable loop_cv;
  time_t since = 0;
};

exporter g;
std::atomic<bool> g_said{false};

// Reports the first failure of the process and drops later ones. The flag is not reset by a stop,
// so a failure after a restart can be silent.
void say_once(const std::string &what) {
  if (g_said.exchange(true)) return;
  fprintf(stderr, "halvoria-rux: %s; SCSI disks are not served as files\n", what.c_str());
}

// Stores the low n bytes of v, most significant first, as SCSI fields need: v = 0x1234 with n = 2
// gives 12 34. Higher bits are dropped, so callers must keep v within the field.
void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// A request can be delivered and still fail, so the transport error, the host byte and the SCSI
// status must all be zero.
bool good(const platform_scsi_request &r) { return r.error == 0 && r.host_byte == 0 && r.status == 0; }

// Sends a prepared request with the common I/O timeout, replacing a timeout the caller set, and
// folds each kind of failure into -EIO. Code that needs the sense data, such as fsync, calls the
// initiator directly.
int run(platform_scsi_device *sdev, platform_scsi_request *r) {
  r->timeout_ms = kIoTimeoutMs;
  int rc = platform_scsi_execute(sdev, r);
  if (rc) return -EIO;
  return good(*r) ? 0 : -EIO;
}

// READ(16) / WRITE(16) of whole blocks, cut at the command limit.
int block_io(disk *d, bool write, uint64_t lba, uint64_t count, uint8_t *buf) {
  // At least 1, because on_added keeps max_chunk at one block or more; a zero here would make the
  // loop run forever. With 64 KiB chunks and 512-byte blocks it is 128.
  uint64_t per = d->max_chunk / d->block_size;
  while (count) {
    uint64_t n = std::min(count, per);
    platform_scsi_request r;
    platform_scsi_request_init(&r);
    r.cdb[0] = write ? 0x8A : 0x88;
    put_be(r.cdb + 2, lba, 8);
    put_be(r.cdb + 10, n, 4);
    r.cdb_len = 16;
    r.data = buf;
    r.data_len = static_cast<uint32_t>(n * d->block_size);
    r.data_dir = write ? PLATFORM_SCSI_DATA_TO_DEVICE : PLATFORM_SCSI_DATA_FROM_DEVICE;
    int rc = run(d->sdev, &r);
    if (rc) return rc;
    // A residual means that fewer bytes moved than asked, so a short transfer counts as an error
    // even with good status. Pieces done before a failure stay done; the caller learns no partial
    // count.
    if (r.resid) return -EIO;
    lba += n;
    count -= n;
    buf += n * d->block_size;
  }
  return 0;
}

// Byte-range I/O inside the disk; partial blocks through a merge buffer.
int byte_io(disk *d, bool write, uint64_t off, size_t size, uint8_t *buf) {
  uint32_t bs = d->block_size;
  // Whole blocks go straight between the caller's buffer and the device. Writes here can share the
  // lock, since they read nothing back first; reads take no lock.
  if (off % bs == 0 && size % bs == 0) {
    if (!write) return block_io(d, false, off / bs, size / bs, buf);
    std::shared_lock<std::shared_mutex> lk(d->rmw);
    return block_io(d, true, off / bs, size / bs, buf);
  }
  // Callers pass a size above zero, already cut to the disk's end. With 512-byte blocks, offset
  // 700 and size 1000: first is 1, last is 1699 / 512 = 3, count is 3 and skip is 188.
  uint64_t first = off / bs;
  uint64_t last = (off + size - 1) / bs;
  uint64_t count = last - first + 1;
  std::vector<uint8_t> tmp(count * bs);
  uint64_t skip = off - first * bs;
  if (!write) {
    int rc = block_io(d, false, first, count, tmp.data());
    if (rc) return rc;
    memcpy(buf, tmp.data() + skip, size);
    return 0;
  }
  // Held from the first read to the final write. A write landing between them would be overwritten
  // by the old bytes in the merge buffer.
  std::unique_lock<std::shared_mutex> lk(d->rmw);
  // Only the edge blocks need their old contents. In the example above block 1 is read here and
  // block 3 below, while block 2 is replaced whole.
  if (skip) {
    int rc = block_io(d, false, first, 1, tmp.data());
    if (rc) return rc;
  }
  // When the range lies in one block and starts inside it, the read above has already fetched that
  // block, so the tail needs no second read.
  if ((off + size) % bs && (last != first || !skip)) {
    int rc = block_io(d, false, last, 1, tmp.data() + (count - 1) * bs);
    if (rc) return rc;
  }
  memcpy(tmp.data() + skip, buf, size);
  return block_io(d, true, first, count, tmp.data());
}

// Zeroes a byte range with ordinary writes from one buffer of at most a command's size. It goes
// through byte_io, which takes the lock for each piece, so callers must not hold it.
int write_zeros(disk *d, uint64_t off, uint64_t len) {
  std::vector<uint8_t> zero(std::min<uint64_t>(len, d->max_chunk), 0);
  while (len) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, zero.size()));
    int rc = byte_io(d, true, off, n, zero.data());
    if (rc) return rc;
    off += n;
    len -= n;
  }
  return 0;
}

// UNMAP of whole blocks, as many descriptors per command as one page holds.
int unmap_blocks(disk *d, uint64_t lba, uint64_t count) {
  // An 8-byte header plus 16 bytes per descriptor: 4088 / 16 gives 255 descriptors, or 4088 bytes
  // in a full list.
  constexpr uint32_t kPerCmd = (4096 - 8) / 16;
  // A descriptor's block count has four bytes, so longer ranges are split: 5000000000 blocks
  // become 4294967295 and 705032705.
  constexpr uint64_t kPerDesc = 0xFFFFFFFFull;
  // Taken alone, so the unmap cannot fall between the read and the write of a partial-block merge.
  std::unique_lock<std::shared_mutex> lk(d->rmw);
  while (count) {
    std::vector<uint8_t> param(8 + 16 * kPerCmd, 0);
    uint32_t n = 0;
    while (count && n < kPerCmd) {
      uint64_t c = std::min(count, kPerDesc);
      put_be(&param[8 + 16 * n], lba, 8);
      put_be(&param[8 + 16 * n + 8], c, 4);
      lba += c;
      count -= c;
      n++;
    }
    uint32_t plen = 8 + 16 * n;
    // The first length leaves out its own two bytes and the second counts just the descriptors.
    // One descriptor gives plen 24, with 22 and 16 in these fields.
    put_be(&param[0], plen - 2, 2);
    put_be(&param[2], 16 * n, 2);
    platform_scsi_request r;
    platform_scsi_request_init(&r);
    r.cdb[0] = 0x42;
    put_be(r.cdb + 7, plen, 2);
    r.cdb_len = 10;
    r.data = param.data();
    r.data_len = plen;
    r.data_dir = PLATFORM_SCSI_DATA_TO_DEVICE;
    int rc = run(d->sdev, &r);
    if (rc) return rc;
  }
  return 0;
}

// INQUIRY and READ CAPACITY; false when the device is no disk we can use.
bool probe(platform_scsi_device *sdev, uint64_t *blocks, uint32_t *bs) {
  uint8_t inq[36] = {};
  platform_scsi_request r;
  platform_scsi_request_init(&r);
  r.cdb[0] = 0x12;
  r.cdb[4] = sizeof inq;
  r.cdb_len = 6;
  r.data = inq;
  r.data_len = sizeof inq;
  r.data_dir = PLATFORM_SCSI_DATA_FROM_DEVICE;
  r.retries = 3;
  r.timeout_ms = 10000;
  if (platform_scsi_execute(sdev, &r) || !good(r)) return false;
  // The low five bits are the device type, 0 for a direct-access disk; the top three are the
  // qualifier, 0 for a unit that is present.
  if ((inq[0] & 0x1F) != 0 || (inq[0] >> 5) != 0) return false;
  uint8_t cap[32] = {};
  platform_scsi_request_init(&r);
  // The 16-byte READ CAPACITY, whose eight-byte last block address also covers disks beyond the
  // 32-bit range.
  r.cdb[0] = 0x9E;
  r.cdb[1] = 0x10;
  put_be(r.cdb + 10, sizeof cap, 4);
  r.cdb_len = 16;
  r.data = cap;
  r.data_len = sizeof cap;
  r.data_dir = PLATFORM_SCSI_DATA_FROM_DEVICE;
  r.retries = 3;
  r.timeout_ms = 10000;
  if (platform_scsi_execute(sdev, &r) || !good(r)) return false;
  *blocks = get_be(cap, 8) + 1;
  *bs = static_cast<uint32_t>(get_be(cap + 8, 4));
  // Block size must be a power of two from 512 to 65536. 4096 & 4095 is 0 and passes; 520 & 519
  // leaves 512 and is refused.
  return *bs >= 512 && *bs <= 65536 && (*bs & (*bs - 1)) == 0;
}

// Listener callback for a new device: probes it, then publishes it in the map under a unique name.
// The probe runs outside the mutex because it waits for commands, and the disk is filled in
// completely before file callbacks can find it.
void on_added(platform_scsi_device *sdev, void *) {
  {
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.started) return;
  }
  uint64_t blocks = 0;
  uint32_t bs = 0;
  if (!probe(sdev, &blocks, &bs)) {
    fprintf(stderr, "halvoria-rux: %s: SCSI device %u:%u:%u is no disk that can be read; not exported\n",
            sdev->host->adapter_name, sdev->channel, sdev->id, sdev->lun);
    return;
  }
  auto d = std::make_shared<disk>();
  // Pairs with the put in the disk's destructor.
  platform_scsi_device_hold(sdev);
  d->sdev = sdev;
  d->blocks = blocks;
  d->block_size = bs;
  uint64_t limit = uint64_t(sdev->host->max_sectors) * 512;
  // Rounds the host's limit down to whole blocks, but not below one block. 255 sectors are 130560
  // bytes; with 4096-byte blocks that becomes 31 blocks, 126976 bytes.
  d->max_chunk = static_cast<uint32_t>(std::max<uint64_t>(bs, std::min<uint64_t>(limit, kMaxChunk) / bs * bs));
  d->name = sdev->host->adapter_name;
  // Appended in two steps: the optimised build takes "-" + to_string for
  // an overlapping copy (a false -Wrestrict).
  if (sdev->lun) {
    d->name += '-';
    d->name += std::to_string(sdev->lun);
  }
  std::lock_guard<std::mutex> lk(g.mu);
  std::string base = d->name;
  // Adapter names can repeat, so a taken name gets .1, then .2 and so on until one is free.
  for (int i = 1; g.disks.count(d->name); i++) d->name = base + "." + std::to_string(i);
  g.disks[d->name] = d;
}

void on_removing(platform_scsi_device *sdev, void *) {
  std::lock_guard<std::mutex> lk(g.mu);
  for (auto it = g.disks.begin(); it != g.disks.end();) {
    if (it->second->sdev == sdev) {
      // Flag the disk before it leaves the map: open handles still share the object and learn of
      // the removal from this flag.
      it->second->gone = true;
      it = g.disks.erase(it);
    } else {
      ++it;
    }
  }
}

const platform_scsi_listener g_listener = {on_added, on_removing};

// Returns a shared pointer, so the disk stays alive for the caller even if it is removed from the
// map right after the lock is dropped.
std::shared_ptr<disk> find(const char *path) {
  while (*path == '/') ++path;
  std::lock_guard<std::mutex> lk(g.mu);
  auto it = g.disks.find(path);
  return it == g.disks.end() ? nullptr : it->second;
}

// Null when FUSE passes no file info or the handle is unset; callers then fall back to the path or
// fail. The pointer is borrowed from the open handle.
disk *handle(fuse_file_info *fi) {
  auto *p = reinterpret_cast<std::shared_ptr<disk> *>(fi ? fi->fh : 0);
  return p ? p->get() : nullptr;
}

void *fs_init(fuse_conn_info *conn, fuse_config *cfg) {
  // Disks come and go without the kernel being told, so names, attributes and failed lookups must
  // not be cached. Direct I/O likewise keeps file data out of the page cache.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  conn->max_write = kMaxChunk;
  return fuse_get_context()->private_data;
}

void fill_stat(struct stat *st, const disk *d) {
  memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0660;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(d->bytes());
  // Counted in 512-byte units whatever the disk's block size.
  st->st_blocks = static_cast<blkcnt_t>(d->bytes() / 512);
  st->st_blksize = static_cast<blksize_t>(std::max<uint32_t>(d->block_size, 4096));
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atime = st->st_mtime = st->st_ctime = g.since;
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *fi) {
  if (strcmp(path, "/") == 0) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = g.since;
    return 0;
  }
  // The handle comes first, so fstat on an open file still works after its name has gone from the
  // map.
  if (disk *h = handle(fi)) {
    fill_stat(st, h);
    return 0;
  }
  auto d = find(path);
  if (!d) return -ENOENT;
  fill_stat(st, d.get());
  return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *, fuse_readdir_flags) {
  if (strcmp(path, "/") != 0) return -ENOTDIR;
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    for (auto &kv : g.disks) names.push_back(kv.first);
  }
  // Names were copied under the lock, so filling the reply does not hold up other callbacks.
  for (auto &n : names) filler(buf, n.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int fs_open(const char *path, fuse_file_info *fi) {
  auto d = find(path);
  if (!d) return -ENOENT;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  // The handle is a heap-allocated shared pointer whose address travels in fh. It is also recorded
  // in the open set, which decides whether release or stop deletes it.
  auto *h = new std::shared_ptr<disk>(d);
  {
    std::lock_guard<std::mutex> lk(g.mu);
    g.open.insert(h);
  }
  fi->fh = reinterpret_cast<uint64_t>(h);
  return 0;
}

int fs_release(const char *, fuse_file_info *fi) {
  auto *h = reinterpret_cast<std::shared_ptr<disk> *>(fi->fh);
  fi->fh = 0;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    // Not in the set means that stop has already taken the handle over, so deleting it here would
    // free it twice.
    if (!g.open.erase(h)) return 0;
  }
  delete h;
  return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
  disk *d = handle(fi);
  if (!d || d->gone) return -EIO;
  if (off < 0) return -EINVAL;
  uint64_t end = d->bytes();
  // At or past the end a read answers 0, the usual end of file; one that crosses the end is
  // shortened.
  if (static_cast<uint64_t>(off) >= end || size == 0) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, end - static_cast<uint64_t>(off)));
  int rc = byte_io(d, false, static_cast<uint64_t>(off), size, reinterpret_cast<uint8_t *>(buf));
  return rc ? rc : static_cast<int>(size);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  disk *d = handle(fi);
  if (!d || d->gone) return -EIO;
  if (off < 0) return -EINVAL;
  if (size == 0) return 0;
  uint64_t end = d->bytes();
  // The disk cannot grow. On a 1 MiB disk, a 4096-byte write at 1046528 is cut to 2048 bytes and
  // answers that count, while one at 1048576 gets -ENOSPC.
  if (static_cast<uint64_t>(off) >= end) return -ENOSPC;
  size = static_cast<size_t>(std::min<uint64_t>(size, end - static_cast<uint64_t>(off)));
  // The merge path copies; the aligned path hands the buffer to the device
  // only for reading, so dropping const is safe.
  int rc = byte_io(d, true, static_cast<uint64_t>(off), size, reinterpret_cast<uint8_t *>(const_cast<char *>(buf)));
  return rc ? rc : static_cast<int>(size);
}

int fs_fsync(const char *, int, fuse_file_info *fi) {
  disk *d = handle(fi);
  if (!d || d->gone) return -EIO;
  if (d->no_sync_cache) return 0;
  platform_scsi_request r;
  platform_scsi_request_init(&r);
  // SYNCHRONIZE CACHE(10) with address and count left zero, which covers the whole disk.
  r.cdb[0] = 0x35;
  r.cdb_len = 10;
  r.timeout_ms = kIoTimeoutMs;
  if (platform_scsi_execute(d->sdev, &r)) return -EIO;
  if (good(r)) return 0;
  uint8_t key, asc, ascq;
  platform_scsi_sense_decode(r.sense, sizeof r.sense, &key, &asc, &ascq);
  if (r.host_byte == 0 && r.status == 2 && key == 5 && asc == 0x20) {
    // No such command: the disk keeps no volatile cache.
    d->no_sync_cache = true;
    return 0;
  }
  return -EIO;
}

// Closing needs no work because writes are sent to the device before they are answered; fsync is
// what flushes the disk's cache.
int fs_flush(const char *, fuse_file_info *) { return 0; }

int fs_fallocate(const char *, int mode, off_t off, off_t len, fuse_file_info *fi) {
  disk *d = handle(fi);
  if (!d || d->gone) return -EIO;
  if (off < 0 || len <= 0) return -EINVAL;
  uint64_t end = d->bytes();
  uint64_t a = static_cast<uint64_t>(off);
  uint64_t b = a + static_cast<uint64_t>(len);
  if (b < a) return -EINVAL;
  // Plain allocation has nothing to reserve: inside the disk it succeeds, past the end it fails
  // unless the size is to be kept.
  if (mode == 0 || mode == FALLOC_FL_KEEP_SIZE) return b <= end || mode ? 0 : -ENOSPC;
  if (mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) &&
      mode != FALLOC_FL_ZERO_RANGE && mode != (FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE))
    return -EOPNOTSUPP;
  if (a >= end) return 0;
  b = std::min(b, end);
  if (mode & FALLOC_FL_ZERO_RANGE) return write_zeros(d, a, b - a);
  uint32_t bs = d->block_size;
  // Rounds inwards to whole blocks. With 512-byte blocks, bytes 1000 to 4000 give first 2 and last
  // 7: 24 bytes are zeroed at the head, 416 at the tail, and blocks 2 to 6 are unmapped.
  uint64_t first = (a + bs - 1) / bs;
  uint64_t last = b / bs;  // exclusive
  // No whole block inside the range, as with bytes 100 to 900, where both are 1, so it is all
  // written as zeros.
  if (first >= last) return write_zeros(d, a, b - a);
  if (a < first * bs) {
    int rc = write_zeros(d, a, first * bs - a);
    if (rc) return rc;
  }
  if (b > last * bs) {
    int rc = write_zeros(d, last * bs, b - last * bs);
    if (rc) return rc;
  }
  return unmap_blocks(d, first, last - first);
}

// A block device keeps its size: truncation, ownership and times change
// nothing (dd opens with O_TRUNC, cp and touch set times).
int fs_truncate(const char *path, off_t, fuse_file_info *fi) { return handle(fi) || find(path) ? 0 : -ENOENT; }
int fs_chmod(const char *path, mode_t, fuse_file_info *fi) { return handle(fi) || find(path) ? 0 : -ENOENT; }
int fs_chown(const char *path, uid_t, gid_t, fuse_file_info *fi) {
  return handle(fi) || find(path) ? 0 : -ENOENT;
}
int fs_utimens(const char *path, const struct timespec *, fuse_file_info *fi) {
  if (strcmp(path, "/") == 0) return 0;
  return handle(fi) || find(path) ? 0 : -ENOENT;
}

int fs_statfs(const char *, struct statvfs *st) {
  memset(st, 0, sizeof *st);
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    // Free counts stay zero from the memset, so the file system shows as full.
    for (auto &kv : g.disks) total += kv.second->bytes();
  }
  st->f_bsize = 4096;
  st->f_frsize = 4096;
  st->f_blocks = total / 4096;
  st->f_namemax = 255;
  return 0;
}

fuse_operations make_ops() {
  fuse_operations o{};
  o.init = fs_init;
  o.getattr = fs_getattr;
  o.readdir = fs_readdir;
  o.open = fs_open;
  o.release = fs_release;
  o.read = fs_read;
  o.write = fs_write;
  o.fsync = fs_fsync;
  o.flush = fs_flush;
  o.fallocate = fs_fallocate;
  o.truncate = fs_truncate;
  o.chmod = fs_chmod;
  o.chown = fs_chown;
  o.utimens = fs_utimens;
  o.statfs = fs_statfs;
  return o;
}

// Prepares the directory, creates the FUSE session, mounts it and starts its loop thread. On
// failure g.f stays null, which is how stop knows that there is no session to end.
bool mount_disks() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    say_once("cannot open /dev/fuse (" + std::string(strerror(errno)) + ")");
    return false;
  }
  int rc = rux_mkdirs(g.dir.c_str(), 0755);
  if (rc == -ENOTCONN || rc == -EEXIST || rc == -ENOTDIR) {
    // A mount left behind by a host that died.
    umount2(g.dir.c_str(), MNT_DETACH);
    rc = rux_mkdirs(g.dir.c_str(), 0755);
  }
  if (rc) {
    say_once("cannot create " + g.dir + " (" + strerror(-rc) + ")");
    return false;
  }
  const char *argv_root[] = {"halvoria-rux", "-o", "default_permissions,allow_other,fsname=qordisks", nullptr};
  const char *argv_user[] = {"halvoria-rux", "-o", "default_permissions,fsname=qordisks", nullptr};
  // An ordinary user may not pass allow_other unless the system's FUSE configuration permits it,
  // so only root asks for it.
  const char **argv = geteuid() == 0 ? argv_root : argv_user;
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
  fuse_operations ops = make_ops();
  g.f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!g.f) {
    say_once("cannot start FUSE for " + g.dir);
    return false;
  }
  if (fuse_mount(g.f, g.dir.c_str()) != 0) {
    fuse_destroy(g.f);
    g.f = nullptr;
    say_once("cannot mount " + g.dir + " through FUSE");
    return false;
  }
  g.since = time(nullptr);
  g.loop_ended = false;
  // The thread gets its own copy of the pointer, since stop clears g.f.
  fuse *f = g.f;
  g.loop = std::thread([f] {
    pthread_setname_np(pthread_self(), "disks-fuse");
    fuse_loop_config *cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(cfg, 32);
    fuse_loop_cfg_set_idle_threads(cfg, 8);
    fuse_loop_mt(f, cfg);
    fuse_loop_cfg_destroy(cfg);
    std::lock_guard<std::mutex> lk(g.mu);
    // Set after the loop has returned, as the thread's last step, so stop can join without a long
    // wait.
    g.loop_ended = true;
    g.loop_cv.notify_all();
  });
  return true;
}

}  // namespace

int platform_scsi_disks_start(void) {
  {
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.started) return -EBUSY;
    // Set before the listener is installed, because on_added ignores devices while this is false.
    g.started = true;
    g.dir = rux_root() + "/disks";
  }
  platform_scsi_set_listener(&g_listener, nullptr);
  // A failed mount does not fail the start: disks are still tracked and counted, and the reason
  // goes to stderr.
  mount_disks();
  return 0;
}

void platform_scsi_disks_stop(void) {
  {
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.started) return;
  }
  platform_scsi_set_listener(nullptr, nullptr);
  if (g.f) {
    // The mount's connection, while the loop still answers.
    struct stat st;
    // Must come before the unmount, as the mount's device number names its connection in the
    // control file system.
    const bool have_conn = stat(g.dir.c_str(), &st) == 0;
    fuse_waker waker;
    fuse_waker_arm(&waker, g.dir.c_str());
    // Just marks the session as finished; workers blocked reading from the kernel need the waker's
    // request to notice.
    fuse_exit(g.f);
    bool open_left;
    {
      std::lock_guard<std::mutex> lk(g.mu);
      open_left = !g.open.empty();
    }
    // A file still open keeps the connection past the lazy unmount, and
    // with it the workers' reads. Where the connection control file system
    // is mounted such a connection is aborted at once, so its open files
    // answer errors from then on; the waker's request ends the loop in any
    // case, and the connection with the session.
    if (open_left && have_conn) {
      char path[96];
      // The kernel's own device number layout, in decimal: major 0 and minor 52 give connection
      // 52.
      snprintf(path, sizeof path, "/sys/fs/fuse/connections/%u/abort",
               unsigned(major(st.st_dev) << 20 | minor(st.st_dev)));
      if (FILE *a = fopen(path, "w")) {
        fputs("1", a);
        fclose(a);
      }
    }
    fuse_unmount(g.f);
    fuse_waker_wake(&waker);
    bool ended;
    {
      std::unique_lock<std::mutex> lk(g.mu);
      // The predicate checks the flag under the mutex, so a loop that ended before this wait is
      // not missed.
      ended = g.loop_cv.wait_for(lk, std::chrono::seconds(10), [] { return g.loop_ended; });
    }
    if (ended) {
      g.loop.join();
      fuse_destroy(g.f);
    } else {
      // The session is not destroyed here, because its threads may still be using it.
      fprintf(stderr, "halvoria-rux: the disk files' session did not end (a file is still open); left behind\n");
      g.loop.detach();
    }
    fuse_waker_done(&waker, ended);
    g.f = nullptr;
    rmdir(g.dir.c_str());
  }
  std::map<std::string, std::shared_ptr<disk>> left;
  std::set<std::shared_ptr<disk> *> handles;
  {
    std::lock_guard<std::mutex> lk(g.mu);
    // Swapped out so that the disks are released when this map goes out of scope, after the mutex
    // is dropped.
    left.swap(g.disks);
    handles.swap(g.open);
    g.started = false;
    g.dir.clear();
  }
  for (std::shared_ptr<disk> *h : handles) delete h;
}

int platform_scsi_disks_mounted(void) { return g.f ? 1 : 0; }

const char *platform_scsi_disks_dir(void) { return g.dir.c_str(); }

int platform_scsi_disk_count(void) {
  std::lock_guard<std::mutex> lk(g.mu);
  return static_cast<int>(g.disks.size());
}

// Indexes follow the map's name order and shift when a disk is added or removed, so walk them
// until -ENOENT. A long name is truncated to fit; either output may be null.
int platform_scsi_disk_info(int i, char *name, size_t len, uint64_t *bytes) {
  std::lock_guard<std::mutex> lk(g.mu);
  if (i < 0 || static_cast<size_t>(i) >= g.disks.size()) return -ENOENT;
  auto it = g.disks.begin();
  std::advance(it, i);
  if (name && len) snprintf(name, len, "%s", it->first.c_str());
  if (bytes) *bytes = it->second->bytes();
  return 0;
}
