// The self-signed certificate, made with GnuTLS (the library the HTTP server's TLS uses too).
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

#include "platform/random.h"
#include "platform/tls_certificate.h"

namespace platform {
namespace {

constexpr std::time_t kBackdateSeconds = 60 * 60;  // a clock slightly behind still accepts it
// Ten years counted as 3650 days, that is 315,360,000 seconds, with leap days left out.
constexpr std::time_t kValiditySeconds = 10ll * 365 * 24 * 60 * 60;

// These deleters let unique_ptr release the GnuTLS key and certificate on every early return
// below.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_int* key) const { gnutls_x509_privkey_deinit(key); }
};
struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* certificate) const { gnutls_x509_crt_deinit(certificate); }
};

// A PEM export of GnuTLS as a text; the library's buffer is freed.
std::string TakeDatum(gnutls_datum_t& datum) {
  std::string text(reinterpret_cast<const char*>(datum.data), datum.size);
  gnutls_free(datum.data);
  // Nulling the pointer leaves the datum without a pointer to freed memory.
  datum.data = nullptr;
  return text;
}

// GnuTLS reports failure as a negative code; Failed turns it into true and a message prefixed with
// the step, so calls can be chained with || and stop at the first failure.
bool Failed(int result, const char* step, std::string* error) {
  if (result >= 0) return false;
  *error = std::string(step) + ": " + gnutls_strerror(result);
  return true;
}

}  // namespace

bool CreateSelfSignedCertificate(const std::vector<std::string>& names, std::string* certificatePem,
                                 std::string* keyPem, std::string* error) {
  if (names.empty()) {
    *error = "no name for the certificate";
    return false;
  }
  gnutls_x509_privkey_t rawKey = nullptr;
  // The raw handle is wrapped only after init succeeds, so a failed init leaves nothing to free.
  if (Failed(gnutls_x509_privkey_init(&rawKey), "key", error)) return false;
  const std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter> key(rawKey);
  // GNUTLS_CURVE_TO_BITS puts the curve into the bits argument, so generate makes a key on that
  // named curve rather than one of a bit size.
  if (Failed(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                          GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
             "key generation", error)) {
    return false;
  }
  gnutls_x509_crt_t rawCertificate = nullptr;
  if (Failed(gnutls_x509_crt_init(&rawCertificate), "certificate", error)) return false;
  const std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter> certificate(rawCertificate);

  // Sixteen random bytes give a 128-bit serial number, so two certificates made this way are
  // unlikely to share one.
  unsigned char serial[16];
  if (FillRandomBytes(serial, sizeof serial) == 0) {
    *error = "no random bytes for the serial number";
    return false;
  }
  serial[0] &= 0x7F;  // a positive number
  const std::time_t now = std::time(nullptr);
  const std::string& commonName = names.front();
  // The chain runs left to right and stops at the first failing call, whose step name is left in
  // error; basic constraints with 0 mark the certificate as no authority, and -1 sets no path
  // length.
  if (Failed(gnutls_x509_crt_set_version(certificate.get(), 3), "version", error) ||
      Failed(gnutls_x509_crt_set_serial(certificate.get(), serial, sizeof serial), "serial",
             error) ||
      Failed(gnutls_x509_crt_set_activation_time(certificate.get(), now - kBackdateSeconds),
             "validity", error) ||
      Failed(gnutls_x509_crt_set_expiration_time(certificate.get(), now + kValiditySeconds),
             "validity", error) ||
      Failed(gnutls_x509_crt_set_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                           commonName.data(),
                                           static_cast<unsigned>(commonName.size())),
             "subject", error) ||
      Failed(gnutls_x509_crt_set_key(certificate.get(), key.get()), "public key", error) ||
      Failed(gnutls_x509_crt_set_basic_constraints(certificate.get(), 0, -1), "constraints",
             error) ||
      Failed(gnutls_x509_crt_set_key_usage(certificate.get(), GNUTLS_KEY_DIGITAL_SIGNATURE),
             "key usage", error) ||
      Failed(gnutls_x509_crt_set_key_purpose_oid(certificate.get(), GNUTLS_KP_TLS_WWW_SERVER, 0),
             "key purpose", error)) {
    return false;
  }
  for (const std::string& name : names) {
    // Sixteen bytes hold an IPv6 address, or an IPv4 address in the first four.
    unsigned char address[16];
    int result;
    if (::inet_pton(AF_INET, name.c_str(), address) == 1) {
      result = gnutls_x509_crt_set_subject_alt_name(certificate.get(), GNUTLS_SAN_IPADDRESS,
                                                    address, 4, GNUTLS_FSAN_APPEND);
    } else if (::inet_pton(AF_INET6, name.c_str(), address) == 1) {
      result = gnutls_x509_crt_set_subject_alt_name(certificate.get(), GNUTLS_SAN_IPADDRESS,
                                                    address, 16, GNUTLS_FSAN_APPEND);
    } else {
      result = gnutls_x509_crt_set_subject_alt_name(certificate.get(), GNUTLS_SAN_DNSNAME,
                                                    name.data(), static_cast<unsigned>(name.size()),
                                                    GNUTLS_FSAN_APPEND);
    }
    if (Failed(result, "subject alternative name", error)) return false;
  }
  // Giving the certificate as its own issuer, signed with its own key, makes it self-signed;
  // signing comes after every field because the signature covers them all.
  if (Failed(gnutls_x509_crt_sign2(certificate.get(), certificate.get(), key.get(),
                                   GNUTLS_DIG_SHA256, 0),
             "signature", error)) {
    return false;
  }
  gnutls_datum_t certificateDatum{};
  gnutls_datum_t keyDatum{};
  if (Failed(gnutls_x509_crt_export2(certificate.get(), GNUTLS_X509_FMT_PEM, &certificateDatum),
             "certificate export", error)) {
    return false;
  }
  *certificatePem = TakeDatum(certificateDatum);
  // The private key is exported as PEM text as well, and keyPem is set only once that export has
  // succeeded.
  if (Failed(gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, &keyDatum), "key export",
             error)) {
    return false;
  }
  *keyPem = TakeDatum(keyDatum);
  return true;
}

}  // namespace platform
