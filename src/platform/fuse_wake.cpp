// Ending a FUSE session's loop while files are still open (see fuse_wake.h).
#include "platform/fuse_wake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void fuse_waker_arm(fuse_waker *w, const char *dir) {
  // A path only: opening the directory itself would leave the session a
  // directory handle whose release comes after the session is gone.
  w->fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void fuse_waker_wake(fuse_waker *w) {
  if (w->fd < 0) return;
  const int fd = w->fd;
  // A forced status always reaches the file system (a plain one could be
  // answered from the kernel's cache). It returns once the session is gone.
  w->thread = std::thread([fd] {
    struct statx stx;
    (void)statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &stx);
  });
}

void fuse_waker_done(fuse_waker *w, bool destroyed) {
  if (w->thread.joinable()) {
    if (destroyed)
      w->thread.join();
    else
      w->thread.detach();
  }
  if (destroyed && w->fd >= 0) close(w->fd);
  w->fd = -1;
}
