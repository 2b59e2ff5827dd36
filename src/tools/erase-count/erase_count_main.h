// qor-erase-count: how often each LEB of one card was erased: a table with
// one row per LEB, optionally a histogram, and the minimum, maximum, mean
// and standard deviation of the counts; with -b only the retired LEBs.
//
// The mean and the standard deviation are over the LEBs listed (every LEB
// whose count was read, or with -b every retired one), so LEBs that were
// not read or not selected do not pull the figures down. The histogram
// counts the values that occur, so a corrupt count costs one bucket, not
// one per value below it.
//
// Exit codes: 0 (also -h, -v); 2 usage error; 3 the driver is not loaded
// or the device cannot be opened; 10 another library start failure; the
// tools' exit status of the error record when the erase counts are not
// available (the report is still printed).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

int erase_count_main(int argc, char **argv);

// The summary figures over the listed counts.
struct erase_count_summary {
  uint64_t listed = 0, min = UINT64_MAX, max = 0, sum = 0, sum_squares = 0;
  void add(uint64_t count);
  double mean() const;
  double deviation() const;
};

// The histogram of a per-LEB table: value -> number of LEBs.
std::map<uint64_t, uint32_t> erase_count_histogram(const std::vector<uint64_t> &table);
