// Every allocation of a complete load fails in turn: each failure ends the
// script with the insufficient-memory message and no crash, and the request
// end reclaims whatever was held.
#include <stdio.h>
#include <unistd.h>

#include "tests/loader/loader_fixture.h"

namespace {

using AllocationTest = LoaderTest;

// A packed two-section payload whose image declares a class with a default
// property and a method, and a function, and whose main op array echoes.
std::string complete_payload() {
  FunctionRecord method{.name = "describe", .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_string("d"))}}};
  FunctionRecord function{.arg_types = {0, 0}, .name = "helper",
                          .ops = {OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_long(5))}}};
  ClassRecord shape{.name = "Shape",
                    .default_properties = {element(key("sides"), value_long(4)),
                                           element(key("label"), value_string("square"))},
                    .methods = {MethodEntry{key("describe"), method}}};
  ImageRecord image;
  image.classes = {ClassDeclaration{key("shape"), shape}};
  image.functions = {FunctionDeclaration{key("helper"), function}};
  image.main = echo_main("ran");
  Payload p;
  p.version = 12;
  p.packing = Packing::lzo1x_999;
  p.inner = Records().signature("sig").template_key("sweep key").end().bytes;
  p.image = encode_image(image);
  return seal_payload(p, build_key);
}

TEST_F(AllocationTest, EveryFailedAllocationOfACompleteLoadReportsInsufficientMemory) {
  const std::string payload = complete_payload();
  write_file(file_path("sweep.tpl"), write_template(Template{.text = "template body"}, "sweep key"));
  write_file(file_path("sweep.php"), write_stub(Stub{.payload = payload}));
  const std::string stub = file_path("sweep.php");

  // From the first allocation of the load until one beyond its last.
  size_t n = 1;
  for (;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    begin("__ksinfo__");
    host_fail_allocation(n, tsrm_ls);
    size_t before = host_allocation_count(tsrm_ls);
    int ended = host_run_stub(stub.c_str(), tsrm_ls);
    if (!ended) ended = call("kestralon_load_file", {"sweep.tpl"});
    std::string out = output();
    if (!ended) {
      // Only a load that never reached the failing allocation succeeds.
      EXPECT_LT(host_allocation_count(tsrm_ls) - before, n);
      EXPECT_EQ(result_string(), "template body");
      EXPECT_EQ(messages(), std::vector<std::string>{});
      EXPECT_EQ(end().live_blocks, 0u);
      break;
    }
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().back().type, E_ERROR);
    // The host's executor reports its own allocations in its own words, and
    // only once the script runs; everything before is the loader's.
    if (errors().back().message == "Out of memory") {
      EXPECT_NE(out.find("ran"), std::string::npos) << out;
    } else {
      EXPECT_EQ(errors().back().message, message_memory);
    }
    EXPECT_EQ(end().status, host_request_error);
  }
  EXPECT_GT(n, 30u);
}

// Sizes that come from the data are refused before the host's allocator sees
// them when its header could wrap them: an unpacked length near 4 GiB, and a
// file larger than any text of the host (a sparse file, so nothing is
// written). Both end with the insufficient-memory message, never with a
// block smaller than asked for.
TEST_F(AllocationTest, SizesBeyondTheLargestBlockAreRefusedAsInsufficientMemory) {
  // Version 9: one section, no split to keep in step.
  Payload p = echo_payload(9, Packing::lzo1x_1);
  Section section = inner_section(p);
  section.unpacked = 0xFFFFFFF0u;
  std::string huge_unpacked = base64_text(
      assemble_payload(Records().version(9).end().bytes, seal_section(section, build_key)));

  // A claim no stream of that length can unpack to is refused before the
  // allocation, as the stream that cannot produce it.
  begin();
  EXPECT_EQ(run(huge_unpacked), 1);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].message, message_decompression(-4));
  end();

  // A host whose file offsets are 32 bits (32-bit PHP is built without
  // 64-bit file offsets) cannot report a file of 2 GiB or more at all.
  if constexpr (sizeof(off_t) > 4) {
    const std::string big = file_path("big.txt");
    write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(0x80000000u)), 0);
    begin();
    EXPECT_EQ(call("kestralon_load_file", {"big.txt"}), 1);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message, message_memory);
    end();
    remove(big.c_str());
  }
}

}  // namespace
