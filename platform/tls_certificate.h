// A self-signed certificate for the agent's HTTPS when the administrator supplies none.
#pragma once

#include <string>
#include <vector>

namespace platform {

// A new ECDSA P-256 key and a certificate signed with it, valid from an hour ago for ten years,
// for a TLS server with the subject alternative names `names` (host names, and IPv4 or IPv6
// addresses, which go in as addresses). The first name is also the subject's common name. Both
// as PEM text. False, with `error` set, when the key or the certificate cannot be made.
[[nodiscard]] bool CreateSelfSignedCertificate(const std::vector<std::string>& names,
                                               std::string* certificatePem, std::string* keyPem,
                                               std::string* error);

}  // namespace platform
