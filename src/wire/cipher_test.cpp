// The cipher and the signature against vectors made with the openssl tool
// (testdata/make_vectors.sh), and the padding rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/base64.h"
#include "wire/aes_crypt.h"
#include "wire/envelope.h"

namespace {

struct Vector {
  std::string kind, key, iv, plain, out;
};

// One vector per line, columns separated by tabs. A file that cannot be opened gives an empty
// list, which the size check in MatchesOpensslVectors then reports.
std::vector<Vector> LoadVectors() {
  std::ifstream in(ZOLANFS_SOURCE_DIR "/src/wire/testdata/vectors.tsv");
  std::vector<Vector> all;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> col;
    std::stringstream ss(line);
    std::string c;
    while (std::getline(ss, c, '\t')) col.push_back(c);
    // std::getline yields no last field when a line ends in a tab, so an empty final column goes
    // missing; the resize puts "" there and keeps col[4] in range.
    col.resize(5);
    all.push_back({col[0], col[1], col[2], col[3], col[4]});
  }
  return all;
}

TEST(Cipher, MatchesOpensslVectors) {
  auto vectors = LoadVectors();
  ASSERT_GE(vectors.size(), 8u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.kind + " " + v.plain);
    // Digest rows use only plain and out; key and iv play no part in them.
    if (v.kind == "md5") {
      EXPECT_EQ(zoapi::GenMd5(v.plain), v.out);
      continue;
    }
    aes::AesCrypt c{v.key, v.iv};
    auto sealed = c.Encrypt(v.plain);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(platform::Base64Encode(*sealed), v.out);
    // Decrypts the text from the vector file, not `sealed`, so decryption is held against
    // openssl's output and not just against Encrypt.
    auto back = c.Decrypt(*platform::Base64Decode(v.out));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, v.plain);
  }
}

TEST(Cipher, GenParamsUsesTheBuildsIvAndGivesEmptyTextForABadKey) {
  // The first vectors use the default IV of the build: 15 bytes -> 24 characters, 16 -> 44.
  EXPECT_EQ(zoapi::GenParams(R"({"clientId":""})", "Qm4TzR8pWc2KxV6n"), "JCwGI+CfQ+T0qAFZAs2JLA==");
  // This JSON is 16 bytes, so padding adds a full block; the 32 sealed bytes make 11 Base64 groups
  // of 4 characters.
  EXPECT_EQ(zoapi::GenParams(R"({"clientId":"1"})", "Qm4TzR8pWc2KxV6n").size(), 44u);
  EXPECT_EQ(zoapi::GenParams("{}", "short"), "");
}

TEST(Cipher, Padding) {
  struct Case {
    size_t len, added;
  } cases[] = {{0, 16}, {1, 15}, {15, 1}, {16, 16}, {17, 15}};
  for (const auto& c : cases) {
    std::string padded = aes::pKCS5Padding(std::string(c.len, 'x'), 16);
    EXPECT_EQ(padded.size(), c.len + c.added) << c.len;
    EXPECT_EQ(padded.back(), static_cast<char>(c.added));
    EXPECT_EQ(*aes::pKCS5Trimming(padded), std::string(c.len, 'x'));
  }
  // The explicit length keeps the NUL, at which a string built from the bare literal would stop.
  EXPECT_EQ(*aes::pKCS5Trimming(std::string("ab\0", 3)), std::string("ab\0", 3));  // 0 drops nothing
  EXPECT_FALSE(aes::pKCS5Trimming("").ok());
  // Two bytes whose last one claims 5 bytes of padding.
  EXPECT_FALSE(aes::pKCS5Trimming("a\x05").ok());
}

TEST(Cipher, DecryptRefusesMalformedInput) {
  aes::AesCrypt c{"0123456789abcdef", "fedcba9876543210"};
  // The first block alone of a two-block text ends in a byte of value 0x21:
  // a padding longer than the 16 bytes there are.
  std::string block(15, 'a');
  block += '\x21';
  // In CBC a block decrypts without the blocks after it, so these 16 bytes give back `block`
  // exactly. Its last byte then stands where the count is expected, and 0x21 is 33, more than 16.
  std::string first = c.Encrypt(block)->substr(0, 16);
  struct Case {
    const char* name;
    std::string cipher;
  } cases[] = {{"empty", ""}, {"not whole blocks", std::string(20, 'x')}, {"padding too long", first}};
  for (const auto& k : cases) EXPECT_FALSE(c.Decrypt(k.cipher).ok()) << k.name;
  aes::AesCrypt bad{"short", "fedcba9876543210"};
  EXPECT_FALSE(bad.Encrypt("x").ok());
}

// A fixed header pins the digest to a known value. The headers made by GetHeader and
// GetLogOutHeader carry the current time, so their signature is worked out again from their own
// fields.
TEST(Signature, CoversKeyTimesChannelInThatOrder) {
  model::Header h;
  h.Key = "QueryAllFiles";
  h.ResTime = 1683456400123;
  h.ReqSeq = "1683456400124";
  h.Channel = "cloud_win";
  EXPECT_EQ(zoapi::GenSign(h), "303981510c4a91f5dd3c6b1d4a2b6b04");

  for (auto [header, channel] : {std::pair{zoapi::GetHeader("QueryAllFiles"), "cloud_win"},
                                 std::pair{zoapi::GetLogOutHeader("AppLogout"), "api-user"}}) {
    EXPECT_EQ(header.Channel, channel);
    EXPECT_EQ(header.Version, "");
    EXPECT_EQ(header.Sign, zoapi::GenMd5(header.Key + std::to_string(header.ResTime) + header.ReqSeq + channel));
    // The two values come from separate clock readings and may differ by a millisecond or more, so
    // only their digit counts are compared.
    EXPECT_EQ(header.ReqSeq.size(), std::to_string(header.ResTime).size());  // both in milliseconds
  }
}

}  // namespace
