/*
 * Builds X.509 certificates in memory with OpenSSL. The constructor makes a key and a self-signed
 * CA certificate and keeps both in State; issue() makes a fresh key and a server certificate
 * signed with the CA's key, and returns the pair as PEM text. Both paths use the same helpers and
 * sign last, because the signature covers the names and extensions set before it. A failing
 * OpenSSL step leaves the object invalid or the result empty.
 */
#include "sim/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>

namespace dhsim {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

PKey newKey() { return PKey(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

// The context names issuer and subject so that "hash" and "keyid:always" can be computed from
// them: the subject needs its public key first, the issuer its subject key identifier.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stored a copy, so this one is freed on success and failure alike.
  X509_EXTENSION_free(ext);
  return ok;
}

Cert newCert(const std::string& commonName, EVP_PKEY* key) {
  Cert cert(X509_new(), &X509_free);
  if (!cert) return cert;
  // Starts at a random value up to 16777215 and rises by one per certificate, so two certificates
  // of one process get different serials.
  static std::atomic<long> serial{static_cast<long>(std::random_device{}() & 0xffffff)};
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

std::string certPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns these bytes, so they are copied before it is freed on return.
  return std::string(data, static_cast<size_t>(n));
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher and no passphrase: the key is written unencrypted.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

struct TestCertificates::State {
  PKey key{nullptr, &EVP_PKEY_free};
  Cert cert{nullptr, &X509_free};
};

TestCertificates::TestCertificates(const std::string& commonName)
    : state_(std::make_unique<State>()) {
  PKey key = newKey();
  if (!key) return;
  Cert cert = newCert(commonName, key.get());
  if (!cert) return;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  if (!addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return;
  }
  // Stored only after signing succeeded, so a certificate in State has its key beside it and
  // valid() need test only one.
  state_->key = std::move(key);
  state_->cert = std::move(cert);
}

TestCertificates::~TestCertificates() = default;

bool TestCertificates::valid() const { return state_->cert != nullptr; }

std::string TestCertificates::caPem() const {
  return valid() ? certPem(state_->cert.get()) : std::string();
}

TestCertificates::Issued TestCertificates::issue(const std::vector<std::string>& names) const {
  if (!valid() || names.empty()) return {};
  PKey key = newKey();
  if (!key) return {};
  Cert cert = newCert(names.front(), key.get());
  if (!cert) return {};
  X509_set_issuer_name(cert.get(), X509_get_subject_name(state_->cert.get()));
  std::string san;
  for (auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  if (!addExtension(cert.get(), state_->cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), state_->cert.get(), NID_subject_alt_name, san) ||
      !addExtension(cert.get(), state_->cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), state_->cert.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), state_->key.get(), EVP_sha256()) == 0) {
    return {};
  }
  return Issued{certPem(cert.get()), keyPem(key.get())};
}

bool TestCertificates::writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first brings write errors, such as a full disk, into the result; a failed open shows
  // here too.
  return static_cast<bool>(out.flush());
}

std::string TestCertificates::makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/dhsim-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

}  // namespace dhsim
