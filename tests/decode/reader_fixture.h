// A request of the stand-in host with the module loaded, for the image
// reader's tests: cursors over writer bytes, bailout detection, messages.
#ifndef KESTRALON_TESTS_DECODE_READER_FIXTURE_H
#define KESTRALON_TESTS_DECODE_READER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "decode/decode.h"
#include "host/host.h"
#include "module/module.h"
#include "shell/loader_globals.h"
#include "tests/support/image_writer.h"

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_startup();
    if (!loader_started) host_load_module(get_module());
    tsrm_ls = host_thread_handle();
    host_request_begin(HostRequestSetup{}, tsrm_ls);
    LG(image_version) = newest_image_version;
    LG(current_file_name) = nullptr;
    LG(current_file_name_length) = 0;
  }

  void TearDown() override {
    if (!request_ended) host_request_end(tsrm_ls);
  }

  HostRequestEnd end_request() {
    request_ended = true;
    return host_request_end(tsrm_ls);
  }

  // A cursor over `bytes`, which must outlive it.
  static ReadCursor cursor_over(const Bytes &bytes) {
    return ReadCursor{bytes.data(), (uint32_t)bytes.size()};
  }

  // Runs `read` with a bailout point set; true when it ended through the
  // bailout. Nothing with a destructor may live inside `read`.
  template <class F>
  bool bails(F &&read) {
    return host_protect(std::move(read), tsrm_ls) == 1;
  }

  // Messages raised through zend_error during the request, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> texts;
    for (const HostErrorRecord &e : host_errors(tsrm_ls)) texts.push_back(e.message);
    return texts;
  }

  void ***tsrm_ls = nullptr;
  bool request_ended = false;
};

#endif
