// The storage device's store and unit table; see norwyn_store.h.
#include "kernel/core/norwyn_store.h"

namespace {
const norwyn_store_ops *installed = nullptr;
}

void norwyn_set_store_ops(const norwyn_store_ops *ops) { __atomic_store_n(&installed, ops, __ATOMIC_RELEASE); }
const norwyn_store_ops *norwyn_store(void) { return __atomic_load_n(&installed, __ATOMIC_ACQUIRE); }
