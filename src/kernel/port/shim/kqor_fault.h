// Named fault points as the driver sees them: a call site that tests can
// make fail asks kqor_fault_check("name") once per attempt and fails with
// the answer when it is not 0 (a negative errno). Tests arm the points
// through the platform (platform/fault_point.h); with nothing armed a check
// costs one atomic read and never sleeps.
#pragma once

int kqor_fault_check(const char *name);
