// Safe access to the process's own memory (see wire_client.h).
//
// process_vm_readv/process_vm_writev on our own pid copy like memcpy but
// report a bad address as EFAULT. Where those calls are not permitted
// (some sandboxes), a pipe does the same: the kernel copies through it and
// fails with EFAULT on a bad address.
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "platform/client/wire_client.h"

namespace {

std::atomic<int> g_use_pipe{-1};  // -1 unknown, 0 vm calls work, 1 use pipes

bool vm_calls_unavailable(int err) { return err == ENOSYS || err == EPERM; }

// Moves len bytes from `src` to `dst` through a pipe, in pieces the pipe
// holds. One of the two sides is the address under test.
int pipe_copy(void *dst, const void *src, size_t len) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -errno;
  int rc = 0;
  size_t done = 0;
  while (done < len && rc == 0) {
    size_t n = len - done;
    if (n > 65536) n = 65536;
    ssize_t w = write(p[1], static_cast<const char *>(src) + done, n);
    if (w <= 0) {
      rc = (w < 0 && errno != EFAULT) ? -errno : -EFAULT;
      break;
    }
    size_t got = 0;
    while (got < static_cast<size_t>(w)) {
      ssize_t r = read(p[0], static_cast<char *>(dst) + done + got, static_cast<size_t>(w) - got);
      if (r <= 0) {
        rc = -EFAULT;
        break;
      }
      got += static_cast<size_t>(r);
    }
    done += got;
  }
  close(p[0]);
  close(p[1]);
  return rc;
}

int vm_copy(bool write_remote, void *local, uint64_t remote, size_t len) {
  if (len == 0) return 0;
  if (remote + len < remote) return -EFAULT;
  if (g_use_pipe.load(std::memory_order_relaxed) != 1) {
    iovec l{local, len};
    iovec r{reinterpret_cast<void *>(static_cast<uintptr_t>(remote)), len};
    ssize_t n = write_remote ? process_vm_writev(getpid(), &l, 1, &r, 1, 0)
                             : process_vm_readv(getpid(), &l, 1, &r, 1, 0);
    if (n >= 0) {
      g_use_pipe.store(0, std::memory_order_relaxed);
      return static_cast<size_t>(n) == len ? 0 : -EFAULT;
    }
    if (!vm_calls_unavailable(errno)) return -EFAULT;
    g_use_pipe.store(1, std::memory_order_relaxed);
  }
  void *rp = reinterpret_cast<void *>(static_cast<uintptr_t>(remote));
  return write_remote ? pipe_copy(rp, local, len) : pipe_copy(local, rp, len);
}

}  // namespace

int rux_self_read(void *to, uint64_t from_addr, size_t len) { return vm_copy(false, to, from_addr, len); }

int rux_self_write(uint64_t to_addr, const void *from, size_t len) {
  return vm_copy(true, const_cast<void *>(from), to_addr, len);
}
