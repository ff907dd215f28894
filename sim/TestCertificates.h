// Certificates made at run time for TLS tests: a throw-away certificate authority and server
// certificates it signs for given host names and IP addresses (EC P-256 keys, valid for a day).
// A test gives the CA file to the client and the server files to the Simulator
// (SimulatorOptions::tlsCertFile/tlsKeyFile).
//
// Any thread; an object is not shared between threads while it issues.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dhsim {

class TestCertificates {
 public:
  struct Issued {
    std::string certPem;
    std::string keyPem;
  };

  // Makes a new CA named `commonName`. valid() is false when OpenSSL failed.
  explicit TestCertificates(const std::string& commonName = "dh-sim test CA");
  ~TestCertificates();
  bool valid() const;
  std::string caPem() const;
  // A server certificate for `names`: each is an IP address (IP entry) or a DNS name.
  // Empty fields when OpenSSL failed.
  Issued issue(const std::vector<std::string>& names) const;
  // Writes `text` to `path` (replacing it). False on failure.
  static bool writeFile(const std::string& path, const std::string& text);
  // A new private directory under the system's temporary directory; empty on failure.
  static std::string makeTempDir();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace dhsim
