/*
 * Holds the Base64 encoders and decoders to fixed vectors, to round trips of generated bytes and
 * to the openssl command run as a child process. The encoders must agree once line breaks are
 * removed. The strict decoder gives nullopt for inexact Base64, while the lenient one passes over
 * foreign characters. The random generators have fixed seeds, so each run sees the same bytes.
 */
#include "core/util/DHBase64.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

extern char** environ;

using tavelin::DHBase64;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64Test, Rfc4648VectorsEncodeAndDecode) {
  // The last pair reaches the top of the alphabet: ff fe fd splits into the six-bit values 63, 63,
  // 59 and 61, giving //79.
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DHBase64::encode(plain), text);
    EXPECT_EQ(DHBase64::encodeLines64(textBytes(plain)), text);
    EXPECT_EQ(DHBase64::decode(text), textBytes(plain));
    EXPECT_EQ(DHBase64::decodeIgnoringUnknown(text), textBytes(plain));
  }
}

TEST(Base64Test, StrictDecodeRejectsWhatIsNotExactBase64) {
  // The explicit length of 4 keeps the NUL inside the string; the literal alone would end at Zm.
  for (std::string bad : std::vector<std::string>{
           "Zg", "Zm9", "Zg=", "Z===", "====", "Zm9v=", "Zg==Zg==", "Zm9v\r\n", " Zm9v", "Zm-v",
           "Zm9v\n", std::string("Zm\0v", 4), "Zm9\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DHBase64::decode(bad), std::nullopt);
  }
}

TEST(Base64Test, LenientDecodeSkipsUnknownCharactersAndStopsAtPadding) {
  EXPECT_EQ(DHBase64::decodeIgnoringUnknown("Zm9v\r\nYmFy"), textBytes("foobar"));
  EXPECT_EQ(DHBase64::decodeIgnoringUnknown(" Z m 9 v Y g = = "), textBytes("foob"));
  // The letters of junk belong to the alphabet, so it is the padding before them that leaves them
  // out.
  EXPECT_EQ(DHBase64::decodeIgnoringUnknown("Zm8=junk"), textBytes("fo"));
  EXPECT_EQ(DHBase64::decodeIgnoringUnknown("Zm8"), textBytes("fo"));  // unpadded final group
  // The fifth character carries six bits, too few for a byte, and the whole result is absent
  // rather than foo.
  EXPECT_EQ(DHBase64::decodeIgnoringUnknown("Zm9vY"), std::nullopt);   // one stray character
}

TEST(Base64Test, RandomBytesRoundTripAtEveryLength) {
  std::mt19937 gen(7);
  for (size_t n = 0; n < 300; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    const std::string one = DHBase64::encode(b);
    // Each started group of three bytes takes four characters: n = 4 gives 6 / 3 * 4 = 8.
    ASSERT_EQ(one.size(), (n + 2) / 3 * 4);
    ASSERT_EQ(DHBase64::decode(one), b) << n;
    ASSERT_EQ(DHBase64::decodeIgnoringUnknown(DHBase64::encodeLines64(b)), b) << n;
  }
}

// Large inputs are encoded in pieces on several threads: every piece boundary phase gives the
// same text as the one-threaded line encoder, and nothing is written past the end.
TEST(Base64Test, LargeInputsEncodeInPiecesToTheSameText) {
  std::mt19937 gen(11);
  // The first three sizes leave remainders 0, 1 and 2 modulo 3, so their texts end with no, two
  // and one padding characters.
  for (size_t n : {size_t{256 * 1024 - 1}, size_t{256 * 1024}, size_t{256 * 1024 + 1},
                   size_t{512 * 1024 + 2}, size_t{1536 * 1024 + 5}}) {
    SCOPED_TRACE(n);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    std::string lines = DHBase64::encodeLines64(b);
    std::erase_if(lines, [](char c) { return c == '\r' || c == '\n'; });
    const size_t length = DHBase64::encodedLength(n);
    // The filler is outside the Base64 alphabet, so encoded text running into the 8 spare
    // characters would show.
    std::string buffer(length + 8, '#');
    EXPECT_EQ(DHBase64::encodeTo(b, buffer.data()), buffer.data() + length);
    EXPECT_EQ(buffer.substr(length), "########");
    buffer.resize(length);
    EXPECT_EQ(buffer, lines);
    EXPECT_EQ(DHBase64::encode(b), lines);
  }
}

// `openssl base64` writes lines of 64 characters, each ended by a line feed.
std::string opensslBase64(const Bytes& in) {
  int toChild[2], fromChild[2];
  EXPECT_EQ(::pipe(toChild), 0);
  EXPECT_EQ(::pipe(fromChild), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  // Without this the child would hold a write end of its own input open and never see end of file.
  posix_spawn_file_actions_addclose(&actions, toChild[1]);
  posix_spawn_file_actions_addclose(&actions, fromChild[0]);
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("base64"), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Small inputs only: they fit the pipe buffer, so writing all first cannot dead-lock.
  EXPECT_EQ(::write(toChild[1], in.data(), in.size()), ssize_t(in.size()));
  ::close(toChild[1]);
  std::string out;
  char buf[4096];
  // Reading to end of file before waitpid keeps the child from blocking on a full pipe while the
  // parent waits for it.
  for (ssize_t n; (n = ::read(fromChild[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fromChild[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST(Base64Test, LinesOf64CharactersEndedByCrlfExceptTheLast) {
  // 48 bytes fill one line: 47 and 48 both give 64 characters, 49 gives 68 and so a second line.
  for (size_t n : {0, 1, 47, 48, 49, 95, 96, 97, 200, 1000}) {
    SCOPED_TRACE(n);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string lines = DHBase64::encodeLines64(b);
    // Same line breaking as openssl's, with CRLF and no break after the last line.
    std::string want;
    for (char c : opensslBase64(b)) {
      if (c == '\n')
        want += "\r\n";
      else
        want.push_back(c);
    }
    // openssl ends the last line too, so that break is dropped: 48 bytes give 64 + 2 characters,
    // cut to 64. With no input there is nothing to cut.
    if (want.size() >= 2) want.resize(want.size() - 2);
    EXPECT_EQ(lines, want);
    EXPECT_NE(lines.substr(lines.size() >= 2 ? lines.size() - 2 : 0), "\r\n");
  }
}

}  // namespace
