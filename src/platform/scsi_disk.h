// SCSI disks as regular files: <root>/disks/<adapter> through FUSE.
//
// While the export runs, every direct-access SCSI device the mid-layer adds
// is probed (INQUIRY, READ CAPACITY(16)) in the thread that adds it and
// shown as a regular file named after its host's adapter (LUN 0; another
// LUN gets "-<lun>" appended) whose size is the disk's capacity. Reads and
// writes become READ(16) and WRITE(16) commands of at most the host's
// transfer limit (a piece not aligned to the block size is read, merged
// and written back); fsync becomes SYNCHRONIZE CACHE(10) (a disk that
// refuses the opcode has no volatile cache: fsync then succeeds once the
// writes have completed, which they have when they return); a hole punch
// becomes UNMAP of the whole blocks inside it (partial blocks at its edges
// are written with zeros) and a zero-range fallocate writes zeros.
// Truncation is accepted and changes nothing, as on a block device. Every
// open is direct I/O (no page cache), so what a tool writes reaches the
// device when the call returns, O_DIRECT works, and the FUSE threads serve
// several requests at once so queue depth reaches the driver.
//
// When a device is removed its file disappears at once; calls on a handle
// still open then fail with EIO. Where FUSE cannot be mounted the export
// says so once on standard error and goes on without files (devices are
// still probed and listed in process).
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the export and mounts <root>/disks. 0 (also without FUSE), or
// -EBUSY when it runs already.
int platform_scsi_disks_start(void);
// Unmounts and stops; the files are gone.
void platform_scsi_disks_stop(void);
// 1 while the export is served through FUSE.
int platform_scsi_disks_mounted(void);
// The mount point, "" when not started.
const char *platform_scsi_disks_dir(void);
// Disks exported now; the i-th one's name (cut to `len`) and size in
// bytes: 0, or -ENOENT when i is out of range.
int platform_scsi_disk_count(void);
int platform_scsi_disk_info(int i, char *name, size_t len, uint64_t *bytes);
