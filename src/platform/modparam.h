// Module parameters and the module descriptor.
//
// A module describes itself with a platform_module (name, init, exit, its
// parameter table and an optional value check) and registers it from a
// static initialiser with PLATFORM_MODULE(var). The module host finds it,
// sets parameters from "name=value" texts (modprobe configuration first,
// then its own arguments), publishes every parameter as a file
// <root>/sys/module/<name>/parameters/<param> at load, runs init, and runs
// exit at the end.
//
// Value texts are parsed as the kernel does: integers in decimal, 0x hex or
// leading-0 octal, range-checked for their type; bool takes y/Y/1/n/N/0 or
// on/off (no "=value" means true); charp takes the text; string copies into
// a fixed buffer; int arrays take comma-separated integers up to their
// capacity. The module's check function may refuse a value before it is
// stored. Files show values as the kernel does: "%d", "%u", "%ld", "%lu",
// "Y"/"N", the text ("(null)" for a null charp), "1,2,3" for arrays, each
// with a line end.
//
// A driver that changes a parameter's variable afterwards calls
// platform_param_changed() so the file shows the new value.
#pragma once

#include <cstddef>

enum platform_param_type {
  PLATFORM_PARAM_INT = 0,    // int
  PLATFORM_PARAM_UINT,       // unsigned int
  PLATFORM_PARAM_LONG,       // long
  PLATFORM_PARAM_ULONG,      // unsigned long
  PLATFORM_PARAM_BOOL,       // int holding 0 or 1
  PLATFORM_PARAM_CHARP,      // char * (the platform owns texts it stores)
  PLATFORM_PARAM_STRING,     // char[maxlen] buffer
  PLATFORM_PARAM_INT_ARRAY,  // int[maxlen], element count in *count
};

struct platform_param {
  const char *name;
  platform_param_type type;
  void *addr;        // the variable
  const char *desc;  // may be NULL
  unsigned maxlen;   // STRING: buffer size (NUL included); INT_ARRAY: capacity
  unsigned *count;   // INT_ARRAY: elements set (may be NULL)
  unsigned perm;     // file mode bits; 0 means 0444
};

struct platform_module {
  const char *name;
  int (*init)(void);  // 0, or a negative errno: the load fails
  void (*exit)(void);
  const platform_param *params;
  unsigned nparams;
  // May refuse a value (after it parsed for its type, before it is stored):
  // answers 0 to accept, or nonzero with a message in errbuf. May be NULL.
  int (*check)(const char *name, const char *value, char *errbuf, size_t errlen);
};

// Registers a module descriptor (kept by pointer). Answers 0, -EINVAL or
// -EEXIST when a module of that name is registered.
int platform_module_register(const platform_module *m);
// The registered module of that name, or NULL.
const platform_module *platform_module_find(const char *name);
// The only registered module, or NULL when none or several are registered.
const platform_module *platform_module_single(void);
// Forgets a module (tests).
void platform_module_unregister(const platform_module *m);

struct platform_module_registrar {
  explicit platform_module_registrar(const platform_module *m) { platform_module_register(m); }
};
// Registers a module at program start, as module_init does.
#define PLATFORM_MODULE(var) static platform_module_registrar var##_registrar_(&(var))

// The module host links the driver from static libraries, where nothing
// calls into the file that holds the module's entry, so the linker would
// leave that file out. The driver's entry file therefore registers with
// PLATFORM_MODULE_MAIN(var) (once in the program, in place of
// PLATFORM_MODULE), which also defines the symbol platform_main_module;
// the host's link asks for that symbol by name and so pulls the file in.
extern "C" const platform_module *const platform_main_module;
#define PLATFORM_MODULE_MAIN(var) \
  PLATFORM_MODULE(var);           \
  const platform_module *const platform_main_module = &(var)

// The parameter of that name, or NULL.
const platform_param *platform_param_find(const platform_module *m, const char *name);

// Parses `value` (NULL: the name was given without "=") for the parameter
// `name`, runs the module's check and stores it; the parameter's file is
// refreshed when published. Answers 0, or -ENOENT (unknown name), -EINVAL
// (bad value for the type), -ERANGE (out of the type's range or more array
// elements than fit, or too long for a string) or -EPERM (refused by the
// check), with a message in errbuf (which may be NULL).
int platform_param_set(const platform_module *m, const char *name, const char *value, char *errbuf,
                       size_t errlen);
// Formats the current value as its file shows it (line end included).
// Answers the length (which may exceed len; output is truncated) or -EINVAL.
long platform_param_format(const platform_param *p, char *buf, size_t len);

// Writes every parameter file under <root>/sys/module/<name>/parameters/.
// Answers 0 or a negative errno.
int platform_sysfs_publish(const platform_module *m);
// Removes the module's parameter files and its directory.
void platform_sysfs_unpublish(const platform_module *m);
// Refreshes the file of a parameter after its variable was changed, found
// by name or by the variable's address. Answers 0, -ENOENT when no
// published parameter matches, or the write error.
int platform_param_changed(const char *name);
int platform_param_changed_addr(const void *addr);

// Frees the texts the platform stored in charp parameters and sets those
// variables to NULL (module host end).
void platform_params_release(const platform_module *m);
