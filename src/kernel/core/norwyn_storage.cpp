// The storage device's table of services; see norwyn_storage.h.
#include "kernel/core/norwyn_storage.h"

namespace {
const norwyn_storage_ops *installed = nullptr;
}

void norwyn_set_storage_ops(const norwyn_storage_ops *ops) { __atomic_store_n(&installed, ops, __ATOMIC_RELEASE); }
const norwyn_storage_ops *norwyn_storage(void) { return __atomic_load_n(&installed, __ATOMIC_ACQUIRE); }
