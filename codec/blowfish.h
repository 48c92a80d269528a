// Blowfish (16 rounds, standard key schedule) decryption in CBC mode with an
// all-zero initialisation vector and big-endian halves.
#ifndef KESTRALON_CODEC_BLOWFISH_H
#define KESTRALON_CODEC_BLOWFISH_H

#include <stdint.h>

struct BlowfishContext {
  uint32_t P[18];
  uint32_t S[4][256];
};

// Fills every word of `ctx` from key_len key bytes, used cyclically over the
// 72 schedule bytes. key_len of 0 (or less) counts as a single zero byte.
void blowfish_set_key(BlowfishContext *ctx, const unsigned char *key, int32_t key_len);

// Decrypts the whole 8-byte blocks of the first len bytes of `data` in place,
// as one CBC chain from a zero IV. The last len % 8 bytes are left as they
// are; nothing at or beyond data[len] is touched. No alignment is needed.
void blowfish_cbc_decrypt(const BlowfishContext *ctx, unsigned char *data, uint32_t len);

#endif
