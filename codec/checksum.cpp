// Rolling checksums: add each byte, then rotate the sum left by one bit.
#include "codec/checksum.h"

namespace {

inline uint32_t roll(uint32_t sum, unsigned char byte) {
  sum += byte;
  return (sum << 1) | (sum >> 31);
}

}  // namespace

uint32_t rolling_checksum(const unsigned char *data, uint32_t len) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) sum = roll(sum, data[i]);
  return sum;
}

uint32_t rolling_checksum_text(const unsigned char *data, uint32_t len) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < len; ++i) {
    if (data[i] != '\r' && data[i] != '\n') sum = roll(sum, data[i]);
  }
  return sum;
}
