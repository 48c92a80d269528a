// The LZO1X stream decoder of packed sections, with every bound checked: it
// writes nothing beyond the output's capacity and reads nothing beyond the
// stream. Its outcomes are those of liblzo2's lzo1x_decompress_safe for every
// stream, numbers included, as the loader's decompression message shows them.
#ifndef KESTRALON_CODEC_LZO1X_H
#define KESTRALON_CODEC_LZO1X_H

#include <stdint.h>

// Outcomes, with liblzo2's numbers (lzoconf.h).
enum Lzo1xStatus : int {
  lzo1x_ok = 0,
  lzo1x_input_overrun = -4,       // the stream ends inside a record
  lzo1x_output_overrun = -5,      // a record writes beyond the capacity
  lzo1x_lookbehind_overrun = -6,  // a match reaches before the output's start
  lzo1x_input_not_consumed = -8,  // bytes follow the end marker
};

// Unpacks the `stream_length` bytes at `stream` into `out`, which holds
// `*out_length` bytes; sets `*out_length` to the bytes written (also on a
// failure: those before the failing record) and returns the outcome. Bytes of
// `out` beyond the count written may have been written too.
int lzo1x_unpack(const unsigned char *stream, uint32_t stream_length, unsigned char *out,
                 uint32_t *out_length);

#endif
