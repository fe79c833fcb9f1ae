// Base64 and the Ed25519 check of a file, against keys and signatures made by OpenSSL's own calls.
#include "tool/signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "update_testkit.h"

namespace {

using testkit::WriteFileText;

// Each byte string has exactly one accepted text: the length is a multiple of four, padding stands
// only at the end, and unused bits are zero. "Zg==" and "Zh==" both carry the eight bits of "f",
// but the h leaves a 1 among the four spare bits, so the second is refused.
TEST(Base64Test, DecodesOnlyCanonicalStandardText) {
  struct Case {
    const char* text;
    const char* bytes;  // nullptr: refused
  } const cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg=", nullptr},
      {"Zg", nullptr},
      {"Z===", nullptr},
      {"====", nullptr},
      {"Zh==", nullptr},  // bits beyond the last byte are not zero
      {"Zm9=", nullptr},
      {"Zm9v\n", nullptr},
      {"Zm 9v", nullptr},
      {"Zg==Zg==", nullptr},
      {"-_-_", nullptr},  // the URL alphabet
      {"=Zg=", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const tool::Result<std::string> decoded = tool::DecodeBase64(c.text);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(decoded.ok());
      // A refusal must not hand back the bytes decoded before the bad character.
      EXPECT_EQ(decoded.value, "");
    } else {
      EXPECT_TRUE(decoded.ok());
      EXPECT_EQ(decoded.value, c.bytes);
    }
  }
}

// The input grows by one byte per round, from 0 to 299, so each padding form (none, one "=", two)
// comes up again and again. The expected text comes from the test kit's encoder, so a mistake
// shared by EncodeBase64 and DecodeBase64 would still show.
TEST(Base64Test, EncodesAsOpenSslAndDecodesBack) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(tool::EncodeBase64(bytes), update_test::Base64Of(bytes)) << i;
    const tool::Result<std::string> decoded = tool::DecodeBase64(update_test::Base64Of(bytes));
    EXPECT_TRUE(decoded.ok()) << i;
    EXPECT_EQ(decoded.value, bytes) << i;
    // The step 37 is odd, so the low eight bits run through all 256 values before repeating; NUL
    // and bytes above 0x7F are covered too.
    bytes += static_cast<char>(i * 37 + 11);
  }
}

// The rows mostly change one thing from the passing case, so the expected text shows which check
// refused it. The wrong-length inputs are proper base64 of 63 and 31 bytes. The malformed ones are
// a signature whose first character becomes "?", its length unchanged, and a key with an extra
// "=", which makes 44 characters 45.
TEST(VerifyFileSignatureTest, OnlyTheKeysSignatureOfEveryByteOfARegularFilePasses) {
  const update_test::SigningKey key = update_test::MakeSigningKey();
  const update_test::SigningKey other = update_test::MakeSigningKey();
  ASSERT_FALSE(key.public_key.empty());
  const std::string content = "PK\x03\x04 the package's bytes";
  testkit::TempDir dir;
  const std::string file = dir.Sub("package");
  const std::string link = dir.Sub("link");
  ASSERT_TRUE(WriteFileText(file, content));
  // The link leads to the correctly signed file, so only the link itself can be the reason for
  // refusing it. The expected text is that of ELOOP, which open gives for a final symbolic link
  // under O_NOFOLLOW.
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_TRUE(WriteFileText(dir.Sub("empty"), ""));
  struct Case {
    const char* label;
    std::string path;
    std::string public_key;
    std::string signature;
    // An inclusive limit: a file of exactly this many bytes verifies, and one byte less of
    // allowance refuses it.
    uint64_t max_bytes;
    std::string failure;  // empty: verifies
  } const cases[] = {
      {"the key's signature", file, key.public_key, key.Sign(content), 1024, ""},
      {"exactly as large as allowed", file, key.public_key, key.Sign(content), content.size(), ""},
      {"an empty file signed", dir.Sub("empty"), key.public_key, key.Sign(""), 1024, ""},
      {"another key's signature", file, key.public_key, other.Sign(content), 1024,
       "the signature does not match the file"},
      {"checked with another key", file, other.public_key, key.Sign(content), 1024,
       "the signature does not match the file"},
      {"a signature of fewer bytes", file, key.public_key, key.Sign(content.substr(1)), 1024,
       "the signature does not match the file"},
      {"a signature of more bytes", file, key.public_key, key.Sign(content + "\n"), 1024,
       "the signature does not match the file"},
      {"a signature of no bytes", file, key.public_key, key.Sign(""), 1024,
       "the signature does not match the file"},
      {"signature of 63 bytes", file, key.public_key, update_test::Base64Of(std::string(63, 'x')), 1024,
       "the signature is not base64 of 64 bytes"},
      {"signature not base64", file, key.public_key, "?" + key.Sign(content).substr(1), 1024,
       "the signature is not base64 of 64 bytes"},
      {"key of 31 bytes", file, update_test::Base64Of(std::string(31, 'k')), key.Sign(content), 1024,
       "the public key is not base64 of 32 bytes"},
      {"key not base64", file, key.public_key + "=", key.Sign(content), 1024,
       "the public key is not base64 of 32 bytes"},
      {"larger than allowed", file, key.public_key, key.Sign(content), content.size() - 1,
       file + " is larger than " + std::to_string(content.size() - 1) + " bytes"},
      {"a symbolic link", link, key.public_key, key.Sign(content), 1024,
       "open " + link + ": Too many levels of symbolic links"},
      {"a folder", dir.path(), key.public_key, key.Sign(content), 1024,
       dir.path() + " is not a regular file"},
      {"missing", dir.Sub("missing"), key.public_key, key.Sign(content), 1024,
       "open " + dir.Sub("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const tool::Status status = tool::VerifyFileSignature(c.path, c.public_key, c.signature, c.max_bytes);
    // The whole text is compared, not just failure: a missing file or a malformed key must not be
    // reported as a signature that does not match.
    EXPECT_EQ(status.text(), c.failure);
    EXPECT_EQ(status.ok(), c.failure.empty());
  }
}

}  // namespace
