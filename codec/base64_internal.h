// The decoder's individual paths, for the tests that compare them with each
// other and for the benchmarks that time them. The loader itself calls only
// base64_decode, which picks the fastest path the processor offers.
#ifndef KESTRALON_CODEC_BASE64_INTERNAL_H
#define KESTRALON_CODEC_BASE64_INTERNAL_H

#include <stdint.h>

// The path every processor runs: whole groups through combined lookup tables.
// Same contract and result as base64_decode.
uint32_t base64_decode_portable(const char *text, unsigned char *out, uint32_t n);

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define KESTRALON_BASE64_HAVE_AVX2 1

// Whether this processor (and its operating system) can run the AVX2 path.
bool base64_avx2_usable();

// The AVX2 path: 32 characters a step, then the portable path for the rest.
// Same contract and result as base64_decode; call it only when
// base64_avx2_usable() holds.
uint32_t base64_decode_avx2(const char *text, unsigned char *out, uint32_t n);
#endif

#endif
