// Blowfish: the published ECB vectors through the block functions and through
// one-block CBC, the key schedule and CBC decryption against OpenSSL, and the
// chain and tail rules of CBC decryption.
#define OPENSSL_SUPPRESS_DEPRECATED  // BF_* are deprecated in OpenSSL 3, still the reference
#include <openssl/blowfish.h>

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "codec/blowfish.h"
#include "codec/blowfish_internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string hex(const Bytes &b) { return hex(b.data(), b.size()); }

Bytes from_hex(const char *h) {
  Bytes b;
  for (; h[0] && h[1]; h += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(h, 2), nullptr, 16)));
  return b;
}

uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

BlowfishContext schedule(const Bytes &key, int32_t key_len) {
  BlowfishContext ctx;
  memset(&ctx, 0x5A, sizeof ctx);
  blowfish_set_key(&ctx, key.data(), key_len);
  return ctx;
}

// Eric Young's Blowfish test vectors (Schneier's vectors.txt): key, clear, cipher.
struct EcbVector {
  const char *key, *clear, *cipher;
};
const EcbVector ecb_vectors[] = {
    {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
    {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
    {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
    {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
    {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
    {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
    {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
    {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
    {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
    {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
    {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
    {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
    {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
    {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
    {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
    {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
    {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
    {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
    {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
    {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
    {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
    {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
    {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
    {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
    {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
    {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
    {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
    {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
    {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
    {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
    {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
    {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
    {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
};

// The same source's set-key vectors: the first 1 to 24 bytes of one key,
// one clear block.
const char set_key_vectors_key[] = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
const char set_key_vectors_clear[] = "FEDCBA9876543210";
const char *const set_key_vectors_cipher[24] = {
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
    "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
    "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
    "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
    "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
};

// Encrypts with the block function, decrypts with the block function and with
// a one-block CBC chain (whose zero IV leaves the block as ECB gives it).
void check_vector(const Bytes &key, const char *clear_hex, const char *cipher_hex) {
  const BlowfishContext ctx = schedule(key, static_cast<int32_t>(key.size()));
  const Bytes clear = from_hex(clear_hex), cipher = from_hex(cipher_hex);

  uint32_t l = be32(clear.data()), r = be32(clear.data() + 4);
  blowfish_encrypt_block(&ctx, &l, &r);
  EXPECT_EQ(std::make_pair(l, r), std::make_pair(be32(cipher.data()), be32(cipher.data() + 4)))
      << "encrypt, key " << hex(key) << " clear " << clear_hex << " cipher " << cipher_hex;
  blowfish_decrypt_block(&ctx, &l, &r);
  EXPECT_EQ(std::make_pair(l, r), std::make_pair(be32(clear.data()), be32(clear.data() + 4)))
      << "decrypt, key " << hex(key);

  Bytes block = cipher;
  blowfish_cbc_decrypt(&ctx, block.data(), 8);
  EXPECT_EQ(hex(block), clear_hex) << "one-block CBC, key " << hex(key);
}

TEST(BlowfishBlock, ReproducesPublishedVectors) {
  for (const EcbVector &v : ecb_vectors) check_vector(from_hex(v.key), v.clear, v.cipher);
  const Bytes key = from_hex(set_key_vectors_key);
  for (size_t n = 1; n <= key.size(); ++n) {
    check_vector(Bytes(key.begin(), key.begin() + static_cast<long>(n)), set_key_vectors_clear,
                 set_key_vectors_cipher[n - 1]);
  }
}

// OpenSSL's schedule uses the key cyclically over 72 bytes and ignores the
// rest, as ours does; with length 0 it reads the key's first byte, which for
// an empty key text is its terminating zero.
BF_KEY openssl_schedule(const Bytes &key, int key_len) {
  BF_KEY k;
  static const unsigned char empty_text[] = "";
  BF_set_key(&k, key_len, key_len > 0 ? key.data() : empty_text);
  return k;
}

// Every word of a schedule, P first, in hex.
template <typename P, typename S>
std::string schedule_words(const P &p, const S &s) {
  std::string out;
  char word[9];
  for (auto w : p) snprintf(word, sizeof word, "%08X", static_cast<uint32_t>(w)), out += word;
  for (auto w : s) snprintf(word, sizeof word, "%08X", static_cast<uint32_t>(w)), out += word;
  return out;
}

std::string words(const BF_KEY &k) { return schedule_words(k.P, k.S); }

std::string words(const BlowfishContext &ctx) {
  const uint32_t *s = &ctx.S[0][0];
  return schedule_words(ctx.P, std::vector<uint32_t>(s, s + 4 * 256));
}

Bytes random_bytes(std::mt19937 &rng, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes b(n);
  for (unsigned char &c : b) c = static_cast<unsigned char>(byte(rng));
  return b;
}

TEST(BlowfishKeySchedule, MatchesOpenSslAndUsesTheKeyCyclically) {
  std::mt19937 rng(1234);
  const Bytes key = random_bytes(rng, 80);  // bytes above 0x7F included
  for (int key_len : {0, 1, 5, 44, 56, 72, 80}) {
    EXPECT_EQ(words(schedule(key, key_len)), words(openssl_schedule(key, key_len)))
        << "key length " << key_len;
  }

  auto repeated = [](const Bytes &k, size_t n) {
    Bytes r;
    while (r.size() < n) r.push_back(k[r.size() % k.size()]);
    return r;
  };
  const Bytes zero = {0}, ff = {0xFF};
  const Bytes five(key.begin(), key.begin() + 5);
  struct Same {
    const char *what;
    Bytes a;
    int32_t a_len;
    Bytes b;
    int32_t b_len;
  } same[] = {
      {"80 bytes and their first 72", key, 80, Bytes(key.begin(), key.begin() + 72), 72},
      {"one byte fills all 72", ff, 1, repeated(ff, 72), 72},
      {"a short key repeats", five, 5, repeated(five, 72), 72},
      {"empty key is one zero byte", zero, 0, zero, 1},
      {"negative length is an empty key", zero, -7, Bytes(72, 0), 72},
  };
  for (const Same &s : same) {
    EXPECT_EQ(words(schedule(s.a, s.a_len)), words(schedule(s.b, s.b_len))) << s.what;
  }
}

// Decrypts `cipher` as one chain with OpenSSL, whole blocks only.
Bytes openssl_cbc_decrypt(const Bytes &key, int key_len, const Bytes &cipher) {
  const BF_KEY k = openssl_schedule(key, key_len);
  unsigned char iv[8] = {0};
  Bytes plain(cipher.size());
  if (!cipher.empty()) {
    BF_cbc_encrypt(cipher.data(), plain.data(), static_cast<long>(cipher.size()), &k, iv, BF_DECRYPT);
  }
  return plain;
}

TEST(BlowfishCbc, MatchesOpenSslAndLeavesTheTail) {
  const std::string text_key = KESTRALON_BASE_KEY_TEXT;
  ASSERT_EQ(text_key.size(), 44u);
  std::mt19937 rng(99);
  const Bytes random_key = random_bytes(rng, 80);
  struct CbcCase {
    bool base_key;  // the 44-character key text, else random key bytes
    int key_len;
    uint32_t len;
    size_t offset;  // distance of the data from an 8-aligned address
  } cases[] = {
      {true, 44, 4099, 0}, {true, 44, 37, 1},  {false, 1, 1000, 3}, {false, 56, 69, 0},
      {false, 72, 256, 2}, {false, 80, 96, 5}, {false, 0, 40, 0},   {true, 44, 12, 7},
      {true, 44, 7, 0},    {true, 44, 0, 0},   {false, 5, 8, 1},    {false, 5, 24, 0},
  };
  for (const CbcCase &c : cases) {
    const Bytes key = c.base_key ? Bytes(text_key.begin(), text_key.end()) : random_key;
    const Bytes data = random_bytes(rng, c.len);
    const uint32_t whole = c.len / 8 * 8;

    // guards of 16 bytes on each side of the data
    Bytes buffer = random_bytes(rng, c.offset + c.len + 32);
    const Bytes before = buffer;
    unsigned char *at = buffer.data() + c.offset + 16;
    if (c.len > 0) memcpy(at, data.data(), c.len);
    const BlowfishContext ctx = schedule(key, c.key_len);
    blowfish_cbc_decrypt(&ctx, at, c.len);

    Bytes expected = openssl_cbc_decrypt(key, c.key_len, Bytes(data.begin(), data.begin() + whole));
    expected.insert(expected.end(), data.begin() + whole, data.end());
    const std::string what = "key length " + std::to_string(c.key_len) + ", len " + std::to_string(c.len);
    EXPECT_EQ(hex(at, c.len), hex(expected)) << what;
    EXPECT_EQ(hex(buffer.data(), c.offset + 16), hex(before.data(), c.offset + 16)) << what;
    EXPECT_EQ(hex(at + c.len, 16), hex(before.data() + (at - buffer.data()) + c.len, 16)) << what;
  }
}

// Each call is a chain of its own from the zero IV: the second range's first
// block is XORed with zeros, not with the last ciphertext block of the first.
TEST(BlowfishCbc, EachCallStartsANewChain) {
  std::mt19937 rng(7);
  const Bytes key = random_bytes(rng, 44);
  const BlowfishContext ctx = schedule(key, 44);
  const Bytes cipher = random_bytes(rng, 104);

  Bytes one = cipher;
  blowfish_cbc_decrypt(&ctx, one.data(), 104);
  Bytes two = cipher;
  blowfish_cbc_decrypt(&ctx, two.data(), 56);
  blowfish_cbc_decrypt(&ctx, two.data() + 56, 48);

  Bytes expected = one;
  for (int i = 0; i < 8; ++i) expected[56 + i] ^= cipher[48 + i];
  EXPECT_EQ(hex(two), hex(expected));
  EXPECT_NE(hex(two), hex(one));
}

}  // namespace
