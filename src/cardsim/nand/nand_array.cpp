// The NAND array of one card (see nand_array.h).
#include "cardsim/nand/nand_array.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cardsim/core/card_file.h"

namespace cardsim {

namespace {

// Returns a new anonymous in-memory file, or -1 with the errno text in `error`. The contents live
// only as long as something holds the file open or mapped, so an array opened without a directory
// leaves nothing behind.
int memory_file(const char *name, std::string *error) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0 && error) *error = std::string("memfd_create: ") + strerror(errno);
  return fd;
}

// Leaves a file of the right size untouched, which is how an array's contents survive being
// reopened. Growing an empty file fills it with zeros: 4096 state bytes come out as 4096 erased
// pages.
bool size_file(int fd, uint64_t bytes, const std::string &what, std::string *error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  }
  if (uint64_t(st.st_size) == bytes) return true;
  if (ftruncate(fd, off_t(bytes)) != 0) {
    if (error) *error = what + ": " + strerror(errno);
    return false;
  }
  return true;
}

std::string where(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page) {
  return "bank " + std::to_string(bank) + " pad " + std::to_string(pad) + " block " + std::to_string(block) +
         " page " + std::to_string(page);
}

}  // namespace

// On any failure the early return destroys the half-built array, whose destructor releases
// whatever was opened or mapped so far. A null `checker` leaves `checker_` as construction set it.
std::unique_ptr<NandArray> NandArray::open(const std::string &dir, const NandGeometry &g, NandChecker *checker,
                                           std::string *error) {
  std::unique_ptr<NandArray> a(new NandArray(g));
  if (checker) a->checker_ = checker;
  const uint64_t pages = g.total_pages();
  if (dir.empty()) {
    a->data_fd_ = memory_file("nand.bin", error);
    a->state_fd_ = memory_file("nand.state", error);
  } else {
    a->data_fd_ = open_card_file(dir + "/nand.bin", error);
    a->state_fd_ = open_card_file(dir + "/nand.state", error);
  }
  // Tested only after both opens, so a descriptor that did open is already stored in the array and
  // gets closed with it.
  if (a->data_fd_ < 0 || a->state_fd_ < 0) return nullptr;
  // A pair of another size belongs to another geometry: both start afresh
  // (erased), so no page state outlives its data or the other way round.
  struct stat ss, ds;
  if (fstat(a->state_fd_, &ss) != 0 || fstat(a->data_fd_, &ds) != 0) {
    if (error) *error = std::string("nand files: ") + strerror(errno);
    return nullptr;
  }
  // The state file holds one byte per page. Both files are cut to zero length first, because
  // resizing them directly would keep old bytes at positions that now mean other pages.
  if (uint64_t(ss.st_size) != pages || uint64_t(ds.st_size) != g.total_bytes()) {
    if (ftruncate(a->state_fd_, 0) != 0 || ftruncate(a->data_fd_, 0) != 0) {
      if (error) *error = std::string("nand files: ") + strerror(errno);
      return nullptr;
    }
  }
  if (!size_file(a->state_fd_, pages, "nand.state", error)) return nullptr;
  if (!size_file(a->data_fd_, g.total_bytes(), "nand.bin", error)) return nullptr;
  // mmap rejects a zero length, so an array without pages keeps `state_` null. The shared mapping
  // carries each state change into the file without a separate write.
  if (pages) {
    void *m = mmap(nullptr, pages, PROT_READ | PROT_WRITE, MAP_SHARED, a->state_fd_, 0);
    if (m == MAP_FAILED) {
      if (error) *error = std::string("nand.state: mmap: ") + strerror(errno);
      return nullptr;
    }
    a->state_ = static_cast<uint8_t *>(m);
    a->state_len_ = pages;
  }
  // Reads copy from a mapping of the data file (the file keeps its size
  // from here on, so every mapped byte stays backed); without one they
  // fall back to pread.
  if (g.total_bytes()) {
    void *m = mmap(nullptr, g.total_bytes(), PROT_READ, MAP_SHARED, a->data_fd_, 0);
    if (m != MAP_FAILED) {
      a->data_map_ = static_cast<const uint8_t *>(m);
      a->data_map_len_ = g.total_bytes();
    }
  }
  return a;
}

NandArray::~NandArray() {
  if (state_) munmap(state_, state_len_);
  if (data_map_) munmap(const_cast<uint8_t *>(data_map_), data_map_len_);
  if (data_fd_ >= 0) close(data_fd_);
  if (state_fd_ >= 0) close(state_fd_);
}

// mu_ held or not needed: reads the geometry only.
bool NandArray::locate(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const char *op) const {
  // Runs before page_index is computed, so a bad address never becomes an offset into the state
  // map or the data file.
  if (g_.valid(bank, pad, block, page)) return true;
  checker_->fail(NandCheck::address_bad, std::string(op) + " at " + where(bank, pad, block, page));
  return false;
}

uint8_t NandArray::erase(uint32_t bank, uint32_t pad, uint32_t block) { return do_erase(bank, pad, block, false); }

uint8_t NandArray::erase_torn(uint32_t bank, uint32_t pad, uint32_t block) {
  return do_erase(bank, pad, block, true);
}

// A torn erase covers only the first half of the block, rounded down: of 256 pages, 0 to 127
// become erased while 128 to 255 keep their state and data. It still answers kStatusOk and is
// journaled with its torn flag.
uint8_t NandArray::do_erase(uint32_t bank, uint32_t pad, uint32_t block, bool torn) {
  if (!locate(bank, pad, block, 0, "erase")) return kStatusFail;
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t first = g_.page_index(bank, pad, block, 0);
  const uint32_t n = torn ? g_.pages / 2 : g_.pages;
  memset(state_ + first, uint8_t(PageState::erased), n);
  // Erased pages read 0xFF from their state; the data goes so the file
  // stays sparse (a file system that cannot punch keeps the stale bytes,
  // which are never read).
  if (n)
    (void)fallocate(data_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(first * g_.raw_page()),
                    off_t(uint64_t(n) * g_.raw_page()));
  if (journal_on_) {
    NandJournalRecord r;
    r.kind = NandJournalRecord::erase;
    r.torn = torn;
    r.bank = bank, r.pad = pad, r.block = block;
    journal_.push_back(std::move(r));
  }
  return kStatusOk;
}

uint8_t NandArray::program(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const uint8_t *data,
                           size_t len) {
  return do_program(bank, pad, block, page, data, len, len, false);
}

// `keep` is how many leading bytes reach the media, capped at `len`: with `len` 100, a `keep` of
// 150 stores all 100. The page is marked torn even then.
uint8_t NandArray::program_torn(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const uint8_t *data,
                                size_t len, size_t keep) {
  return do_program(bank, pad, block, page, data, len, keep < len ? keep : len, true);
}

uint8_t NandArray::do_program(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, const uint8_t *data,
                              size_t len, size_t keep, bool torn) {
  if (!locate(bank, pad, block, page, "program")) return kStatusFail;
  // The full `len` is checked, not `keep`, so an oversized page is refused even if the torn part
  // would fit.
  if (len > g_.raw_page()) {
    checker_->fail(NandCheck::row_overflow, std::to_string(len) + " bytes for a raw page of " +
                                                std::to_string(g_.raw_page()) + " at " +
                                                where(bank, pad, block, page));
    return kStatusFail;
  }
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t index = g_.page_index(bank, pad, block, page);
  // A page takes one program per erase; a torn page counts as used too and needs an erase first.
  if (state_[index] != uint8_t(PageState::erased)) {
    checker_->fail(NandCheck::program_not_erased, where(bank, pad, block, page));
    return kStatusFail;
  }
  // The whole raw page is written, padded with 0xFF, so no stale bytes remain from before an
  // erase. With `len` 16 and `keep` 10, bytes 0 to 9 hold data and everything from 10 on is 0xFF.
  std::vector<uint8_t> raw(g_.raw_page(), 0xFF);
  if (keep) memcpy(raw.data(), data, keep);
  ssize_t w = pwrite(data_fd_, raw.data(), raw.size(), off_t(index * g_.raw_page()));
  // On a failed or short write the state stays erased, so the page still reads as 0xFF and nothing
  // is journaled.
  if (w != ssize_t(raw.size())) {
    checker_->fail(NandCheck::address_bad, "write of " + where(bank, pad, block, page) + " failed: " +
                                               (w < 0 ? strerror(errno) : "short write"));
    return kStatusFail;
  }
  state_[index] = uint8_t(torn ? PageState::torn : PageState::programmed);
  if (journal_on_) {
    NandJournalRecord r;
    r.kind = NandJournalRecord::program;
    r.torn = torn;
    r.bank = bank, r.pad = pad, r.block = block, r.page = page;
    // Only the bytes that reached the page are kept, so replay can pass the record's size as both
    // `len` and `keep`.
    if (keep) r.data.assign(data, data + keep);
    journal_.push_back(std::move(r));
  }
  return kStatusOk;
}

// mu_ held.
void NandArray::read_locked(uint64_t index, uint8_t *out, size_t offset, size_t len) const {
  // Filling first settles every byte the copy below doesn't reach: erased pages, offsets past the
  // page and the tail beyond its end.
  memset(out, 0xFF, len);
  if (state_[index] == uint8_t(PageState::erased) || offset >= g_.raw_page()) return;
  // The subtraction can't wrap, as `offset` is below the raw page size here. For a raw page of
  // 100, offset 90 and `len` 20 copy 10 bytes and leave 10 at 0xFF.
  size_t n = len < g_.raw_page() - offset ? len : g_.raw_page() - offset;
  if (data_map_) {
    memcpy(out, data_map_ + index * g_.raw_page() + offset, n);
    return;
  }
  ssize_t r = pread(data_fd_, out, n, off_t(index * g_.raw_page() + offset));
  // A failed pread (-1) resets all `n` bytes to 0xFF, a short one only those after the `r` bytes
  // it delivered.
  if (r < ssize_t(n)) memset(out + (r > 0 ? r : 0), 0xFF, n - size_t(r > 0 ? r : 0));
}

// Fills all `len` bytes of `out` even for a bad address. False means only that the address was
// invalid; an erased page is a successful read.
bool NandArray::read(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page, uint8_t *out, size_t offset,
                     size_t len) const {
  if (!g_.valid(bank, pad, block, page)) {
    memset(out, 0xFF, len);
    checker_->fail(NandCheck::address_bad, "read at " + where(bank, pad, block, page));
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  read_locked(g_.page_index(bank, pad, block, page), out, offset, len);
  return true;
}

PageState NandArray::page_state(uint32_t bank, uint32_t pad, uint32_t block, uint32_t page) const {
  // A bad address answers erased without a report to the checker, unlike read.
  if (!g_.valid(bank, pad, block, page)) return PageState::erased;
  std::lock_guard<std::mutex> lock(mu_);
  return PageState(state_[g_.page_index(bank, pad, block, page)]);
}

// Switching off stops recording but keeps the records so far; clear_journal drops them.
void NandArray::set_journal(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  journal_on_ = on;
}

bool NandArray::journal_on() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_on_;
}

NandJournal NandArray::journal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_;
}

size_t NandArray::journal_size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_.size();
}

void NandArray::clear_journal() {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.clear();
}

std::unique_ptr<NandArray> NandArray::replay(const NandJournal &journal, size_t prefix, const NandGeometry &g,
                                             const std::string &dir, std::string *error) {
  auto a = open(dir, g, nullptr, error);
  if (!a) return nullptr;
  // A directory may hold an older array: replay starts from erased media.
  {
    std::lock_guard<std::mutex> lock(a->mu_);
    // Resetting the states is enough: old data is hidden behind the erased state, and a program
    // rewrites the full raw page.
    if (a->state_) memset(a->state_, 0, a->state_len_);
  }
  if (prefix > journal.size()) prefix = journal.size();
  for (size_t i = 0; i < prefix; i++) {
    const NandJournalRecord &r = journal[i];
    if (r.kind == NandJournalRecord::erase)
      a->do_erase(r.bank, r.pad, r.block, r.torn);
    else
      a->do_program(r.bank, r.pad, r.block, r.page, r.data.data(), r.data.size(), r.data.size(), r.torn);
  }
  return a;
}

// Replays the first `prefix` records with the last one cut short, as if power failed during it.
// With `prefix` 3, records 0 and 1 run as journaled and record 2 runs torn; a program then stores
// at most `keep` bytes, while an erase ignores `keep`. A `prefix` of 0 gives erased media.
std::unique_ptr<NandArray> NandArray::replay_torn(const NandJournal &journal, size_t prefix, size_t keep,
                                                  const NandGeometry &g, const std::string &dir,
                                                  std::string *error) {
  if (prefix > journal.size()) prefix = journal.size();
  auto a = replay(journal, prefix ? prefix - 1 : 0, g, dir, error);
  if (!a || prefix == 0) return a;
  const NandJournalRecord &r = journal[prefix - 1];
  if (r.kind == NandJournalRecord::erase)
    a->do_erase(r.bank, r.pad, r.block, true);
  else
    a->do_program(r.bank, r.pad, r.block, r.page, r.data.data(), r.data.size(),
                  keep < r.data.size() ? keep : r.data.size(), true);
  return a;
}

// Compares pages by index and stops at the first difference, which it describes in `difference` if
// given.
bool NandArray::same_contents(const NandArray &other, std::string *difference) const {
  auto differ = [&](const std::string &what) {
    if (difference) *difference = what;
    return false;
  };
  if (g_.total_pages() != other.g_.total_pages() || g_.raw_page() != other.g_.raw_page())
    return differ("geometries differ");
  std::vector<uint8_t> a(g_.raw_page()), b(g_.raw_page());
  // Takes both mutexes together without deadlock, even if another thread compares the same two
  // arrays in the opposite order.
  std::scoped_lock lock(mu_, other.mu_);
  for (uint64_t i = 0; i < g_.total_pages(); i++) {
    if (state_[i] != other.state_[i])
      return differ("page " + std::to_string(i) + ": state " + std::to_string(state_[i]) + " against " +
                    std::to_string(other.state_[i]));
    // Data under an erased page may differ between files but reads as 0xFF in both, so it doesn't
    // count.
    if (state_[i] == uint8_t(PageState::erased)) continue;
    read_locked(i, a.data(), 0, a.size());
    other.read_locked(i, b.data(), 0, b.size());
    if (a != b) return differ("page " + std::to_string(i) + ": data differs");
  }
  return true;
}

}  // namespace cardsim
