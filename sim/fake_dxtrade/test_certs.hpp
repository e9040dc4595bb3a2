// Test certificates made at run time: a CA and a server certificate it signed.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace halcyx::fake {

struct TestCertificates {
  std::string ca_pem;           // the CA certificate a client is told to trust
  std::string certificate_pem;  // the server certificate
  std::string key_pem;          // the server's private key
};

// Makes a fresh CA and a server certificate valid for `names` (each an IP address or a DNS
// name), both on P-256 keys, valid from an hour ago for a week. Errors: OpenSSL's reason.
[[nodiscard]] std::expected<TestCertificates, std::string> make_test_certificates(
    const std::vector<std::string>& names);

}  // namespace halcyx::fake
