/*
 * Checks sha256_hex against the standard test vectors for the empty string, "abc" and a million
 * 'a's. It then streams the same million bytes through one Sha256 and shows that hex() both
 * matches the one-shot digest and leaves the object ready for the next input.
 */
#include "src/vault/sha256.hpp"

#include <gtest/gtest.h>

namespace quarn_desktop::vault {
namespace {

TEST(Sha256, KnownDigestsAndChunking) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Streamed in uneven chunks, then reused for the next input.
  Sha256 digest;
  // 7777 bytes is 121 blocks of 64 plus 33, so most chunk edges fall mid-block; 128 full chunks
  // leave a last chunk of 4544.
  for (std::size_t at = 0; at < million.size(); at += 7777) {
    digest.update(million.data() + at, std::min<std::size_t>(7777, million.size() - at));
  }
  EXPECT_EQ(digest.hex(), sha256_hex(million));
  digest.update("abc", 3);
  EXPECT_EQ(digest.hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace quarn_desktop::vault
