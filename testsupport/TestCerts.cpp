/*
 * Runs the openssl tool to build two certificate authorities and three server certificates in a
 * temporary directory. The first use of the shared instance does all the work, and its destructor
 * deletes the directory at process exit. The public paths are filled in only after all the
 * commands succeeded.
 */
#include "testsupport/TestCerts.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "testsupport/ChildProcess.h"

namespace testsupport {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Our own configuration, so the system's openssl.cnf does not change what is made.
constexpr const char* kConfig = R"(
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[localhost_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
authorityKeyIdentifier = keyid
[other_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
authorityKeyIdentifier = keyid
)";

// The program path goes in at index 0, so args[1] is the subcommand ("req" or "x509") named in the
// failure message.
bool openssl(std::vector<std::string> args) {
  args.insert(args.begin(), kOpenssl);
  std::string output;
  if (ChildProcess::run(args, &output) == 0) return true;
  std::cerr << "TestCerts: openssl " << args[1] << " failed:\n" << output;
  return false;
}

// -x509 makes the certificate self-signed in one step, and -nodes leaves the key unencrypted so no
// passphrase is asked for.
bool makeCa(const std::string& cnf, const std::string& base, const std::string& name) {
  return openssl({"req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec",
                  "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
                  "-out", base + ".pem", "-days", "3", "-subj", "/CN=" + name});
}

// Makes a key and signing request, then signs it with the CA's key. The extensions come from the
// configuration section `ext` at signing, so that argument decides the host names the certificate
// covers.
bool makeLeaf(const std::string& cnf, const std::string& base, const std::string& ca,
              const std::string& ext, const std::string& cn, const std::string& serial) {
  return openssl({"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key", "-out",
                  base + ".csr", "-subj", "/CN=" + cn}) &&
         openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                  "-set_serial", serial, "-days", "3", "-extfile", cnf, "-extensions", ext, "-out",
                  base + ".pem"});
}

}  // namespace

const TestCerts& TestCerts::shared() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it.
  static TestCerts certs;
  return certs;
}

TestCerts::TestCerts() { ok_ = make(); }

TestCerts::~TestCerts() {
  if (!dir.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
}

bool TestCerts::make() {
  std::string templ = (std::filesystem::temp_directory_path() / "dh-test-certs-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, hence the writable buffer. `dir` is set right after, so
  // the destructor cleans up even if a later step fails.
  if (!mkdtemp(templ.data())) return false;
  dir = templ;
  std::string cnf = dir + "/openssl.cnf";
  {
    // The inner scope closes the file, flushing it before openssl reads it.
    std::ofstream out(cnf);
    out << kConfig;
    if (!out) return false;
  }
  std::string ca = dir + "/ca", unknownCa = dir + "/unknown-ca";
  std::string server = dir + "/server", other = dir + "/other-host",
              unknown = dir + "/unknown-ca-server";
  // The authorities come first because signing reads their files. The last certificate has the
  // same name and extensions section as the first, so a client rejects it for its issuer and not
  // its host.
  bool made = makeCa(cnf, ca, "DH Test CA") && makeCa(cnf, unknownCa, "DH Unknown CA") &&
              makeLeaf(cnf, server, ca, "localhost_ext", "localhost", "1001") &&
              makeLeaf(cnf, other, ca, "other_ext", "other.invalid", "1002") &&
              makeLeaf(cnf, unknown, unknownCa, "localhost_ext", "localhost", "1003");
  if (!made) return false;
  caFile = ca + ".pem";
  serverCert = server + ".pem";
  serverKey = server + ".key";
  otherHostCert = other + ".pem";
  otherHostKey = other + ".key";
  unknownCaCert = unknown + ".pem";
  unknownCaKey = unknown + ".key";
  return true;
}

}  // namespace testsupport
