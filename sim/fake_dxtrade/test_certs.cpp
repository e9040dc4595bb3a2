/*
 * Generates a throwaway certificate authority and a server certificate it signs, at run time, with
 * OpenSSL. Two P-256 keys are made: one signs the self-signed CA, and the CA signs the server
 * certificate, which carries subject alternative names built from the given names. All three
 * results leave as PEM strings. OpenSSL objects are held in Owned pointers, so every early return
 * frees them, and each error reports the first queued OpenSSL error.
 */
#include "test_certs.hpp"

#include <atomic>
#include <memory>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halcyx::fake {

namespace {

// This is one overload per OpenSSL type, so a single deleter type serves every Owned alias.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Takes the oldest queued OpenSSL error code. When the queue is empty, only the label is returned.
std::string openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

// The 16-byte buffer fits an IPv6 address. An IP literal of either family gets an "IP:" entry, and
// anything else gets "DNS:".
bool is_ip(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The issuer is passed so the authority key identifier can be found. With no config database,
// values must be literal. X509_add_ext stores a copy, so the local extension is freed on return.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Version 2 is X.509 v3, because the field is zero-based. Validity runs from an hour ago to a week
// ahead, which allows for small clock differences. The setter results are not checked.
Owned<X509> new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  Owned<X509> cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

// write must return 1 on success. An empty string signals failure, and the memory BIO's bytes are
// copied out before the BIO is freed.
template <class Write>
std::string to_pem(Write write) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  return std::string(mem->data, mem->length);
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(
    const std::vector<std::string>& names) {
  // A process-wide counter gives every certificate a distinct serial, even across calls. On the
  // first call the CA gets 1000 and the server certificate gets 1001.
  static std::atomic<long> serial{1000};
  Owned<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!ca_key || !key) return std::unexpected(openssl_error("key generation"));

  Owned<X509> ca = new_cert(ca_key.get(), "Halcyx Test CA", serial++);
  if (!ca) return std::unexpected(openssl_error("CA certificate"));
  // The CA is self-signed, so its issuer is its own subject.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("CA certificate"));
  }

  // With no names, the common name is "localhost" and no subject alternative name extension is
  // added.
  const std::string common_name = names.empty() ? std::string("localhost") : names.front();
  Owned<X509> cert = new_cert(key.get(), common_name.c_str(), serial++);
  if (!cert) return std::unexpected(openssl_error("server certificate"));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& name : names) {
    if (!san.empty()) san += ",";
    san += (is_ip(name) ? "IP:" : "DNS:") + name;
  }
  if ((!san.empty() && !add_ext(cert.get(), ca.get(), NID_subject_alt_name, san)) ||
      !add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(cert.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !add_ext(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("server certificate"));
  }

  TestCertificates out;
  out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  out.certificate_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  // The private key is written unencrypted, with no cipher and no passphrase.
  out.key_pem = to_pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (out.ca_pem.empty() || out.certificate_pem.empty() || out.key_pem.empty()) {
    return std::unexpected(openssl_error("PEM encoding"));
  }
  return out;
}

}  // namespace halcyx::fake
