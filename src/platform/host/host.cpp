// The module host program (see host.h).
#include "platform/host/host.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <chrono>
#include <thread>

#include "cardsim/core/card.h"
#include "platform/client/rux_root.h"
#include "platform/klog.h"
#include "platform/miscdev.h"
#include "platform/procfs.h"
#include "platform/scsi.h"
#include "platform/scsi_disk.h"
#include "platform/thread.h"

namespace {

const char kProgram[] = "halvoria-rux";
const char kModule[] = "halvoria-rux";

void usage(FILE *to) {
  fprintf(to,
          "usage: %s [--card DIR ...] [name=value ...]\n"
          "Loads the driver module and serves its control devices until SIGINT or SIGTERM.\n"
          "Model cards live in the directories given with --card (default: $%s/cards/0).\n"
          "Module options are read from $%s/etc/modprobe.d/%s.conf (\"options %s ...\"),\n"
          "then from the arguments; later settings win. The root is $%s (default %s).\n",
          kProgram, RUX_ROOT_ENV, RUX_ROOT_ENV, kModule, kModule, RUX_ROOT_ENV, RUX_ROOT_DEFAULT);
}

// Reads the module's modprobe configuration, if there is one.
int read_conf(const platform_module *m, std::vector<rux_host_setting> *out, std::string *err) {
  std::string path = rux_root_path(("/etc/modprobe.d/" + std::string(m->name) + ".conf").c_str());
  std::ifstream f(path);
  if (!f) return 0;
  std::stringstream ss;
  ss << f.rdbuf();
  return rux_host_parse_conf(ss.str(), m->name, path, out, err);
}

// The model cards: the directories named with --card, or one card in
// <root>/cards/0 (made with a factory profile on first use). They are on
// the bus before the module starts, so the driver probes them when it
// registers, and leave it after the module stopped.
std::vector<std::unique_ptr<cardsim::Card>> g_cards;

int create_cards(const rux_host_options &opts, std::string *err) {
  std::vector<std::string> dirs = opts.cards;
  if (dirs.empty()) dirs.push_back(rux_root() + "/cards/0");
  for (size_t i = 0; i < dirs.size(); i++) {
    std::string why;
    std::unique_ptr<cardsim::Card> card = cardsim::Card::open(dirs[i], int(i), &why);
    if (!card) {
      if (err) *err = "--card " + dirs[i] + ": " + why;
      g_cards.clear();
      return -EINVAL;
    }
    if (!card->plug()) {
      if (err) *err = "--card " + dirs[i] + ": no free slot on the PCI bus";
      g_cards.clear();
      return -ENOSPC;
    }
    g_cards.push_back(std::move(card));
  }
  return 0;
}

void remove_cards() {
  while (!g_cards.empty()) g_cards.pop_back();
}

// Writes the readiness file (see host.h); the line saying so is printed
// just before the file moves into place, so whoever finds the file also
// finds the line in the log. Answers 0 or a negative errno.
int write_ready_file() {
  std::string path = rux_host_ready_path();
  std::string dir = path.substr(0, path.rfind('/'));
  int rc = rux_mkdirs(dir.c_str(), 0755);
  if (rc) return rc;
  std::string tmp = path + "." + std::to_string(getpid()) + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (!f) return -errno;
  bool ok = fprintf(f, "%d\n", int(getpid())) > 0;
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (ok) fprintf(stderr, "%s: ready (pid %d, %s)\n", kProgram, int(getpid()), path.c_str());
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno ? errno : EIO;
    unlink(tmp.c_str());
    return -e;
  }
  return 0;
}

// Removes the readiness file when it is this host's (a file naming another
// host is left alone).
void remove_ready_file() {
  std::string path = rux_host_ready_path();
  std::ifstream f(path);
  long pid = 0;
  if (f >> pid && pid == long(getpid())) unlink(path.c_str());
}

// Removes a readiness file left by a host that is gone. Answers false when
// it names a live process other than this one.
bool clear_stale_ready_file() {
  std::string path = rux_host_ready_path();
  std::ifstream f(path);
  if (!f) return true;
  long pid = 0;
  if (f >> pid && pid > 0 && pid != long(getpid()) && (kill(pid_t(pid), 0) == 0 || errno == EPERM)) return false;
  unlink(path.c_str());
  return true;
}

// After the first stop signal, a second one ends a stop that hangs.
void watch_second_signal(sigset_t set) {
  std::thread([set] {
    int sig;
    if (sigwait(&set, &sig) == 0) {
      fprintf(stderr, "%s: second signal %d during the stop; exiting without a clean stop\n", kProgram, sig);
      _exit(RUX_HOST_EXIT_FAILED);
    }
  }).detach();
}

}  // namespace

std::string rux_host_ready_path() { return rux_root() + RUX_HOST_READY_FILE; }

int rux_host_main(int argc, char **argv) {
  // Stop signals are taken by sigwait only; every thread created from here
  // on inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  rux_host_options opts;
  std::string err;
  if (rux_host_parse_args(argc, argv, &opts, &err) != 0) {
    fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
    usage(stderr);
    return RUX_HOST_EXIT_USAGE;
  }
  if (opts.help) {
    usage(stdout);
    return RUX_HOST_EXIT_OK;
  }
  const platform_module *m = platform_module_find(kModule);
  if (!m) m = platform_module_single();
  if (!m) {
    fprintf(stderr, "%s: no driver module is linked into this program\n", kProgram);
    return RUX_HOST_EXIT_FAILED;
  }

  std::vector<rux_host_setting> settings;
  if (read_conf(m, &settings, &err) != 0) {
    fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
    return RUX_HOST_EXIT_USAGE;
  }
  settings.insert(settings.end(), opts.settings.begin(), opts.settings.end());
  if (rux_host_apply(m, settings, &err) != 0) {
    fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
    platform_params_release(m);
    return RUX_HOST_EXIT_USAGE;
  }
  if (create_cards(opts, &err) != 0) {
    fprintf(stderr, "%s: %s\n", kProgram, err.c_str());
    platform_params_release(m);
    return RUX_HOST_EXIT_USAGE;
  }

  if (!clear_stale_ready_file())
    fprintf(stderr, "%s: %s names a running host; it is replaced when this one is ready\n", kProgram,
            rux_host_ready_path().c_str());

  platform_klog_set_mirror(true);
  platform_klog_begin_load();
  int rc = platform_sysfs_publish(m);
  if (rc) fprintf(stderr, "%s: cannot write the parameter files: %s\n", kProgram, strerror(-rc));

  // SCSI disks appear as files under <root>/disks as the driver adds them.
  platform_scsi_disks_start();
  rc = m->init ? m->init() : 0;
  if (rc != 0) {
    fprintf(stderr, "%s: module init failed: %s (%d)\n", kProgram, rc < 0 ? strerror(-rc) : "error", rc);
    platform_scsi_disks_stop();
    remove_cards();
    platform_sysfs_unpublish(m);
    platform_params_release(m);
    return RUX_HOST_EXIT_FAILED;
  }
  fprintf(stderr, "%s: module %s loaded; serving until SIGINT or SIGTERM\n", kProgram, m->name);
  rc = write_ready_file();
  if (rc != 0)
    fprintf(stderr, "%s: cannot write the readiness file %s: %s\n", kProgram, rux_host_ready_path().c_str(),
            strerror(-rc));

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  // Not ready any more from here on: the file goes before the module stops.
  remove_ready_file();
  fprintf(stderr, "%s: signal %d: stopping\n", kProgram, sig);
  watch_second_signal(stop);

  if (m->exit) m->exit();
  // What the driver read that the card model does not answer, per card.
  for (const auto &card : g_cards) fprintf(stderr, "%s: %s\n", kProgram, card->unmodelled_read_report().c_str());
  remove_cards();
  bool clean = true;
  if (int n = platform_misc_count()) {
    fprintf(stderr, "%s: unclean stop: %d control device(s) still registered\n", kProgram, n);
    clean = false;
  }
  // Threads the module started must have ended; detached ones may need a
  // moment to leave.
  for (int i = 0; i < 200 && platform_thread_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (int n = platform_thread_count()) {
    fprintf(stderr, "%s: unclean stop: %d module thread(s) still running\n", kProgram, n);
    clean = false;
  }
  if (int n = platform_procfs_count()) {
    fprintf(stderr, "%s: unclean stop: %d information tree(s) still registered\n", kProgram, n);
    clean = false;
  }
  if (int n = platform_scsi_host_count()) {
    fprintf(stderr, "%s: unclean stop: %d SCSI host(s) still registered\n", kProgram, n);
    clean = false;
  }
  platform_scsi_disks_stop();
  platform_sysfs_unpublish(m);
  platform_params_release(m);
  fprintf(stderr, "%s: module %s stopped%s\n", kProgram, m->name, clean ? "" : " (unclean)");
  return clean ? RUX_HOST_EXIT_OK : RUX_HOST_EXIT_FAILED;
}
