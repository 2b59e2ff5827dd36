// Kernel log of the platform stand-in.
//
// Every text the driver prints lands here. Texts are split into lines at
// '\n'; a text that does not end a line stays pending and is continued by
// the next text of the same thread, unless that text starts with a level
// marker ("<N>"), which starts a new line as the kernel log does. Lines are
// kept as written (level marker included, line end removed) and tagged with
// the current load generation: a test or the module host starts a
// generation before a module load and reads back exactly the lines of that
// load. Lines can also be mirrored to stderr. All calls are thread-safe.
// The fatal path (platform_panic) and the backtrace writer live here too:
// both end up in the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Appends raw text (one or more lines, or part of one) to the log.
void platform_klog_write(const char *text, size_t len);

// Starts a new load generation and returns its id (ids start at 1; lines
// written before the first call belong to generation 0). Pending partial
// text is closed first, so a line never spans two generations.
uint64_t platform_klog_begin_load(void);
// The generation new lines are tagged with.
uint64_t platform_klog_generation(void);

// Every kept line of one generation, in order. Pending partial text of the
// generation is included as a last line.
std::vector<std::string> platform_klog_lines(uint64_t generation);

// A position in the log: the sequence number the next line will get.
uint64_t platform_klog_mark(void);
// Every kept line written since a mark (partial text included; a line
// still open at the mark counts as written after it).
std::vector<std::string> platform_klog_lines_since(uint64_t mark);
// Number of kept lines since a mark containing `needle`.
size_t platform_klog_count_since(uint64_t mark, const char *needle);
// Waits up to timeout_ms (real time) for a line containing `needle` written
// since `mark`; true when one is there.
bool platform_klog_wait_for(uint64_t mark, const char *needle, int timeout_ms);

// Mirrors every completed line to stderr while on (default off).
void platform_klog_set_mirror(bool on);

// At most this many lines are kept (default 1,000,000); the oldest go first.
void platform_klog_set_limit(size_t max_lines);
// Lines dropped so far because of the limit.
uint64_t platform_klog_dropped(void);
// Forgets every kept line and pending text (generation and marks go on).
void platform_klog_clear(void);

// Writes a backtrace of the calling thread to the log, one line per frame.
void platform_klog_backtrace(void);

// Logs the fatal-failure line of a source position: "Failed at FILE:LINE".
void platform_fatal_failure(const char *file, int line);
// Stops the system: logs "PANIC: <module>: <reason>", writes it and the
// pending log text to stderr and aborts the process. Never returns.
[[noreturn]] void platform_panic(const char *module, const char *reason);
