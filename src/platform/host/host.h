// The module host: the program halvoria-rux that loads the driver module
// over the platform stand-in.
//
// It reads module options from <root>/etc/modprobe.d/<module>.conf (the
// "options <module> ..." lines, as modprobe does) and then from its own
// "name=value" arguments (later settings win), refuses unknown names, bad
// values and values the module's check refuses with a clear message and a
// non-zero exit, publishes the parameter files, runs the module's init
// (non-zero exit on failure), serves until SIGINT or SIGTERM, runs the
// module's exit and exits 0 only when the stop was clean (the module left
// no control device or information tree behind). The driver's kernel log
// lines go to standard error.
//
// Readiness: once the module's init has returned (with every attach it
// waits for), the host writes its pid as a decimal line to
// <root>/run/halvoria-rux.pid (a temporary file renamed into place, so the
// file is never seen half written), printing one line saying it is ready
// just before the file shows.
// The file goes as soon as a stop signal arrives, before the module's exit
// runs, so a waiter never takes a stopping host for a ready one. A file
// left by a host that died is removed at start. Tools and tests wait for
// this file (and for the host process to be alive), not for a device.
#pragma once

#include <string>
#include <vector>

#include "platform/client/rux_root.h"
#include "platform/modparam.h"

struct rux_host_setting {
  std::string name;
  std::string value;
  bool has_value = false;  // "name" alone (a bool set to true)
  std::string origin;      // "<file>:<line>" or "argument 'text'", for messages
};

struct rux_host_options {
  bool help = false;
  std::vector<std::string> cards;  // --card DIR
  std::vector<rux_host_setting> settings;
};

// Exit codes of the host.
enum {
  RUX_HOST_EXIT_OK = 0,
  RUX_HOST_EXIT_FAILED = 1,  // init failed, no module, or an unclean stop
  RUX_HOST_EXIT_USAGE = 2,   // bad option or parameter
};

// Parses the settings of `module` out of a modprobe configuration text:
// "options <module> a=1 b="x y" c" lines (a module name matches with '-' and
// '_' taken as equal), '#' comments, '\' line continuations, double quotes.
// Appends to *out; answers 0, or -EINVAL with a message (an unterminated
// quote).
int rux_host_parse_conf(const std::string &text, const std::string &module, const std::string &file,
                        std::vector<rux_host_setting> *out, std::string *err);

// Parses the command line. Answers 0 or -EINVAL with a message.
int rux_host_parse_args(int argc, char **argv, rux_host_options *out, std::string *err);

// Applies the settings to the module's parameters in order. Answers 0, or
// the first failure with a message naming where the setting came from.
int rux_host_apply(const platform_module *m, const std::vector<rux_host_setting> &settings, std::string *err);

// Path of the readiness file under the current root.
std::string rux_host_ready_path();

// The whole program.
int rux_host_main(int argc, char **argv);
