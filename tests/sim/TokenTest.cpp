// The handshake token: its format, and the simulator's check at the upgrade.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/HandshakeToken.h"
#include "sim/Simulator.h"
#include "tests/sim/SimClient.h"

using dhsim::HandshakeToken;
using dhsim::Record;
using dhsim::Simulator;
using dhsim::SimulatorOptions;
using simtest::SimClient;

namespace {

// Tokens are built with HandshakeToken::make from this key and IV, then either taken apart
// directly or sent in the query of a WebSocket upgrade to a simulator configured with the same
// pair. The direct tests cover length, padding and query parsing; the table at the end maps each
// kind of query to the HTTP status of the upgrade. Key and IV are 16 characters each, so they fill
// their AES-128 fields without padding.
constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kIv = "fedcba9876543210";

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Escapes just the three Base64 characters that are not letters or digits, so "+" becomes "%2B".
// The buffer holds the percent sign, two digits and the terminating zero.
std::string percentEncode(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '+' || c == '/' || c == '=') {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// The plaintext is the 16-character key followed by 13 digits of milliseconds, 29 bytes. Padding
// makes that 32, and Base64 turns 32 bytes into 44 characters ending in one "=".
TEST(HandshakeTokenTest, SixteenCharacterKeyGivesFortyFourCharacterToken) {
  std::string token = HandshakeToken::make(kKey, kIv, 1700000000000);
  EXPECT_EQ(token.size(), 44u);
  EXPECT_EQ(token.back(), '=');
  auto plain = HandshakeToken::decrypt(*HandshakeToken::base64Decode(token), kKey, kIv);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, std::string(kKey) + "1700000000000");
  // Line breaks (as a client that wraps Base64 would send) are skipped.
  EXPECT_EQ(HandshakeToken::check(token.substr(0, 20) + "\r\n" + token.substr(20), kKey, kIv,
                                  1700000000000, std::chrono::seconds(1)),
            HandshakeToken::Check::Ok);
}

TEST(HandshakeTokenTest, ShortKeyIsPaddedWithZeroBytes) {
  auto a = HandshakeToken::encrypt("text", "k", "v");
  // The explicit lengths keep the zero bytes, which a plain C string would lose.
  auto b = HandshakeToken::encrypt("text", std::string("k\0\0\0", 4), std::string("v\0", 2));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 16u);
}

TEST(HandshakeTokenTest, QueryValueIsPercentDecoded) {
  // A bare "+" stays a plus and is not read as a space, which is what lets an unencoded token
  // through. The name must match whole: "tokens" is not "token".
  EXPECT_EQ(HandshakeToken::queryValue("/p?a=1&token=ab%2Bc%2F%3D&b", "token"), "ab+c/=");
  EXPECT_EQ(HandshakeToken::queryValue("/p?token=a+b", "token"), "a+b");
  EXPECT_FALSE(HandshakeToken::queryValue("/p?tokens=1", "token"));
  EXPECT_FALSE(HandshakeToken::queryValue("/p", "token"));
}

struct UpgradeCase {
  const char* name;
  std::string query;  // appended to the signalling path
  unsigned wantStatus;
};

class TokenUpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

// 101 is the only status that counts as connected. Waiting for the matching record first means
// that the loop below has at least that one to inspect.
TEST_P(TokenUpgradeTest, UpgradeIsAcceptedOnlyWithAFreshTokenOfTheKey) {
  SimulatorOptions o;
  o.aesKey = kKey;
  o.aesIv = kIv;
  o.tokenMaxAge = std::chrono::minutes(5);
  Simulator sim(o);
  ASSERT_TRUE(sim.start());
  SimClient client;
  unsigned status = 0;
  bool ok = client.connect(sim.port(), std::string(Simulator::kSignallingPath) + GetParam().query,
                           &status);
  EXPECT_EQ(status, GetParam().wantStatus);
  EXPECT_EQ(ok, GetParam().wantStatus == 101);
  ASSERT_TRUE(sim.waitForKind(ok ? Record::Kind::Upgraded : Record::Kind::Refused));
  for (auto& r : sim.records()) {
    EXPECT_EQ(r.data.find("token="), std::string::npos) << "a record shows the token";
  }
}

// A request without a token value gets 401, one whose token does not pass gets 403. The tokens are
// made when the cases are set up, not when each runs, so the fresh ones must be used within the
// five-minute limit. The stale one is 3600000 ms, or 60 minutes, old.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenUpgradeTest,
    ::testing::Values(
        UpgradeCase{"fresh", "?token=" + percentEncode(HandshakeToken::make(kKey, kIv, nowMs())),
                    101},
        UpgradeCase{"freshUnencoded", "?token=" + HandshakeToken::make(kKey, kIv, nowMs()), 101},
        UpgradeCase{"missing", "", 401}, UpgradeCase{"empty", "?token=", 401},
        UpgradeCase{"garbage", "?token=bm90IGEgdG9rZW4%3D", 403},
        UpgradeCase{
            "otherKey",
            "?token=" + percentEncode(HandshakeToken::make("another key 1234", kIv, nowMs())), 403},
        UpgradeCase{"stale",
                    "?token=" + percentEncode(HandshakeToken::make(kKey, kIv, nowMs() - 3600000)),
                    403}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
