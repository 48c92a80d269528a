// Lenient base64 decoding (RFC 4648 alphabet, "=" padding). Never fails:
// bytes outside the alphabet decode as 0 and an incomplete last group is
// dropped; damaged text is found by the layers above through their checksums.
// Where the processor has AVX2 a vector form decodes 32 characters a step;
// every form gives the same bytes and count for every input.
#ifndef KESTRALON_CODEC_BASE64_H
#define KESTRALON_CODEC_BASE64_H

#include <stdint.h>

// Bytes that base64_decode writes for n characters: 3 for every whole group of 4.
uint32_t base64_decoded_size(uint32_t n);

// Decodes the first n characters of `text` (no terminator needed) into `out`,
// which must hold base64_decoded_size(n) bytes. Returns the decoded byte count:
// the bytes written less one for every "=" at the end of the whole groups.
// Reads nothing at or beyond text[n], writes nothing beyond the size rule.
// `out` may be the text itself: every path writes a byte only after the
// characters it comes from, and all before them, have been read.
uint32_t base64_decode(const char *text, unsigned char *out, uint32_t n);

#endif
