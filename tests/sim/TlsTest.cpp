// The simulator over TLS with a CA made at test time: wss:// for a client that trusts the CA and
// checks the host name, and nothing for one that does not.
#include <gtest/gtest.h>

#include "sim/Simulator.h"
#include "sim/TestCertificates.h"
#include "tests/sim/SimClient.h"

using dhsim::Simulator;
using dhsim::SimulatorOptions;
using dhsim::TestCertificates;
using simtest::TlsSimClient;

namespace {

// Runs each test against a simulator that serves TLS with a certificate issued by a CA created in
// the fixture. SetUp writes the CA, the server's certificate and key, and a second CA to a
// temporary directory, and has to finish that before the simulator starts with those paths. The
// tests then vary only the CA file and the host name given to the client. The simulator is the
// last member, so it is destroyed first, after TearDown has removed the files.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestCertificates::makeTempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(ca_.valid());
    // Both names are needed, since the first test connects once under each.
    auto server = ca_.issue({"localhost", "127.0.0.1"});
    ASSERT_FALSE(server.certPem.empty());
    ASSERT_TRUE(TestCertificates::writeFile(dir_ + "/ca.pem", ca_.caPem()));
    ASSERT_TRUE(TestCertificates::writeFile(dir_ + "/server.pem", server.certPem));
    ASSERT_TRUE(TestCertificates::writeFile(dir_ + "/server.key", server.keyPem));
    // A well-formed CA that did not sign the server's certificate.
    TestCertificates other("another CA");
    ASSERT_TRUE(TestCertificates::writeFile(dir_ + "/other-ca.pem", other.caPem()));
    SimulatorOptions o;
    o.tlsCertFile = dir_ + "/server.pem";
    o.tlsKeyFile = dir_ + "/server.key";
    sim_ = std::make_unique<Simulator>(o);
    ASSERT_TRUE(sim_->start());
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a file newly written in SetUp must be added to
    // this list.
    for (const char* f : {"ca.pem", "server.pem", "server.key", "other-ca.pem"}) {
      std::remove((dir_ + "/" + f).c_str());
    }
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  TestCertificates ca_;
  std::string dir_;
  std::unique_ptr<Simulator> sim_;
};

TEST_F(TlsTest, TrustedClientGetsTheSessionOverWss) {
  // rfind with position 0 tests for a prefix; the port that follows varies.
  EXPECT_EQ(sim_->url().rfind("wss://127.0.0.1:", 0), 0u) << sim_->url();
  // The own room server speaks plain WebSocket beside a TLS simulator.
  ASSERT_NE(sim_->roomServer(), nullptr);
  EXPECT_EQ(sim_->roomUrl(), sim_->roomServer()->url());
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TlsSimClient client(dir_ + "/ca.pem");
    ASSERT_TRUE(client.connect(sim_->port(), Simulator::kSignallingPath, nullptr, nullptr, host))
        << host;
    auto reply = client.connectSession();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["code"], 0);
  }
}

TEST_F(TlsTest, UnknownCaOrOtherHostNameNeverConnects) {
  TlsSimClient unknownCa(dir_ + "/other-ca.pem");
  EXPECT_FALSE(
      unknownCa.connect(sim_->port(), Simulator::kSignallingPath, nullptr, nullptr, "localhost"));
  // The right CA this time, so only the host name, which the certificate does not list, can make
  // the connection fail.
  TlsSimClient otherHost(dir_ + "/ca.pem");
  EXPECT_FALSE(otherHost.connect(sim_->port(), Simulator::kSignallingPath, nullptr, nullptr,
                                 "other.example"));
  EXPECT_EQ(sim_->openSessions(), 0);
  EXPECT_TRUE(sim_->waitForKind(dhsim::Record::Kind::Closed));
}

}  // namespace
