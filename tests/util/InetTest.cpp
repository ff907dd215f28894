#include "core/util/DHInet.h"

#include <gtest/gtest.h>

#include <string>

using tavelin::DHInet;

namespace {

TEST(InetTest, EmptyOrAbsentGivesEmptyString) {
  EXPECT_EQ(DHInet::getIpFromDomain(std::nullopt), "");
  EXPECT_EQ(DHInet::getIpFromDomain(""), "");
}

TEST(InetTest, ResolvesLocallyKnownNamesAndAddresses) {
  EXPECT_EQ(DHInet::getIpFromDomain("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(DHInet::getIpFromDomain("10.1.2.3"), "10.1.2.3");    // numeric: no lookup is sent
  EXPECT_EQ(DHInet::getIpFromDomain("localhost"), "127.0.0.1");  // from the hosts file
}

TEST(InetTest, NameThatDoesNotResolveGivesAbsent) {
  // A label over 63 characters cannot be put in a query, so the resolver fails at once without
  // sending anything.
  EXPECT_EQ(DHInet::getIpFromDomain(std::string(70, 'a') + ".invalid"), std::nullopt);
}

}  // namespace
