/*
 * Checks keyed MACs against published vectors and against misuse. Tests prepare a key with
 * make_hmac_key, then either compute a MAC and compare it as hex text, or hand raw tag bytes to
 * verify_hmac. Hex is the common form because both the corpus files and the expected constants are
 * written in it. The vector test needs the corpus directory on disk; the others carry their data
 * inline.
 */
#include "platform/crypto/hmac.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/corpus.h"

namespace crypto = platform::crypto;

namespace {

// Lower-case digits, high half first, so byte 0x5b becomes "5b" and can be compared directly with
// the corpus text. When compute_hmac writes nothing (n is 0) the result is the empty string, which
// the mixed-key check below relies on.
std::string mac_hex(const crypto::hmac_key& key, std::string_view message) {
  unsigned char out[crypto::max_mac_bytes];
  const std::size_t n = crypto::compute_hmac(key, message, out);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

// A view, not a copy: the string behind `s` must outlive the span. Passing a temporary directly
// inside a call is fine, since it lives until the full expression ends.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The Wycheproof vectors with full-length tags: valid ones verify, invalid ones (modified tags)
// do not, and the computed MAC equals the tag exactly when the vector is valid.
TEST(hmac, wycheproof_vectors) {
  const std::vector<std::pair<std::string, crypto::hash>> files = {
      {"hmac_sha256_test.json", crypto::hash::sha256},
      {"hmac_sha384_test.json", crypto::hash::sha384},
      {"hmac_sha512_test.json", crypto::hash::sha512}};
  for (const auto& [file, h] : files) {
    const std::string text =
        test_support::read_file(test_support::corpora() / "wycheproof-hmac" / file);
    const auto keys = test_support::string_fields(text, "key");
    const auto messages = test_support::string_fields(text, "msg");
    const auto tags = test_support::string_fields(text, "tag");
    const auto results = test_support::string_fields(text, "result");
    // The four lists are matched by index alone, so a field missing from one vector would shift
    // all later pairs. The equal sizes checked here and below guard against that.
    ASSERT_EQ(keys.size(), 174u) << file;
    ASSERT_TRUE(messages.size() == keys.size() && tags.size() == keys.size() &&
                results.size() == keys.size());
    int full_length = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Two hex digits stand for one byte: a 32-byte SHA-256 MAC needs a 64-character tag, and a
      // vector with a shorter, truncated tag is skipped.
      if (tags[i].size() != 2 * crypto::mac_bytes(h)) continue;
      ++full_length;
      SCOPED_TRACE(file + " vector " + std::to_string(i));
      auto [key, error] = crypto::make_hmac_key(h, test_support::from_hex(keys[i]));
      ASSERT_FALSE(error);
      const std::string message = test_support::from_hex(messages[i]);
      const bool valid = results[i] == "valid";
      EXPECT_EQ(mac_hex(key, message) == tags[i], valid);
      EXPECT_EQ(crypto::verify_hmac(key, message, bytes(test_support::from_hex(tags[i]))), valid);
    }
    // Without this, a skip condition that matched everything would let the test pass having
    // checked nothing.
    EXPECT_GT(full_length, 50) << file;
  }
}

TEST(hmac, the_prepared_key_is_reused_for_every_message) {
  // RFC 4231 test case 2: key "Jefe".
  auto [key, error] = crypto::make_hmac_key(crypto::hash::sha256, "Jefe");
  ASSERT_FALSE(error);
  const std::string expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  // Repeating the call shows that computing a MAC leaves the prepared key unchanged.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mac_hex(key, "what do ya want for nothing?"), expected);
  // Another key on the same thread must not be confused with the first.
  auto [other, other_error] = crypto::make_hmac_key(crypto::hash::sha256, "");
  ASSERT_FALSE(other_error);
  EXPECT_EQ(mac_hex(other, ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(mac_hex(key, "what do ya want for nothing?"), expected);
  // And many threads at once.
  std::vector<std::thread> threads;
  // One int per thread, so each writes its own element without a lock; they are read only after
  // the joins.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        good[t] += mac_hex(key, "what do ya want for nothing?") == expected;
    });
  for (auto& thread : threads) thread.join();
  for (int g : good) EXPECT_EQ(g, 200);
}

TEST(hmac, refuses_tags_of_another_length) {
  auto [key, error] = crypto::make_hmac_key(crypto::hash::sha256, "Jefe");
  ASSERT_FALSE(error);
  const std::string tag =
      test_support::from_hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(crypto::verify_hmac(key, "what do ya want for nothing?", bytes(tag)));
  // The first 16 of the 32 correct bytes: a matching prefix is not enough.
  EXPECT_FALSE(crypto::verify_hmac(key, "what do ya want for nothing?", bytes(tag.substr(0, 16))));
  EXPECT_FALSE(crypto::verify_hmac(key, "what do ya want for nothing?", bytes(tag + "x")));
  EXPECT_FALSE(crypto::verify_hmac(key, "what do ya want for nothing?", bytes("")));
  EXPECT_FALSE(crypto::verify_hmac(crypto::hmac_key{}, "m", bytes(tag)));
  // A key whose state was prepared for another hash computes nothing.
  auto [sha384_key, sha384_error] = crypto::make_hmac_key(crypto::hash::sha384, "Jefe");
  ASSERT_FALSE(sha384_error);
  // Labelled SHA-256 but holding SHA-384 state, so the two members disagree.
  const crypto::hmac_key mixed{.algorithm = crypto::hash::sha256, .state = sha384_key.state};
  EXPECT_EQ(mac_hex(mixed, "what do ya want for nothing?"), "");
  EXPECT_FALSE(crypto::verify_hmac(mixed, "what do ya want for nothing?", bytes(tag)));
}

// RFC 4231 test case 6: a key longer than every hash's block is hashed first.
TEST(hmac, a_key_longer_than_the_block_is_hashed_first) {
  // 131 bytes exceeds the 64-byte block of SHA-256 and the 128-byte block of SHA-384 and SHA-512.
  const std::string key(131, '\xaa');
  const std::string message = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::pair<crypto::hash, std::string_view> cases[] = {
      {crypto::hash::sha256, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {crypto::hash::sha384,
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f"
       "44952"},
      {crypto::hash::sha512,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& [h, expected] : cases) {
    SCOPED_TRACE(expected);
    auto [prepared, error] = crypto::make_hmac_key(h, key);
    ASSERT_FALSE(error);
    EXPECT_EQ(mac_hex(prepared, message), expected);
  }
}

TEST(hmac, byte_strings_of_unequal_length_are_unequal) {
  EXPECT_TRUE(crypto::equal_constant_time(bytes("abc"), bytes("abc")));
  EXPECT_FALSE(crypto::equal_constant_time(bytes("abd"), bytes("abc")));
  // The shorter string is a prefix of the longer, so only the length differs; both argument orders
  // are tried.
  EXPECT_FALSE(crypto::equal_constant_time(bytes("abc"), bytes("abcd")));
  EXPECT_FALSE(crypto::equal_constant_time(bytes("abcd"), bytes("abc")));
}

}  // namespace
