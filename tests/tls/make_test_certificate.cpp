// Writes a self-signed certificate and its key for test servers on this machine:
// nvkq_test_certificate CERT_FILE KEY_FILE [NAME...] (default names: localhost, 127.0.0.1).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tls_certificate.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CERT_FILE KEY_FILE [NAME...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> names(argv + 3, argv + argc);
  if (names.empty()) names = {"localhost", "127.0.0.1"};
  std::string certificate, key, error;
  if (!platform::CreateSelfSignedCertificate(names, &certificate, &key, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  std::ofstream(argv[1], std::ios::binary) << certificate;
  std::ofstream(argv[2], std::ios::binary) << key;
  return 0;
}
