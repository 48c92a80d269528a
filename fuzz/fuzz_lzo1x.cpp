// libFuzzer target over the LZO1X decoder of packed sections, against
// liblzo2's bounds-checked decompressor: the first two bytes of an input give
// the output's capacity, the rest is the stream. Both must end with the same
// outcome and the same count of bytes written, those bytes equal, and the
// decoder must write nothing past the capacity.
#include <lzo/lzo1x.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "codec/lzo1x.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) abort();
  if (size < 2) return 0;
  uint32_t capacity = (uint32_t)data[0] | (uint32_t)data[1] << 8;
  const unsigned char *stream = data + 2;
  uint32_t stream_length = (uint32_t)(size - 2);

  constexpr size_t guard = 32;
  std::vector<unsigned char> ours(capacity + guard, 0x5A), theirs(capacity + 1);
  uint32_t our_length = capacity;
  int our_status = lzo1x_unpack(stream, stream_length, ours.data(), &our_length);
  lzo_uint their_length = capacity;
  int their_status = lzo1x_decompress_safe(stream, stream_length, theirs.data(), &their_length, nullptr);

  if (our_status != their_status || our_length != their_length) abort();
  if (memcmp(ours.data(), theirs.data(), our_length) != 0) abort();
  for (size_t i = capacity; i < ours.size(); ++i)
    if (ours[i] != 0x5A) abort();
  return 0;
}
