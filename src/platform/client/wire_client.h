// Client side of the control devices: what the device library's
// portability layer calls instead of open/ioctl/poll/close.
//
// rux_dev_open resolves the path with the root rule (rux_root.h). A path
// that names a Unix socket speaks the wire protocol (wire_proto.h) with the
// module host; any other path is opened with the real open() and served by
// the real ioctl()/poll()/close(). Handles are file descriptors in both
// cases, so they never collide.
//
// Over the wire an ioctl sends the record eagerly and answers the server's
// copy requests from this process's own memory with process_vm_readv and
// process_vm_writev on itself, so a bad address answers -EFAULT instead of
// crashing either side. Any number of threads may issue requests on one
// handle at once; each request is tagged and they are served concurrently.
// A background reader thread per wire handle receives replies.
//
// Every call answers a negative errno on failure (never -1 with errno).
#pragma once

#include <cstddef>
#include <cstdint>

// Opens a control device. `flags` are open() flags for plain paths (the
// wire ignores them). Answers a handle >= 0 or a negative errno: -ENOENT
// when nothing is there, -ENODEV when no host serves the socket, or the
// device's own open error.
int rux_dev_open(const char *path, int flags);

// Issues request `cmd` with argument `arg`. Answers the driver's result
// (>= 0) or a negative errno; -EBADF for an unknown handle, -ENODEV when the
// host has gone away.
long rux_dev_ioctl(int handle, unsigned long cmd, void *arg);

// Waits up to timeout_ms (<0 without limit) for any of `events` (0: any) on
// the device. Answers the poll mask (0 on time-out) or a negative errno.
int rux_dev_poll(int handle, short events, int timeout_ms);

// Closes the handle (release of the open file). Requests still in flight
// on it from other threads fail with -ENODEV. Answers 0 or -EBADF.
int rux_dev_close(int handle);

// 1 when the handle speaks the wire protocol, 0 when it is a plain file,
// -EBADF when unknown.
int rux_dev_is_wire(int handle);

// Memory access to this process's own address space that cannot crash:
// answers 0, or -EFAULT when any byte of the range is not accessible.
int rux_self_read(void *to, uint64_t from_addr, size_t len);
int rux_self_write(uint64_t to_addr, const void *from, size_t len);
