// ClientConfig defaults and its key-value mapping.
#include <gtest/gtest.h>

#include "core/signalling/ClientConfig.h"
#include "core/util/DHJsonUtil.h"

namespace {

using tavelin::ClientConfig;
using tavelin::DHJsonUtil;
using tavelin::Json;

// Leaves reconnectEnabled out because the callers expect different values for it: false on a fresh
// object, true once the map has set it.
void expectDefaultsBesidesReconnect(const ClientConfig& c) {
  EXPECT_EQ(c.url, "wss://digital-human.service.local/cloud/digital-human-demonstration");
  EXPECT_TRUE(c.heartbeatEnabled);
  EXPECT_EQ(c.heartbeatIntervalSeconds, 5);
  EXPECT_EQ(c.maxReconnectTimes, -1);
  EXPECT_EQ(c.reconnectSleepSeconds, 3);
  EXPECT_EQ(c.connectTimeoutSeconds, 30);
  EXPECT_FALSE(c.needHandshakeAuth);
  EXPECT_TRUE(c.aesKey.is_null());
  EXPECT_TRUE(c.aesIV.is_null());
}

TEST(ClientConfigTest, Defaults) {
  ClientConfig c;
  expectDefaultsBesidesReconnect(c);
  EXPECT_FALSE(c.reconnectEnabled);
  // url is held as a Json value, so it has to be read out as a string before the prefix and suffix
  // checks.
  const std::string url = c.url.get<std::string>();
  EXPECT_TRUE(url.starts_with("wss://"));
  EXPECT_TRUE(url.ends_with("/cloud/digital-human-demonstration"));
}

TEST(ClientConfigTest, MapWithOneKeyKeepsEveryOtherDefault) {
  // "extra" matches no field and must be ignored, while the one known key changes its own field
  // and nothing else.
  auto c = ClientConfig::initWithDictionary(Json{{"reconnectEnabled", true}, {"extra", "x"}});
  EXPECT_TRUE(c->reconnectEnabled);
  expectDefaultsBesidesReconnect(*c);
}

TEST(ClientConfigTest, FieldsInDeclaredOrder) {
  std::vector<std::string> names;
  // Comparing whole vectors makes a renamed, added, missing or moved field fail here, not just a
  // wrong count.
  for (const auto& f : ClientConfig().fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"url", "heartbeatEnabled", "heartbeatIntervalSeconds",
                                             "reconnectEnabled", "maxReconnectTimes",
                                             "reconnectSleepSeconds", "connectTimeoutSeconds",
                                             "needHandshakeAuth", "aesKey", "aesIV"}));
}

TEST(ClientConfigTest, AllOnesIsMinusOneAndWidthsHold) {
  // 4294967295 has all 32 low bits set and must read as -1, the value that maxReconnectTimes has
  // by default. 4294967296 is one more, 2^32, and cut to 32 bits it would become 0, so this field
  // has to keep its full width. The string "10" must be converted to the number 10.
  auto c = ClientConfig::initWithDictionary(Json{{"maxReconnectTimes", 4294967295u},
                                                 {"reconnectSleepSeconds", 4294967296LL},
                                                 {"heartbeatIntervalSeconds", "10"}});
  EXPECT_EQ(c->maxReconnectTimes, -1);
  EXPECT_EQ(c->reconnectSleepSeconds, 4294967296LL);
  EXPECT_EQ(c->heartbeatIntervalSeconds, 10);
}

TEST(ClientConfigTest, DescriptionLeavesOutTheAesCredentials) {
  auto c = ClientConfig::initWithDictionary(
      Json{{"aesKey", "k-secret"}, {"aesIV", "iv-secret"}, {"reconnectEnabled", true}});
  std::string text = c->description();
  // Both credential values contain "secret" and both key names contain "aes", so these two
  // searches cover values and names alike.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("aes"), std::string::npos) << text;
  // The text is parsed before it is compared, so key order and spacing do not matter, but a ninth
  // key would fail.
  EXPECT_EQ(DHJsonUtil::formatStringToDictionary(text), Json({{"url", ClientConfig::kDefaultUrl},
                                                              {"heartbeatEnabled", true},
                                                              {"heartbeatIntervalSeconds", 5},
                                                              {"reconnectEnabled", true},
                                                              {"maxReconnectTimes", -1},
                                                              {"reconnectSleepSeconds", 3},
                                                              {"connectTimeoutSeconds", 30},
                                                              {"needHandshakeAuth", false}}));
  // The key-value form itself still carries them.
  Json map = DHJsonUtil::formatModelToDictionary(*c);
  EXPECT_EQ(map["aesKey"], "k-secret");
  EXPECT_EQ(map["aesIV"], "iv-secret");
}

}  // namespace
