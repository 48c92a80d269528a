// The codec primitives on 1 MiB each, beside their best-known peers:
// OpenSSL's EVP_DecodeBlock for base64, OpenSSL's BF_cbc_encrypt (decrypting)
// for Blowfish, and the plain add-and-rotate loop, whose serial chain is the
// bound of 2 cycles per byte, for the checksum.
#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* are deprecated in OpenSSL 3, still the peer
#include <openssl/blowfish.h>
#include <openssl/evp.h>

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "bench/bench_support.h"
#include "codec/base64.h"
#include "codec/base64_internal.h"
#include "codec/blowfish.h"
#include "codec/checksum.h"

namespace {

constexpr size_t mebibyte = 1 << 20;

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> b(n);
  for (unsigned char &c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// 1 MiB of base64 text without line breaks, the form payloads take.
const std::vector<unsigned char> &base64_text() {
  static const std::vector<unsigned char> text = [] {
    const std::vector<unsigned char> bytes = random_bytes(mebibyte / 4 * 3, 1);
    std::vector<unsigned char> t(mebibyte + 1);
    const int n = EVP_EncodeBlock(t.data(), bytes.data(), static_cast<int>(bytes.size()));
    t.resize(static_cast<size_t>(n));
    return t;
  }();
  return text;
}

const unsigned char base_key[] = KESTRALON_BASE_KEY_TEXT;
constexpr int base_key_len = sizeof base_key - 1;

// ---------------------------------------------------------------- base64

void base64_openssl(benchmark::State &state) {
  const auto &text = base64_text();
  std::vector<unsigned char> out(text.size() / 4 * 3);
  ByteTimer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), static_cast<int>(text.size())));
    benchmark::ClobberMemory();
  }
  timer.report(state, text.size());
}

void run_base64(benchmark::State &state, uint32_t (*decode)(const char *, unsigned char *, uint32_t)) {
  const auto &text = base64_text();
  std::vector<unsigned char> out(base64_decoded_size(static_cast<uint32_t>(text.size())));
  ByteTimer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        decode(reinterpret_cast<const char *>(text.data()), out.data(), static_cast<uint32_t>(text.size())));
    benchmark::ClobberMemory();
  }
  timer.report(state, text.size());
}

void base64_portable(benchmark::State &state) { run_base64(state, base64_decode_portable); }

void base64_avx2(benchmark::State &state) {
#if defined(KESTRALON_BASE64_HAVE_AVX2)
  if (base64_avx2_usable()) {
    run_base64(state, base64_decode_avx2);
    return;
  }
#endif
  state.SkipWithError("no AVX2 on this processor");
  for (auto _ : state) {
  }
}

BENCHMARK(base64_openssl)->Name("base64/openssl_EVP_DecodeBlock");
BENCHMARK(base64_avx2)->Name("base64/kestralon_avx2");
BENCHMARK(base64_portable)->Name("base64/kestralon_portable");

// ---------------------------------------------------------------- Blowfish

void blowfish_openssl(benchmark::State &state) {
  std::vector<unsigned char> data = random_bytes(mebibyte, 2);
  BF_KEY key;
  BF_set_key(&key, base_key_len, base_key);
  ByteTimer timer;
  for (auto _ : state) {
    unsigned char iv[8] = {0};
    BF_cbc_encrypt(data.data(), data.data(), static_cast<long>(data.size()), &key, iv, BF_DECRYPT);
    benchmark::ClobberMemory();
  }
  timer.report(state, data.size());
}

void blowfish_kestralon(benchmark::State &state) {
  std::vector<unsigned char> data = random_bytes(mebibyte, 2);
  BlowfishContext ctx;
  blowfish_set_key(&ctx, base_key, base_key_len);
  ByteTimer timer;
  for (auto _ : state) {
    blowfish_cbc_decrypt(&ctx, data.data(), static_cast<uint32_t>(data.size()));
    benchmark::ClobberMemory();
  }
  timer.report(state, data.size());
}

// The key schedule runs before every decryption: 521 block encryptions.
void blowfish_set_key_openssl(benchmark::State &state) {
  BF_KEY key;
  for (auto _ : state) {
    BF_set_key(&key, base_key_len, base_key);
    benchmark::DoNotOptimize(key);
  }
}

void blowfish_set_key_kestralon(benchmark::State &state) {
  BlowfishContext ctx;
  for (auto _ : state) {
    blowfish_set_key(&ctx, base_key, base_key_len);
    benchmark::DoNotOptimize(ctx);
  }
}

BENCHMARK(blowfish_openssl)->Name("blowfish/openssl_BF_cbc_encrypt_decrypt");
BENCHMARK(blowfish_kestralon)->Name("blowfish/kestralon_cbc_decrypt");
BENCHMARK(blowfish_set_key_openssl)->Name("blowfish/openssl_BF_set_key");
BENCHMARK(blowfish_set_key_kestralon)->Name("blowfish/kestralon_set_key");

// ---------------------------------------------------------------- checksums

// One addition and one rotation a byte, each waiting on the one before.
__attribute__((noinline)) uint32_t serial_checksum(const unsigned char *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += p[i];
    sum = (sum << 1) | (sum >> 31);
  }
  return sum;
}

void checksum_serial(benchmark::State &state) {
  const std::vector<unsigned char> data = random_bytes(mebibyte, 3);
  ByteTimer timer;
  for (auto _ : state) benchmark::DoNotOptimize(serial_checksum(data.data(), data.size()));
  timer.report(state, data.size());
}

void checksum_kestralon(benchmark::State &state) {
  const std::vector<unsigned char> data = random_bytes(mebibyte, 3);
  ByteTimer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rolling_checksum(data.data(), static_cast<uint32_t>(data.size())));
  }
  timer.report(state, data.size());
}

// Stub-like text: printable characters with a line break every 60 or so.
void checksum_text_kestralon(benchmark::State &state) {
  std::vector<unsigned char> data = random_bytes(mebibyte, 4);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<unsigned char>(i % 61 == 60 ? '\n' : ' ' + data[i] % 95);
  }
  ByteTimer timer;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rolling_checksum_text(data.data(), static_cast<uint32_t>(data.size())));
  }
  timer.report(state, data.size());
}

BENCHMARK(checksum_serial)->Name("checksum/serial_add_rotate_loop");
BENCHMARK(checksum_kestralon)->Name("checksum/kestralon_rolling_checksum");
BENCHMARK(checksum_text_kestralon)->Name("checksum/kestralon_rolling_checksum_text");

// ---------------------------------------------------------------- summary

const int registered[] = {
    bench_register_ratio({"base64 AVX2 vs EVP_DecodeBlock", "base64/kestralon_avx2",
                          "base64/openssl_EVP_DecodeBlock", 0, 8.0}),
    bench_register_ratio({"base64 portable vs EVP_DecodeBlock", "base64/kestralon_portable",
                          "base64/openssl_EVP_DecodeBlock", 0, 1.3}),
    bench_register_ratio({"Blowfish CBC decrypt vs BF_cbc_encrypt", "blowfish/kestralon_cbc_decrypt",
                          "blowfish/openssl_BF_cbc_encrypt_decrypt", 0, 3.0}),
    bench_register_ratio({"Blowfish key schedule vs BF_set_key", "blowfish/kestralon_set_key",
                          "blowfish/openssl_BF_set_key", 0, 0}),
    bench_register_ratio({"checksum vs serial add-rotate loop", "checksum/kestralon_rolling_checksum",
                          "checksum/serial_add_rotate_loop", 0, 0}),
    bench_register_ratio({"checksum vs serial bound", "checksum/kestralon_rolling_checksum", nullptr,
                          2.0, 0.9}),
};

}  // namespace
