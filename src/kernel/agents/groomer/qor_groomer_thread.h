// The groomer thread: takes one LEB at a time from the gc's groom queues,
// copies the packets its validity bitmap still marks valid to the append
// point, re-records them at the copy (only where they still map to the
// old copy) and hands the emptied EB to the reclaim, which erases it.
//
// Contract:
// - qor_groomer_thread(groomer) is the entry given to qor_groomer_start;
//   it waits until the log runs (or stops at once when the log failed or
//   quiesces), works until the stop bit, a log failure or the agents'
//   quiescing, then waits at most the I/O time-out for its outstanding
//   reads and writes (a late read writes only into its own buffer; a late
//   copy reads the slot data it maps, which stays allocated until its
//   completion lets it go), marks the groomer stopped and answers 0.
// - qor_groomer_groom_leb(g, eb, urgent) grooms one LEB already in GROOM
//   (the thread's step, callable without the thread):
//   * the EB just before the append EB is given back (NORMAL) while host
//     writes are in progress: some may still be recorded there;
//   * an EB outside the log order (ERASED, RETIRED, USELESS, or WRITING
//     but not the append EB: a request that outlived its EB) is given
//     back (NORMAL) untouched;
//   * a LEB that is the append EB has its append point advanced first
//     (a failure fails the log, reason 4, and the LEB goes back to
//     NORMAL); with host writes in progress it is then given back like
//     the EB just before the append EB;
//   * a LEB with no valid unit is reclaimed without any read or write;
//   * before each pass, the EB notes that are still the latest of their
//     EB and lie in this one are written again at the append point (the
//     old ones' bits cleared): they are not in the forward map, so no
//     copy re-records them. A failure to write one ends the groom with
//     the LEB given back (NORMAL);
//   * otherwise passes: reads are planned page by page
//     (qor_groom_plan_page_read over the channel's page geometry): in the
//     first pass one read per page holds the valid runs on it, in the
//     second and third one packet (or one part of a packet that crosses
//     a page end) per read. A read error leaves the data it touched where
//     it is for the next pass; a LEB that
//     still holds valid units after the third pass is failed
//     (DATA_INTEGRITY_FAIL, qor_leb_groom_failed);
//   * each pass runs through the groomer's slot ring (qor_groomer.h):
//     reads are launched ahead into free slots, at most 8 in flight,
//     through io.read_async when the rig has it, else the channel's
//     read_eb_async (the device's reads side by side), else its read_eb,
//     completed at once; completed reads are parsed in launch order into
//     their slots (a packet read in two parts by the read of its second
//     part); parsed slots are given to copies, at most
//     16 in flight (each maps its slots' sectors into its append as a
//     list of pieces), when qor_groomer_write_more says so, when every read
//     completed, or when nothing else can go on; slots are freed in order
//     as their copies complete. A run is copied from slots of
//     consecutive EB positions;
//   * user data (0x9X) and metadata written as sectors (0xA0 with a
//     mapped address) are copied in runs of consecutive addresses of at
//     most 64 packets and re-recorded by compare-and-replace
//     (qor_groom_rerecord.h); runs a newer write made unnecessary are
//     counted in runs_skipped; trim notes, discard records and bitmap
//     blocks found valid are dropped (their bits cleared); any other
//     opcode fails the log (reason 7);
//   * a write refused with -ENOSPC, or -EIO on a BAD channel, disables
//     grooming; another write error leaves the data for the next pass;
//   * when the LEB has no valid unit left: effectiveness recorded, the
//     processing state back to NORMAL and the EB reclaimed;
//   * stopping in the middle gives the LEB back (NORMAL).
//   Answers 0 (reclaimed), 1 (kept: failed, given back or stopped), or
//   the error that failed the log.
#pragma once

#include <cstdint>

struct qor_groomer;

#define QOR_GROOMER_IO_TIMEOUT_USEC 20000000ull
#define QOR_GROOMER_SLEEP_USEC 20000000ull

int qor_groomer_thread(void *groomer);
int qor_groomer_groom_leb(struct qor_groomer *g, uint16_t eb, int urgent);
