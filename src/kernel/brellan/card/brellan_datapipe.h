// The data path of a pipeline out of minimal mode: the request engine over
// the command and completion rings and the DMA pipes, the NAND channel,
// the issue functions, the request pool, the worker thread "%s-worker"
// and the LEB map, brought up in a fixed order and taken down in reverse
// (the step table of brellan/pipeline/brellan_pipe_steps.h).
//
// brellan_pipeline_init: 0, -4096 (the system monitor reports a hardware
// failure), -ENOMEM, -EINVAL, -EIO (the channel failed during start-up) or
// the channel bring-up's error; on failure nothing of it stays.
// brellan_pipeline_start: the worker, start-up programming (its error is
// answered: -EAGAIN retries the attach), then the LEB map load with its
// attach decisions, which never fails the start.
// brellan_pipeline_stop masks the card's interrupts and stops DMA after a
// quiesce; brellan_pipeline_teardown waits for the worker (and keeps the
// memory it may touch when it never leaves), then undoes the init.
//
// These are the slots of brellan_datapath (brellan_minimal.h) when the
// data path is built; the interrupt entry serves a pipeline's completion
// ring once its data path is up.
#pragma once

#include <cstdint>

struct brellan_pipeline;
struct norwyn_nand_device;
struct brellan_datapipe;

int brellan_pipeline_init(brellan_pipeline *pl, norwyn_nand_device *dev);
int brellan_pipeline_start(brellan_pipeline *pl);
void brellan_pipeline_stop(brellan_pipeline *pl, norwyn_nand_device *dev);
int brellan_pipeline_quiesce(brellan_pipeline *pl);
void brellan_pipeline_teardown(brellan_pipeline *pl);
int brellan_start_load_lebmap(brellan_pipeline *pl);
// The interrupt service of a pipeline whose completion ring runs; false
// when there is none (the caller acknowledges the status itself).
bool brellan_datapipe_intr(brellan_pipeline *pl, int *handled);
// True while the worker thread of the pipeline runs.
bool brellan_datapipe_worker_running(const brellan_pipeline *pl);
// Makes the data path's quiesce and NAND channel reset the channel
// restart's (brellan_channel.h; module start): the reset runs the channel's
// bring-up again and publishes its geometry (an ECC chunk geometry of its
// own, as the module's ECC bypass gives, is laid out again through the
// issue paths, the randomizer and the LEB map's pages), -ENODEV on a
// pipeline without a running data path, -EIO when the card's shape changed.
void brellan_datapipe_install_channel_hooks(void);
