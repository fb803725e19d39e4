// How far the agent is exposed, from its environment: TLS, the host names it answers to, the
// connection cap per address, and the refusal to serve a network without a setup password.
#pragma once

#include <string>

namespace host {

inline constexpr const char* kCertificateFileName = "agent-cert.pem";
inline constexpr const char* kKeyFileName = "agent-key.pem";

// What the server will speak.
struct Exposure {
  bool tls = false;
  std::string scheme = "http";
};

// Reads NVKQDX_LISTEN, NVKQDX_TLS_CERT and NVKQDX_TLS_KEY, NVKQDX_ALLOWED_HOSTS,
// NVKQDX_MAX_CONNECTIONS_PER_ADDRESS and NVKQDX_ALLOW_NO_PASSWORD, and hands the server its
// security settings (platform::SetServerSecurity):
//  - with NVKQDX_TLS_CERT and NVKQDX_TLS_KEY, HTTPS with that certificate;
//  - listening beyond loopback without them, HTTPS with a self-signed certificate made once and
//    kept with its key (both 0600) in <system directory>/tls/;
//  - listening beyond loopback needs a setup password, unless NVKQDX_ALLOW_NO_PASSWORD=1.
// False, with a one-line reason in `refusal`, when the agent must not start.
[[nodiscard]] bool PrepareExposure(Exposure* exposure, std::string* refusal);

}  // namespace host
