// Certificates for TLS tests, made at test time with the openssl command-line tool (fixed
// arguments, no shell) into a fresh temporary directory, removed when the process ends.
//
// - caFile: the test CA; trust it with WebSocketOptions::caFile (or a server's client setup).
// - serverCert/serverKey: "localhost" and 127.0.0.1, signed by the test CA.
// - otherHostCert/otherHostKey: "other.invalid" only, signed by the test CA (a host-name
//   mismatch for a client that connects to localhost).
// - unknownCaCert/unknownCaKey: "localhost" and 127.0.0.1, signed by a CA nobody trusts.
//
// All files are PEM. shared() makes them once per process; any thread.
#pragma once

#include <string>

namespace testsupport {

class TestCerts {
 public:
  // The process's certificates; ok() is false (and the paths empty) when making them failed.
  static const TestCerts& shared();

  bool ok() const { return ok_; }
  std::string dir;
  std::string caFile;
  std::string serverCert, serverKey;
  std::string otherHostCert, otherHostKey;
  std::string unknownCaCert, unknownCaKey;

  ~TestCerts();

 private:
  TestCerts();
  bool make();
  bool ok_ = false;
};

}  // namespace testsupport
