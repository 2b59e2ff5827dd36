// Ending a FUSE session's loop while files on its mount are still open.
//
// A loop blocks in a read of the session's device. The lazy unmount ends
// the connection, and with it that read, only once no file is open on the
// mount; a file a user still holds keeps the loop waiting for a request
// forever, since the exit flag is looked at between requests only. The
// waker holds the mount's root open from before the exit and, after the
// unmount, sends one request on it from a thread of its own: the loop sees
// the flag and leaves. That request is answered with an error once the
// session is destroyed, which is when the thread ends.
//
// Use, with the loop running on its own thread:
//   fuse_waker w; fuse_waker_arm(&w, dir);     // while the loop still answers
//   fuse_exit(f); fuse_unmount(f); fuse_waker_wake(&w);
//   ... wait for the loop to return, join it, fuse_destroy(f) ...
//   fuse_waker_done(&w, true);                  // false: the session was left
#pragma once

#include <thread>

struct fuse_waker {
  int fd = -1;
  std::thread thread;
};

// Opens the mount's root as a path; without it (the root cannot be opened) the waker
// does nothing and an open file keeps the loop as before.
void fuse_waker_arm(fuse_waker *w, const char *dir);
// Sends the wake-up request; call after fuse_exit() and fuse_unmount().
void fuse_waker_wake(fuse_waker *w);
// After fuse_destroy() (`destroyed`), joins the thread and closes the root;
// otherwise leaves both to the session's end.
void fuse_waker_done(fuse_waker *w, bool destroyed);
