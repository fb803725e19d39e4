// The agent's exposure settings, read from the environment at start-up.
#include "host/exposure.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/http_server.h"
#include "platform/http_server_tags.h"
#include "platform/tls_certificate.h"
#include "web/dispatcher.h"

namespace host {
namespace {

// NVKQDX_MAX_CONNECTIONS_PER_ADDRESS is accepted only from 1 up to this value.
constexpr unsigned kMaxConnectionsPerAddress = 1000;

// An unset variable and one set to empty text both give empty text, so callers treat them alike.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Only spaces and tabs are stripped, not other whitespace.
std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Splits on commas, trims each item and drops empty ones: " a, ,b," gives {"a", "b"}, and empty
// text gives an empty list.
std::vector<std::string> CommaSeparated(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string item = Trimmed(text.substr(0, comma));
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// On failure `refusal` names the variable and the path, with the text of the errno left by the
// read.
std::optional<std::string> ReadSetting(const char* variable, const std::string& path,
                                       std::string* refusal) {
  std::optional<std::string> content = platform::ReadWholeFile(path);
  if (!content)
    *refusal = std::string("cannot read ") + variable + " " + path + ": " + std::strerror(errno);
  return content;
}

// The names the generated certificate is made out to: the host name, the listen address when it
// names one, and the machine's addresses.
std::vector<std::string> CertificateNames(const std::string& listenHost) {
  std::vector<std::string> names;
  // Keeps the first occurrence of each name and skips empty ones, so the order is host name,
  // listen host, addresses, then "localhost".
  const auto add = [&names](const std::string& name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  add(platform::http::HostName());
  // A wildcard address is no name a client could use.
  if (listenHost != "0.0.0.0" && listenHost != "::") add(listenHost);
  for (const std::string& address : platform::http::InterfaceAddresses()) add(address);
  add("localhost");
  return names;
}

// The generated certificate and key: read when they exist, made and kept otherwise.
bool GeneratedCertificate(const std::string& listenHost, platform::ServerSecurity* security,
                          std::string* refusal) {
  const std::string directory = platform::SystemRoot() + "/tls";
  const std::string certificatePath = directory + "/" + kCertificateFileName;
  const std::string keyPath = directory + "/" + kKeyFileName;
  if (!platform::MakePrivateDirectory(directory)) {
    *refusal = "cannot make " + directory + ": " + std::strerror(errno);
    return false;
  }
  // Both files must exist to be reused; when only one exists a new pair is made and written over
  // it.
  if (platform::FileExists(certificatePath) && platform::FileExists(keyPath)) {
    const std::optional<std::string> certificate =
        ReadSetting("the certificate", certificatePath, refusal);
    // The key is read even after the certificate read failed, so when both fail `refusal` holds
    // the key's reason.
    const std::optional<std::string> key = ReadSetting("the key", keyPath, refusal);
    if (!certificate || !key) return false;
    security->certificatePem = *certificate;
    security->keyPem = *key;
    return true;
  }
  std::string error;
  // The new pair is written straight into `security`, which is then kept on disk.
  if (!platform::CreateSelfSignedCertificate(
          CertificateNames(listenHost), &security->certificatePem, &security->keyPem, &error)) {
    *refusal = "cannot make a TLS certificate: " + error;
    return false;
  }
  // The key first: a certificate without its key would be read back as half a pair.
  if (!platform::WriteFileAtomically(keyPath, security->keyPem, 0600) ||
      !platform::WriteFileAtomically(certificatePath, security->certificatePem, 0600)) {
    *refusal = "cannot keep the TLS certificate in " + directory + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool PrepareExposure(Exposure* exposure, std::string* refusal) {
  platform::ServerSecurity security;
  security.allowedHosts = CommaSeparated(Setting("NVKQDX_ALLOWED_HOSTS"));

  // Without the variable the connection cap stays at the default of platform::ServerSecurity.
  if (const std::string cap = Setting("NVKQDX_MAX_CONNECTIONS_PER_ADDRESS"); !cap.empty()) {
    char* end = nullptr;
    // Cleared so that an out-of-range value shows as ERANGE rather than a stale error.
    errno = 0;
    const unsigned long value = std::strtoul(cap.c_str(), &end, 10);
    // Refuses "12x" (text after the digits), "0", "1001", overflow and a leading "-", which
    // strtoul would otherwise negate into a large value.
    if (errno != 0 || end == cap.c_str() || *end != '\0' || value == 0 ||
        value > kMaxConnectionsPerAddress || cap.front() == '-') {
      *refusal = "NVKQDX_MAX_CONNECTIONS_PER_ADDRESS must be a number from 1 to " +
                 std::to_string(kMaxConnectionsPerAddress) + ", not \"" + cap + "\"";
      return false;
    }
    security.connectionsPerAddress = static_cast<unsigned>(value);
  }

  // An unreadable listen setting is the server's to refuse; here it counts as exposed.
  const std::string listenText = Setting("NVKQDX_LISTEN");
  platform::ListenSetting listen;
  const bool loopback =
      platform::ParseListenSetting(listenText, &listen) && platform::IsLoopbackHost(listen.host);

  const std::string certificatePath = Setting("NVKQDX_TLS_CERT");
  const std::string keyPath = Setting("NVKQDX_TLS_KEY");
  // Setting exactly one of the two is refused rather than half-used.
  if (certificatePath.empty() != keyPath.empty()) {
    *refusal = "NVKQDX_TLS_CERT and NVKQDX_TLS_KEY go together: set both or neither";
    return false;
  }
  // Given files take precedence and are used even on loopback; without them, loopback runs plain
  // HTTP.
  if (!certificatePath.empty()) {
    const std::optional<std::string> certificate =
        ReadSetting("NVKQDX_TLS_CERT", certificatePath, refusal);
    if (!certificate) return false;
    const std::optional<std::string> key = ReadSetting("NVKQDX_TLS_KEY", keyPath, refusal);
    if (!key) return false;
    security.certificatePem = *certificate;
    security.keyPem = *key;
  } else if (!loopback && !GeneratedCertificate(listen.host, &security, refusal)) {
    return false;
  }

  // The password rule applies beyond loopback whatever the TLS source, and only the exact value
  // "1" lifts it.
  if (!loopback && Setting("NVKQDX_ALLOW_NO_PASSWORD") != "1" && !web::SetupPasswordIsSet()) {
    *refusal = "refusing to listen on " + (listenText.empty() ? "the network" : listenText) +
               " without a setup password: set one with nvkqdx-password, or set "
               "NVKQDX_ALLOW_NO_PASSWORD=1";
    return false;
  }

  // HTTPS follows from whether a certificate was loaded or made.
  exposure->tls = !security.certificatePem.empty();
  exposure->scheme = exposure->tls ? "https" : "http";
  // Reached only after every check has passed, so a refusal leaves the server's security settings
  // as they were.
  platform::SetServerSecurity(security);
  return true;
}

}  // namespace host
