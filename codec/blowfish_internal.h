// Single-block Blowfish on the two big-endian halves of a block, for the tests
// that check the cipher against its published electronic-codebook vectors.
// The loader itself only decrypts in CBC mode (codec/blowfish.h).
#ifndef KESTRALON_CODEC_BLOWFISH_INTERNAL_H
#define KESTRALON_CODEC_BLOWFISH_INTERNAL_H

#include <stdint.h>

#include "codec/blowfish.h"

void blowfish_encrypt_block(const BlowfishContext *ctx, uint32_t *left, uint32_t *right);
void blowfish_decrypt_block(const BlowfishContext *ctx, uint32_t *left, uint32_t *right);

#endif
