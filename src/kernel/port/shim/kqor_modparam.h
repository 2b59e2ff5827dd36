// The module's descriptor and its parameters for the platform's loader.
//
// kqor_module_register publishes the module (name, init, exit) with every
// module parameter of kqor_config.h; the loader sets parameters from
// "name=value" texts before init (modprobe configuration, then its own
// arguments), publishes each as a file, and asks `check` before storing a
// value: check answers 0 to accept, or nonzero with a message in errbuf.
// kqor_param_changed refreshes the file of a parameter whose variable the
// driver changed afterwards (0, or -ENOENT when none matches).
#pragma once

#include <cstddef>

struct kqor_module_desc {
  const char *name;
  int (*init)(void);
  void (*exit)(void);
  int (*check)(const char *name, const char *value, char *errbuf, size_t errlen);
};

int kqor_module_register(const kqor_module_desc *desc);
int kqor_param_changed(const void *variable);
