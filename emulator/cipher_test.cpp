// The cipher against known answers made with the openssl tool (testdata/make_vectors.sh).
#include "cipher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace emu {
namespace {

// The fields are hex with a trailing "-": "6162-" gives "ab" and a lone "-" gives the empty
// string. The argument must not be empty, as pop_back needs a character to remove.
std::string Unhex(std::string h) {
  h.pop_back();  // the trailing "-" that keeps an empty field visible
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Cipher, MatchesOpensslVectors) {
  std::ifstream in(std::string(ZOLANFS_SOURCE_DIR) + "/emulator/testdata/vectors.txt");
  ASSERT_TRUE(in) << "vectors missing";
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kind;
    ls >> kind;
    // Adds the current vector line to the message of a failure below, since the checks run in a
    // loop.
    SCOPED_TRACE(line);
    if (kind == "aes") {
      std::string key, iv, plain, sealed;
      ls >> key >> iv >> plain >> sealed;
      auto s = SealParams(Unhex(plain), key, iv);
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(*s, sealed);
      auto o = OpenParams(sealed, key, iv);
      ASSERT_TRUE(o.ok());
      EXPECT_EQ(*o, Unhex(plain));
    } else if (kind == "md5") {
      std::string input, digest;
      ls >> input >> digest;
      EXPECT_EQ(Md5Hex(Unhex(input)), digest);
    } else if (kind == "b64") {
      std::string input, text;
      ls >> input >> text;
      EXPECT_EQ(Base64Encode(Unhex(input)), text);
      auto d = Base64Decode(text);
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(*d, Unhex(input));
    }
    ++seen;
  }
  // At least 21 lines must have been read, so an empty or cut-off vector file cannot pass by
  // checking nothing.
  EXPECT_GT(seen, 20);
}

TEST(Cipher, RefusesWhatDoesNotDecode) {
  const std::string key = "Qm4TzR8pWc2KxV6n", iv = "Zf7rQ2xL9mB4tW1k";
  // In turn: length 3, a space inside, padding in the middle, padding in front, a line break, and
  // a character outside the alphabet at a valid length of 8.
  for (const char* bad : {"Zg=", "Z g==", "Zg==Zg==", "=Zg=", "Zm9v\n", "Zm9v!A=="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  // Empty cipher text, 20 bytes (not whole blocks), and a wrong key.
  EXPECT_FALSE(OpenParams("", key, iv).ok());
  EXPECT_FALSE(OpenParams(Base64Encode(std::string(20, 'x')), key, iv).ok());
  auto sealed = SealParams(R"({"clientId":"2455477614"})", key, iv);
  ASSERT_TRUE(sealed.ok());
  auto wrong = OpenParams(*sealed, "0123456789abcdef", iv);
  // A wrong key can by chance leave valid padding, so decryption may succeed; the test then asks
  // only that the text differs.
  EXPECT_TRUE(!wrong.ok() || *wrong != R"({"clientId":"2455477614"})");
  EXPECT_FALSE(SealParams("x", "short", iv).ok());
}

}  // namespace
}  // namespace emu
