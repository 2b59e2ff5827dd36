// Module descriptor and parameter table over the platform's loader.
#include "kernel/port/shim/kqor_modparam.h"

#include <cerrno>

#include "kernel/port/shim/kqor_config.h"
#include "platform/modparam.h"

namespace {

// Filled by kqor_module_register, one entry for each row of kqor_module_params at the same index;
// g_module then points at this array.
platform_param g_params[KQOR_MODULE_PARAM_COUNT];
platform_module g_module;

}  // namespace

int kqor_module_register(const kqor_module_desc *desc) {
  if (desc == nullptr || desc->name == nullptr) return -EINVAL;
  for (int i = 0; i < KQOR_MODULE_PARAM_COUNT; ++i) {
    const kqor_module_param &p = kqor_module_params[i];
    platform_param &q = g_params[i];
    q.name = p.name;
    q.addr = p.variable;
    q.desc = p.description;
    q.count = nullptr;
    q.perm = 0644;
    // A string carries the size from its row as maxlen; every other kind is published as an int
    // with maxlen 0.
    if (p.kind == KQOR_PARAM_STRING) {
      q.type = PLATFORM_PARAM_STRING;
      q.maxlen = unsigned(p.size);
    } else {
      q.type = PLATFORM_PARAM_INT;
      q.maxlen = 0;
    }
  }
  g_module.name = desc->name;
  g_module.init = desc->init;
  g_module.exit = desc->exit;
  g_module.params = g_params;
  g_module.nparams = KQOR_MODULE_PARAM_COUNT;
  g_module.check = desc->check;
  return platform_module_register(&g_module);
}

// The parameter is found by its variable's address, the one stored in addr at registration, not by
// name.
int kqor_param_changed(const void *variable) { return platform_param_changed_addr(variable); }
