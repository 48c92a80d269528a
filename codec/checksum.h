// The rolling checksums that guard sealed sections, templates and stubs: for
// each byte, add it (unsigned, modulo 2^32), then rotate the sum left by one.
#ifndef KESTRALON_CODEC_CHECKSUM_H
#define KESTRALON_CODEC_CHECKSUM_H

#include <stdint.h>

// Checksum of len bytes at `data`.
uint32_t rolling_checksum(const unsigned char *data, uint32_t len);

// The same, skipping every carriage return (13) and line feed (10) entirely.
uint32_t rolling_checksum_text(const unsigned char *data, uint32_t len);

#endif
