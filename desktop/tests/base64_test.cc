/*
 * Checks base64 encoding and its strict decoder with round trips, fixed vectors and malformed
 * text, then the random token generator. Encoder and decoder use the standard alphabet with
 * padding, while tokens use the URL-safe one without it.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace tq::host {
namespace {

// The generator's sequence is fixed by the C++ standard, so a given seed yields the same bytes on
// each run and a failure can be repeated.
std::string pseudo_random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

TEST(Base64, RoundTripOfThreeAndSeventyThousandBytes) {
  // 3 bytes fill one group exactly and give 4 characters. 70000 leaves a remainder of 1, so it
  // gives 93336 characters ending in two pads.
  for (size_t n : {size_t{3}, size_t{70000}}) {
    const std::string bytes = pseudo_random_bytes(n, 7);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, bytes) << n;
  }
}

TEST(Base64, KnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  // The last two vectors reach the characters "/" and "+", which plain text rarely produces. FF FE
  // splits into the values 63, 63 and 56, hence "//4=".
  const Case cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                        {"foo", "Zm9v"}, {"\xff\xfe", "//4="}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto d = base64_decode(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.message();
    EXPECT_EQ(*d, c.bytes);
  }
}

TEST(Base64, StrictDecoderNamesTheFault) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  // Offsets count from zero. Stray bits are those the padding discards, and they must be zero: "g"
  // is 32, or 100000, so "Zg==" is valid, while "h" is 33, or 100001, and leaves a bit set.
  // Accepting it would let two texts decode to the same bytes.
  const Case cases[] = {
      {"bad character", "Zm9v!A==", "invalid character '!' at offset 4"},
      {"url-safe alphabet", "_-8=", "invalid character '_' at offset 0"},
      {"white space", "Zm9v\nZm9v", "at offset 4"},
      {"no padding", "Zg", "invalid length 2"},
      {"missing one pad", "Zg=", "invalid length 3"},
      {"padding inside", "Zg==Zm9v", "invalid padding at offset 2"},
      {"pad then data", "Zm=v", "invalid padding at offset 2"},
      {"too much padding", "Z===", "invalid padding at offset 1"},
      {"stray bits, two pads", "Zh==", "stray bits in the last character at offset 1"},
      {"stray bits, one pad", "Zm9=", "stray bits in the last character at offset 2"},
  };
  for (const auto& c : cases) {
    auto d = base64_decode(c.text);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_NE(d.message().find(c.message_part), std::string::npos) << c.name << ": " << d.message();
  }
}

TEST(RandomToken, Is43UrlSafeCharactersAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto t = random_token();
    ASSERT_TRUE(t.ok()) << t.message();
    EXPECT_EQ(t->size(), 43u);
    EXPECT_EQ(
        t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << *t;
    seen.insert(*t);
  }
  // A set drops duplicates, so four entries prove that the four tokens differ.
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace tq::host
