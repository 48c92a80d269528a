// The LZO1X stream decoder. A stream is a sequence of records, each led by
// one byte whose value picks its form (LZO's public description of the
// format, lzo1x_d.ch of liblzo2):
//
//   first byte of the stream above 17: a run of (byte - 17) literals
//   0..15   after a match's or a run's end: a run of literals (a count of 3 +
//           the low nibble, or, for 0, 18 + 255 per following zero byte + the
//           first non-zero byte)
//   0..15   right after a run of 4 or more literals: a 3-byte match at a
//           distance of 2049 + (byte >> 2) + (next byte << 2)
//   0..15   right after a match: a 2-byte match at 1 + (byte >> 2) +
//           (next byte << 2)
//   16..31  a match of 2 + the low 3 bits (0: 9 + 255 per zero byte + the
//           first non-zero byte) at 16384 + ((byte & 8) << 11) + the next
//           little-endian word >> 2; a distance of exactly 16384 ends the
//           stream
//   32..63  a match of 2 + the low 5 bits (0: 33 + ...) at 1 + word >> 2
//   64..255 a match of (byte >> 5) + 1 at 1 + ((byte >> 2) & 7) + (next byte
//           << 3)
//
// After each match, the low two bits of the byte two before the cursor give
// 0 to 3 literals that follow at once. A match may overlap the bytes it
// writes (a distance below its length repeats a pattern).
//
// The checks are those of the bounds-checked decompressor, made at the same
// points and in the same order, so that every stream ends with the same
// outcome and the same count of bytes written. Only the copies differ: where
// both the output and the stream have room to spare, they move 8 bytes at a
// time and may write up to 7 bytes past the record, inside the output's
// capacity, which later records overwrite.
#include "codec/lzo1x.h"

#include <stddef.h>
#include <string.h>

namespace {

// A zero-byte run in a count adds 255 a byte; a count this close to the top
// of the word is refused before it can wrap (the decompressor's own limit).
constexpr size_t count_limit = static_cast<size_t>(0) - 511;

// Room beyond a copy that lets it move whole 8-byte words.
constexpr size_t word_slack = 8;

inline void copy_word(unsigned char *to, const unsigned char *from) { memcpy(to, from, 8); }

// For a match at a distance below 8, once its first 8 bytes are written one
// by one: the smallest multiple of the distance that is at least 8. Reading
// from that far back repeats the same pattern, and whole words can be moved.
constexpr unsigned char pattern_step[8] = {0, 8, 8, 9, 8, 10, 12, 14};

}  // namespace

int lzo1x_unpack(const unsigned char *stream, uint32_t stream_length, unsigned char *out,
                 uint32_t *out_length) {
  const unsigned char *ip = stream;
  const unsigned char *const ip_end = stream + stream_length;
  unsigned char *op = out;
  unsigned char *const op_end = out + *out_length;
  size_t t;
  size_t distance;
  int status;

#define KX_IN_LEFT() static_cast<size_t>(ip_end - ip)
#define KX_OUT_LEFT() static_cast<size_t>(op_end - op)
#define KX_NEED_IN(n) \
  if (KX_IN_LEFT() < static_cast<size_t>(n)) goto input_overrun
#define KX_NEED_OUT(n) \
  if (KX_OUT_LEFT() < static_cast<size_t>(n)) goto output_overrun
#define KX_TEST_BEHIND(d) \
  if ((d) > static_cast<size_t>(op - out)) goto lookbehind_overrun

// t literals from the stream; the caller has checked both sides for t.
#define KX_COPY_LITERALS()                                                  \
  do {                                                                      \
    if (KX_OUT_LEFT() >= t + word_slack && KX_IN_LEFT() >= t + word_slack) { \
      unsigned char *end = op + t;                                          \
      do {                                                                  \
        copy_word(op, ip);                                                  \
        op += 8;                                                            \
        ip += 8;                                                            \
      } while (op < end);                                                   \
      ip -= op - end;                                                       \
      op = end;                                                             \
    } else {                                                                \
      memcpy(op, ip, t);                                                    \
      op += t;                                                              \
      ip += t;                                                              \
    }                                                                       \
  } while (0)

  KX_NEED_IN(1);
  if (*ip > 17) {
    t = static_cast<size_t>(*ip++) - 17;
    if (t < 4) goto match_next;
    KX_NEED_OUT(t);
    KX_NEED_IN(t + 3);
    KX_COPY_LITERALS();
    goto first_literal_run;
  }

  for (;;) {
    KX_NEED_IN(3);
    t = *ip++;
    if (t >= 16) goto match;
    if (t == 0) {
      while (*ip == 0) {
        t += 255;
        ip++;
        if (t > count_limit) goto input_overrun;
        KX_NEED_IN(1);
      }
      t += 15 + static_cast<size_t>(*ip++);
    }
    t += 3;
    KX_NEED_OUT(t);
    KX_NEED_IN(t + 3);
    KX_COPY_LITERALS();

  first_literal_run:
    t = *ip++;
    if (t >= 16) goto match;
    distance = 1 + 0x0800 + (t >> 2) + (static_cast<size_t>(*ip++) << 2);
    KX_TEST_BEHIND(distance);
    KX_NEED_OUT(3);
    op[0] = op[-static_cast<ptrdiff_t>(distance)];
    op[1] = op[1 - static_cast<ptrdiff_t>(distance)];
    op[2] = op[2 - static_cast<ptrdiff_t>(distance)];
    op += 3;
    goto match_done;

    for (;;) {
    match:
      if (t >= 64) {
        distance = 1 + ((t >> 2) & 7) + (static_cast<size_t>(*ip++) << 3);
        t = (t >> 5) + 1;
      } else if (t >= 32) {
        t &= 31;
        if (t == 0) {
          while (*ip == 0) {
            t += 255;
            ip++;
            if (t > count_limit) goto output_overrun;
            KX_NEED_IN(1);
          }
          t += 31 + static_cast<size_t>(*ip++);
          KX_NEED_IN(2);
        }
        t += 2;
        distance = 1 + ((static_cast<size_t>(ip[0]) >> 2) + (static_cast<size_t>(ip[1]) << 6));
        ip += 2;
      } else if (t >= 16) {
        distance = (t & 8) << 11;
        t &= 7;
        if (t == 0) {
          while (*ip == 0) {
            t += 255;
            ip++;
            if (t > count_limit) goto output_overrun;
            KX_NEED_IN(1);
          }
          t += 7 + static_cast<size_t>(*ip++);
          KX_NEED_IN(2);
        }
        t += 2;
        distance += (static_cast<size_t>(ip[0]) >> 2) + (static_cast<size_t>(ip[1]) << 6);
        ip += 2;
        if (distance == 0) goto end_found;
        distance += 0x4000;
      } else {
        distance = 1 + (t >> 2) + (static_cast<size_t>(*ip++) << 2);
        KX_TEST_BEHIND(distance);
        KX_NEED_OUT(2);
        op[0] = op[-static_cast<ptrdiff_t>(distance)];
        op[1] = op[1 - static_cast<ptrdiff_t>(distance)];
        op += 2;
        goto match_done;
      }

      // A match of t bytes (at least 3) at `distance`.
      KX_TEST_BEHIND(distance);
      KX_NEED_OUT(t);
      {
        const unsigned char *from = op - distance;
        unsigned char *end = op + t;
        if (KX_OUT_LEFT() >= t + word_slack && (distance >= 8 || t >= 16)) {
          if (distance < 8) {
            for (int k = 0; k < 8; ++k) op[k] = from[k];
            op += 8;
            from = op - pattern_step[distance];
          }
          do {
            copy_word(op, from);
            op += 8;
            from += 8;
          } while (op < end);
          op = end;
        } else {
          do *op++ = *from++;
          while (op < end);
        }
      }

    match_done:
      t = ip[-2] & 3;
      if (t == 0) break;

    match_next:
      KX_NEED_OUT(t);
      KX_NEED_IN(t + 3);
      if (KX_OUT_LEFT() >= 4) {
        memcpy(op, ip, 4);  // the stream has t + 3 >= 4 bytes left
        op += t;
        ip += t;
      } else {
        *op++ = *ip++;
        if (t > 1) {
          *op++ = *ip++;
          if (t > 2) *op++ = *ip++;
        }
      }
      t = *ip++;
    }
  }

end_found:
  status = ip == ip_end ? lzo1x_ok : ip < ip_end ? lzo1x_input_not_consumed : lzo1x_input_overrun;
  goto done;
input_overrun:
  status = lzo1x_input_overrun;
  goto done;
output_overrun:
  status = lzo1x_output_overrun;
  goto done;
lookbehind_overrun:
  status = lzo1x_lookbehind_overrun;
done:
  *out_length = static_cast<uint32_t>(op - out);
  return status;

#undef KX_IN_LEFT
#undef KX_OUT_LEFT
#undef KX_NEED_IN
#undef KX_NEED_OUT
#undef KX_TEST_BEHIND
#undef KX_COPY_LITERALS
}
