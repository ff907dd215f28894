// The AES helpers against OpenSSL's own command-line tool: the same key bytes, IV bytes and
// plaintext must give the same ciphertext.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/AES128.h"
#include "core/util/DHBase64.h"
#include "core/util/DHLanAES.h"

// Checks the AES helpers by encrypting the same input with the openssl program and comparing
// bytes, then decrypting back to the plaintext. opensslEncrypt runs the program as a child process
// and takes key and IV as hex, which field16Hex and hexOf prepare. The parameterized tests run
// every plaintext through AES-128 and AES-256, while the later tests cover keys of the wrong
// length, damaged ciphertext and hex parsing. The openssl program must be on the PATH, and this
// environment is handed to it.
extern char** environ;

using tavelin::AES128;
using tavelin::DHBase64;
using tavelin::DHLanAES;
using Bytes = std::vector<uint8_t>;

namespace {

// Two lower-case digits per byte, high half first: 0xAF gives "af".
std::string hexOf(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The key or IV field the AES-128 helpers build: the text's bytes zero-padded to 16.
std::string field16Hex(std::string_view text) {
  Bytes b(text.begin(), text.end());
  // resize would also cut a longer text, so callers pass at most 16 bytes.
  b.resize(16, 0);
  return hexOf(b);
}

// Runs `openssl enc -<cipher> -K <key> -iv <iv> -in <file>` (fixed argument list, no shell)
// and returns its standard output.
Bytes opensslEncrypt(const std::string& cipher, const std::string& keyHex, const std::string& ivHex,
                     const Bytes& plain) {
  // A writable array, because mkstemp replaces the X characters with the name it chose. The same
  // array is later the -in argument and the path to unlink.
  char tmpl[] = "/tmp/aes-test-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  // EXPECT rather than ASSERT throughout, since ASSERT can only be used in functions returning
  // void.
  EXPECT_GE(fd, 0);
  if (!plain.empty()) {
    EXPECT_EQ(::write(fd, plain.data(), plain.size()), ssize_t(plain.size()));
  }
  ::close(fd);

  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, and its copy of the read end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string c = "-" + cipher;
  // The list must end in nullptr. The casts are there because posix_spawnp takes non-const
  // pointers; the strings behind them live until the function returns.
  std::vector<char*> argv = {const_cast<char*>("openssl"),
                             const_cast<char*>("enc"),
                             c.data(),
                             const_cast<char*>("-K"),
                             const_cast<char*>(keyHex.c_str()),
                             const_cast<char*>("-iv"),
                             const_cast<char*>(ivHex.c_str()),
                             const_cast<char*>("-in"),
                             tmpl,
                             nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Bytes result;
  uint8_t buf[4096];
  // read returns 0 only when no write end is open, which is why the parent closes its own first.
  // Reading comes before waitpid so that a child with much output cannot block on a full pipe. An
  // interrupted read is retried.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.insert(result.end(), buf, buf + n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl failed";
  ::unlink(tmpl);
  return result;
}

std::string removeCrlf(std::string s) {
  std::erase(s, '\r');
  std::erase(s, '\n');
  return s;
}

struct AesCase {
  const char* name;
  std::string plain;
};

// The lengths sit around the 16-byte block border. 47 and 48 bytes also straddle the Base64 line
// limit, as they encrypt to 48 and 64 bytes.
std::vector<AesCase> plaintexts() {
  return {{"Empty", ""},
          {"OneByte", "a"},
          {"FifteenBytes", std::string(15, 'x')},
          {"SixteenBytes", "0123456789abcdef"},
          {"SeventeenBytes", std::string(17, 'q')},
          {"FortySevenBytes", std::string(47, 'z')},
          {"FortyEightBytes", std::string(48, 'k')},
          {"Utf8Text", "你好，数字人 hello"},
          {"Long", std::string(300, 'L')}};
}

class AesCipherTest : public ::testing::TestWithParam<AesCase> {};

// Padding always adds 1 to 16 bytes: 0 and 15 give 16, while 16 gives 32.
size_t paddedLength(size_t n) { return (n / 16 + 1) * 16; }

TEST_P(AesCipherTest, Aes128MatchesOpensslAndRoundTrips) {
  const std::string& plain = GetParam().plain;
  struct KeyIv {
    std::string key, iv;
  } keys[] = {{"1234567890abcdef", "fedcba0987654321"},  // full 16 bytes
              {"abc", "xyz"},                            // zero-padded
              {"密钥十六", "iv"}};                       // 12 UTF-8 bytes
  for (const auto& k : keys) {
    SCOPED_TRACE(k.key);
    const Bytes want =
        opensslEncrypt("aes-128-cbc", field16Hex(k.key), field16Hex(k.iv), bytesOf(plain));
    // Stops the test here if openssl gave no usable output, so that the helpers are not compared
    // with an empty result.
    ASSERT_EQ(want.size(), paddedLength(plain.size()));

    EXPECT_EQ(AES128::DHAES128EncryptWithKey(bytesOf(plain), k.key, k.iv), want);
    // Operation 0 encrypts.
    EXPECT_EQ(AES128::DHAES128Operation(bytesOf(plain), 0, k.key, k.iv), want);
    EXPECT_EQ(AES128::AES128DecryptWithKey(want, k.key, k.iv), bytesOf(plain));

    const auto text = AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(plain, k.key, k.iv);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, DHBase64::encodeLines64(want));
    // Without its line breaks the text must equal the plain encoding, so the breaks are the only
    // difference between the two forms.
    EXPECT_EQ(removeCrlf(*text), DHBase64::encode(want));
    // 64 or more ciphertext bytes make more than 64 Base64 characters: a line break after 64.
    if (want.size() >= 64) {
      EXPECT_EQ(text->substr(64, 2), "\r\n");
    } else {
      // A 48-byte ciphertext gives exactly 64 characters, and even then no break is added at the
      // end.
      EXPECT_EQ(text->find('\r'), std::string::npos);
    }
    // Decryption must accept the text both with and without line breaks.
    EXPECT_EQ(AES128::DHAES128CBC_PKCS5Padding_DecryptString(*text, k.key, k.iv), plain);
    EXPECT_EQ(AES128::DHAES128CBC_PKCS5Padding_DecryptString(removeCrlf(*text), k.key, k.iv),
              plain);
  }
}

TEST_P(AesCipherTest, Aes256MatchesOpensslAndRoundTrips) {
  const std::string& plain = GetParam().plain;
  // 64 hex digits, which are the 32 bytes of an AES-256 key.
  const std::string key = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  // The first 16 bytes of the class's fixed IV.
  const std::string iv = "7c2e91a4b85d3f6017e9c42ab35d86f1";
  const Bytes want = opensslEncrypt("aes-256-cbc", key, iv, bytesOf(plain));
  ASSERT_EQ(want.size(), paddedLength(plain.size()));

  EXPECT_EQ(DHLanAES::AES256ParmEncryptWithKey(key, bytesOf(plain)), want);
  EXPECT_EQ(DHLanAES::AES256ParmDecryptWithKey(key, want), bytesOf(plain));
  // Upper-case digits name the same key.
  std::string upper = key;
  // The inner cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(DHLanAES::AES256ParmEncryptWithKey(upper, bytesOf(plain)), want);

  const auto hex = DHLanAES::aes256_encrypt(key, plain);
  ASSERT_TRUE(hex);
  EXPECT_EQ(*hex, hexOf(want));
  if (plain.empty()) {
    // An empty plaintext decrypts to an empty result, which reads as absent.
    EXPECT_EQ(DHLanAES::aes256_decrypt(key, *hex), std::nullopt);
  } else {
    EXPECT_EQ(DHLanAES::aes256_decrypt(key, *hex), plain);
    EXPECT_EQ(DHLanAES::aes256_decrypt(key, *hex + "f"), plain);  // odd trailing digit ignored
  }
}

INSTANTIATE_TEST_SUITE_P(Plaintexts, AesCipherTest, ::testing::ValuesIn(plaintexts()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Aes128Test, ShortKeyEqualsZeroPaddedKeyAndKeyAndIvOverloadUsesOneString) {
  const std::string plain = "token text";
  // "key" and 13 zero bytes. The length has to be given, or the string would end at the first
  // zero.
  const std::string padded("key\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(plain, "key", "iv"),
            AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(plain, padded, "iv"));
  const auto one = AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(plain, "sharedKeyAndIv");
  EXPECT_EQ(one, AES128::DHAES128CBC_PKCS5Padding_EncryptStrig(plain, "sharedKeyAndIv",
                                                               "sharedKeyAndIv"));
  ASSERT_TRUE(one);
  EXPECT_EQ(AES128::DHAES128CBC_PKCS5Padding_DecryptString(*one, "sharedKeyAndIv"), plain);
}

TEST(Aes128Test, KeyOrIvOverSixteenBytesIsRefusedNotCut) {
  const Bytes plain = bytesOf("data");
  const std::string k16 = "0123456789abcdef";
  const auto good = AES128::DHAES128EncryptWithKey(plain, k16, k16);
  // Needed because the loop below dereferences good.
  ASSERT_TRUE(good);
  // 17 ASCII bytes, and six CJK characters (18 UTF-8 bytes, though only 6 characters).
  for (std::string longer : {k16 + "X", std::string("六个汉字密钥")}) {
    SCOPED_TRACE(longer);
    EXPECT_EQ(AES128::DHAES128EncryptWithKey(plain, longer, k16), std::nullopt);
    EXPECT_EQ(AES128::DHAES128EncryptWithKey(plain, k16, longer), std::nullopt);
    EXPECT_EQ(AES128::AES128DecryptWithKey(*good, longer, k16), std::nullopt);
    EXPECT_EQ(AES128::DHAES128CBC_PKCS5Padding_EncryptStrig("data", longer), std::nullopt);
  }
}

TEST(Aes128Test, DecryptionFailuresGiveAbsent) {
  const std::string key = "right key", iv = "some iv";
  const auto cipher = AES128::DHAES128EncryptWithKey(bytesOf("a secret message"), key, iv);
  ASSERT_TRUE(cipher);
  // A wrong key can by chance leave valid padding, roughly once in 256 tries. Key, IV and text are
  // fixed here, so the outcome is the same on every run.
  EXPECT_EQ(AES128::AES128DecryptWithKey(*cipher, "wrong key", iv), std::nullopt);  // bad padding
  // The 16-character message encrypts to 32 bytes; without the last one, 31 remain.
  EXPECT_EQ(AES128::AES128DecryptWithKey(Bytes(cipher->begin(), cipher->end() - 1), key, iv),
            std::nullopt);  // not whole blocks
  EXPECT_EQ(AES128::AES128DecryptWithKey({}, key, iv), std::nullopt);
  EXPECT_EQ(AES128::DHAES128Operation(*cipher, 2, key, iv), std::nullopt);  // no such operation
  EXPECT_EQ(AES128::DHAES128CBC_PKCS5Padding_DecryptString("not base64 at all!", key, iv),
            std::nullopt);
  // Ciphertext of bytes that are not UTF-8 does not decrypt to text.
  const auto binary = AES128::DHAES128EncryptWithKey(Bytes{0xFF, 0xFE}, key, iv);
  ASSERT_TRUE(binary);
  EXPECT_EQ(AES128::DHAES128CBC_PKCS5Padding_DecryptString(DHBase64::encode(*binary), key, iv),
            std::nullopt);
}

TEST(LanAesTest, KeyThatDecodesToFewerThan32BytesIsRefused) {
  const Bytes plain = bytesOf("hello");
  const std::string key64(64, 'a');
  // 62 digits give 31 bytes, and 61 also give 31 once the leading zero is implied, so both fall
  // short of 32. "zz" holds no hex digits.
  for (std::string key :
       {std::string(), std::string(62, 'a'), std::string(61, 'a'), std::string("zz")}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(DHLanAES::AES256ParmEncryptWithKey(key, plain), std::nullopt);
    // The ciphertext is one whole block, so its length cannot be the reason for the refusal.
    EXPECT_EQ(DHLanAES::AES256ParmDecryptWithKey(key, Bytes(16, 0)), std::nullopt);
    EXPECT_EQ(DHLanAES::aes256_encrypt(key, "hello"), std::nullopt);
  }
  // 63 digits read as 32 bytes (a leading "0" is implied); of a longer key the cipher reads
  // the first 32 bytes.
  EXPECT_TRUE(DHLanAES::AES256ParmEncryptWithKey(std::string(63, 'a'), plain));
  // The longer key has 68 digits, or 34 bytes; the last two make no difference.
  EXPECT_EQ(DHLanAES::AES256ParmEncryptWithKey(key64 + "0102", plain),
            DHLanAES::AES256ParmEncryptWithKey(key64, plain));
}

TEST(LanAesTest, DecryptFailures) {
  const std::string key(64, '7');
  const auto hex = DHLanAES::aes256_encrypt(key, "message");
  ASSERT_TRUE(hex);
  EXPECT_EQ(DHLanAES::aes256_decrypt(std::string(64, '8'), *hex), std::nullopt);
  // "message" encrypts to one block, 32 hex digits; 30 digits are only 15 bytes.
  EXPECT_EQ(DHLanAES::aes256_decrypt(key, hex->substr(0, 30)), std::nullopt);
  EXPECT_EQ(DHLanAES::aes256_decrypt(key, "a"), std::nullopt);
  // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent, so decryption succeeds but
  // the result is not text.
  const auto binary = DHLanAES::AES256ParmEncryptWithKey(key, Bytes{0xC3});  // cut UTF-8
  ASSERT_TRUE(binary);
  EXPECT_EQ(DHLanAES::aes256_decrypt(key, hexOf(*binary)), std::nullopt);
}

// An odd number of digits is read as if a zero stood in front: "abc" becomes 0A BC, not AB 0C.
// Either letter case is accepted, and an empty string gives an absent value instead of an empty
// list.
TEST(LanAesTest, ConvertHexStrToString) {
  struct Case {
    std::string in;
    std::optional<Bytes> want;
  } cases[] = {
      {"", std::nullopt},
      {"abc", Bytes{0x0A, 0xBC}},
      {"A", Bytes{0x0A}},
      {"00ff7F", Bytes{0x00, 0xFF, 0x7F}},
      {"7c2e91a4b85d3f6017e9c42ab35d86f1", Bytes{0x7c, 0x2e, 0x91, 0xa4, 0xb8, 0x5d, 0x3f, 0x60,
                                                 0x17, 0xe9, 0xc4, 0x2a, 0xb3, 0x5d, 0x86, 0xf1}},
      {" f", Bytes{0x0F}},  // leading white space is skipped by the scan
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DHLanAES::convertHexStrToString(c.in), c.want);
  }
}

}  // namespace
