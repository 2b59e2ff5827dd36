// A request record comes back from the pool as its last user freed it:
// initialisation must clear what would otherwise steer the next request
// (packet format, own equalization banks, result area of a scan read).
#include "../pipeline/pipeline_fixture.h"

namespace {

using RecordReuse = Pipe;

TEST_F(RecordReuse, ReusedRecordCarriesNothingOfItsPreviousUser) {
  Up();
  static uint32_t scan_area[964];
  norwyn_ioctx *io = brellan_alloc_request(&e_, 0);
  ASSERT_NE(io, nullptr);
  brellan_request *r = io->request;
  const brellan_packet_format f = {64, 1024, 512, 520};
  brellan_request_set_packets(r, &f, 0x90, 4, 100);
  r->result_area = scan_area;
  r->eq_banks = 0xF;
  r->cb_arg = 9;
  brellan_free_request(r);

  norwyn_ioctx *again = brellan_alloc_request(&e_, 0);
  ASSERT_EQ(again->request, r);  // most recently freed first
  EXPECT_EQ(r->eb_header_bytes, 0u);
  EXPECT_EQ(r->eb_tail_bytes, 0u);
  EXPECT_EQ(r->packet_size, 0u);
  EXPECT_EQ(r->packet_span, 0u);
  EXPECT_EQ(r->result_area, nullptr);
  EXPECT_EQ(r->eq_banks, 0u);
  EXPECT_EQ(r->cb_arg, 0u);

  // A packet append built without a packet format is refused again instead
  // of passing on the previous user's.
  brellan_set_append_point(&e_, brellan_addr_make(2, 0));
  brellan_request_init_append(r, 3);
  r->data_kind = BRELLAN_DATA_PACKETS;
  r->opcode = 0x90;
  r->length = 2048;
  ASSERT_EQ(kqor_sgl_map_bytes(r->sgl, Buffer(2048), 2048), 0);
  EXPECT_EQ(brellan_validate_chain(r), -22);
  EXPECT_TRUE(r->flags & REQ_BAD_SIZE);
  brellan_free_request(r);
}

}  // namespace
