// The log's pages as the log file reader reads them, over the channel.
//
// Contract:
// - qor_log_channel_pages fills a page source whose reads are the channel's
//   synchronous read_eb of one page (page_bytes of the pipeline's
//   geometry), completed before start_read returns; every EB offers
//   eb_bytes / page_bytes pages. A run of pages (read_pages) is one
//   read_eb of the run's bytes. -ENODEV when the channel has no read_eb
//   slot or no page size.
#pragma once

struct qor_log;
struct qor_log_page_source;

int qor_log_channel_pages(struct qor_log *log, struct qor_log_page_source *src);
