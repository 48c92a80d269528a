// kestralon_load of a payload of about 1 MiB (two LZO-packed sections, an
// image of a few thousand functions) beside the sum of its stages measured
// alone: base64 decoding, Blowfish CBC decryption and the checksum of both
// sections, LZO unpacking, and reading (and declaring) the image. The load
// should cost little beyond its stages, and twice the image about twice the
// time. Each load runs in a request of its own, set up and torn down outside
// the timed region, with a script already loaded so that the stub is not read.
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "codec/base64.h"
#include "codec/blowfish.h"
#include "codec/checksum.h"
#include "codec/lzo1x.h"
#include "decode/decode.h"
#include "decode/decode_internal.h"
#include "host/host.h"
#include "module/module.h"
#include "shell/loader_globals.h"
#include "shell/zend_opcodes.h"
#include "tests/support/image_writer.h"
#include "tests/support/sealer.h"

namespace {

const std::string build_key = KESTRALON_BASE_KEY_TEXT;

// Functions whose ops carry random constants, so that the image packs about
// as well as compiled code does.
Bytes large_image(unsigned functions, uint32_t seed) {
  std::mt19937 rng(seed);
  auto word = [&] {
    std::string text;
    for (unsigned n = 4 + rng() % 12; n; --n) text += static_cast<char>('a' + rng() % 26);
    return text;
  };
  ImageRecord image;
  for (unsigned f = 0; f < functions; ++f) {
    FunctionRecord record{.arg_types = {0, 0}, .name = std::string("f").append(std::to_string(f)) + "_" + word(), .T = 4};
    for (unsigned op = 0; op < 24; ++op) {
      if (op % 3 == 0)
        record.ops.push_back(OpRecord{.opcode = ZEND_ECHO, .op1 = operand_const(value_string(word())),
                                      .lineno = op});
      else  // each ADD adds to the value of the ADD before it, as compiled code reads
            // only temporaries written before
        record.ops.push_back(OpRecord{.opcode = ZEND_ADD, .result = operand_tmp(op % 4),
                                      .op1 = operand_const(value_long((int32_t)rng())),
                                      .op2 = op == 1 ? operand_const(value_long(1))
                                                     : operand_tmp((op % 3 == 1 ? op - 2 : op - 1) % 4),
                                      .lineno = op});
    }
    record.ops.push_back(OpRecord{.opcode = ZEND_RETURN, .op1 = operand_const(value_null())});
    image.functions.push_back(FunctionDeclaration{key(record.name), record});
  }
  image.main = main_returning(value_long(1));
  return encode_image(image);
}

struct LoadFixture {
  Payload payload;
  PayloadParts parts;
  std::string text;
  Bytes plain[2];  // the sections before encryption
};

LoadFixture make_fixture(unsigned functions) {
  LoadFixture f;
  f.payload.version = 12;
  f.payload.packing = Packing::lzo1x_999;
  f.payload.inner = Records().signature("bench").template_key("bench key").end().bytes;
  f.payload.image = large_image(functions, 7);
  f.parts = payload_parts(f.payload, build_key);
  f.text = base64_text(assemble_payload(f.parts.outer, f.parts.first, f.parts.second));
  f.plain[0] = section_plain(inner_section(f.payload));
  f.plain[1] = section_plain(image_section(f.payload));
  return f;
}

// About 1 MiB of payload text, and one with twice the image.
const LoadFixture &fixture(int scale) {
  static const LoadFixture single = make_fixture(3200);
  static const LoadFixture twice = make_fixture(6400);
  return scale == 1 ? single : twice;
}

void ***start_host() {
  static void ***tsrm_ls = [] {
    host_startup();
    if (!loader_started) host_load_module(get_module());
    return host_thread_handle();
  }();
  return tsrm_ls;
}

void begin_request(void ***tsrm_ls) {
  host_request_begin(HostRequestSetup{}, tsrm_ls);
  LG(script_loaded) = 1;
}

void load(benchmark::State &state, int scale) {
  const LoadFixture &f = fixture(scale);
  void ***tsrm_ls = start_host();
  for (auto _ : state) {
    state.PauseTiming();
    begin_request(tsrm_ls);
    state.ResumeTiming();
    zval result;
    if (host_call_function("kestralon_load", {f.text}, &result, tsrm_ls) != 0) {
      state.SkipWithError("the load failed");
      break;
    }
    state.PauseTiming();
    _zval_dtor(&result);
    host_request_end(tsrm_ls);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["payload_bytes"] = static_cast<double>(f.text.size());
  state.counters["image_bytes"] = static_cast<double>(f.payload.image.size());
}

void load_payload(benchmark::State &state) { load(state, 1); }
// The same load with the op array bounds check skipped: what the check costs.
void load_payload_unchecked(benchmark::State &state) {
  op_array_check_skipped = true;
  load(state, 1);
  op_array_check_skipped = false;
}
void load_payload_twice_the_image(benchmark::State &state) { load(state, 2); }

// The same work stage by stage, each on its own input.
void stages(benchmark::State &state, int scale) {
  const LoadFixture &f = fixture(scale);
  void ***tsrm_ls = start_host();
  std::vector<unsigned char> decoded(base64_decoded_size((uint32_t)f.text.size()) + 16);
  const Bytes *sealed[2] = {&f.parts.first, &f.parts.second};
  std::vector<unsigned char> sections[2], unpacked[2];
  for (int s = 0; s < 2; ++s) unpacked[s].resize(s == 0 ? f.payload.inner.size() : f.payload.image.size());
  // Each stage's share, in milliseconds per load.
  enum { base64, blowfish, checksum, lzo, image, stages };
  const char *const names[stages] = {"base64_ms", "blowfish_ms", "checksum_ms", "lzo_ms", "image_ms"};
  double spent[stages] = {};
  auto clock = [] { return std::chrono::steady_clock::now(); };
  auto add = [&](int stage, std::chrono::steady_clock::time_point since) {
    spent[stage] += std::chrono::duration<double, std::milli>(clock() - since).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    for (int s = 0; s < 2; ++s) sections[s] = *sealed[s];
    begin_request(tsrm_ls);
    state.ResumeTiming();

    auto t = clock();
    benchmark::DoNotOptimize(base64_decode(f.text.data(), decoded.data(), (uint32_t)f.text.size()));
    add(base64, t);
    for (int s = 0; s < 2; ++s) {
      t = clock();
      BlowfishContext schedule;
      blowfish_set_key(&schedule, reinterpret_cast<const unsigned char *>(build_key.data()),
                       (int32_t)build_key.size());
      blowfish_cbc_decrypt(&schedule, sections[s].data(), (uint32_t)sections[s].size());
      add(blowfish, t);
      t = clock();
      benchmark::DoNotOptimize(rolling_checksum(f.plain[s].data(), (uint32_t)f.plain[s].size()));
      add(checksum, t);
      t = clock();
      uint32_t produced = (uint32_t)unpacked[s].size();
      lzo1x_unpack(f.plain[s].data() + 12, (uint32_t)(f.plain[s].size() - 15), unpacked[s].data(), &produced);
      add(lzo, t);
    }
    t = clock();
    ReadCursor cursor{f.payload.image.data(), (uint32_t)f.payload.image.size()};
    zend_op_array *main = read_compiled_image(cursor, tsrm_ls);
    destroy_op_array(main);
    _efree(main);
    add(image, t);

    state.PauseTiming();
    host_request_end(tsrm_ls);
    state.ResumeTiming();
  }
  for (int stage = 0; stage < stages; ++stage)
    state.counters[names[stage]] = spent[stage] / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}

void load_stages(benchmark::State &state) { stages(state, 1); }
void load_stages_twice_the_image(benchmark::State &state) { stages(state, 2); }

// The image section's LZO1X stream unpacked by the loader's decoder and by
// liblzo2's bounds-checked decompressor, the one the loader used before.
void run_unpack(benchmark::State &state, bool ours) {
  const LoadFixture &f = fixture(1);
  const Bytes &plain = f.plain[1];
  const unsigned char *stream = plain.data() + 12;
  const uint32_t stream_length = (uint32_t)(plain.size() - 15);
  std::vector<unsigned char> out(f.payload.image.size());
  if (!ours && lzo_init() != LZO_E_OK) {
    state.SkipWithError("lzo_init failed");
    return;
  }
  ByteTimer timer;
  for (auto _ : state) {
    int status;
    if (ours) {
      uint32_t produced = (uint32_t)out.size();
      status = lzo1x_unpack(stream, stream_length, out.data(), &produced);
    } else {
      lzo_uint produced = out.size();
      status = lzo1x_decompress_safe(stream, stream_length, out.data(), &produced, nullptr);
    }
    if (status != 0) {
      state.SkipWithError("the stream did not unpack");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  timer.report(state, out.size());
}
void unpack_kestralon(benchmark::State &state) { run_unpack(state, true); }
void unpack_liblzo2(benchmark::State &state) { run_unpack(state, false); }
BENCHMARK(unpack_kestralon)->Name("lzo1x/kestralon_lzo1x_unpack");
BENCHMARK(unpack_liblzo2)->Name("lzo1x/liblzo2_lzo1x_decompress_safe");

BENCHMARK(load_payload)->Unit(benchmark::kMillisecond);
BENCHMARK(load_payload_unchecked)->Unit(benchmark::kMillisecond);
BENCHMARK(load_stages)->Unit(benchmark::kMillisecond);
BENCHMARK(load_payload_twice_the_image)->Unit(benchmark::kMillisecond);
BENCHMARK(load_stages_twice_the_image)->Unit(benchmark::kMillisecond);

// A load within 1.15 times the sum of its stages: stages / load at least 1 / 1.15.
const int load_ratio = bench_register_ratio(
    {"kestralon_load: stages alone / whole load (>= 1/1.15)", "load_payload", "load_stages", 0, 1 / 1.15});
// The op array check adds at most 3% to the load: unchecked / checked at
// least 1 / 1.03.
const int check_ratio = bench_register_ratio(
    {"kestralon_load: unchecked / checked (>= 1/1.03)", "load_payload", "load_payload_unchecked", 0, 1 / 1.03});
// The loader's LZO1X decoder at least 1.2 times as fast as liblzo2's on this image
// (2.2 times on the image of the request benchmark's 1 MiB case).
const int unpack_ratio = bench_register_ratio({"LZO1X unpack vs lzo1x_decompress_safe", "lzo1x/kestralon_lzo1x_unpack",
                                               "lzo1x/liblzo2_lzo1x_decompress_safe", 0, 1.2});
// Twice the image in at most 2.1 times the time: 1x / 2x at least 1 / 2.1.
const int growth_ratio = bench_register_ratio(
    {"kestralon_load: 1x image / 2x image (>= 1/2.1)", "load_payload_twice_the_image", "load_payload", 0, 1 / 2.1});

}  // namespace
