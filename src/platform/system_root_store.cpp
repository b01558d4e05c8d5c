/*
 * Loads a PEM bundle whole into memory, cuts out the text between each pair of certificate markers
 * and decodes it to DER.
 */
#include "platform/system_root_store.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <mbedtls/base64.h>

namespace platform {
namespace {
const char kDefaultBundle[] = "/etc/ssl/certs/ca-certificates.crt";
const char kBegin[] = "-----BEGIN CERTIFICATE-----";
const char kEnd[] = "-----END CERTIFICATE-----";
}  // namespace

std::string systemRootStorePath() {
  const char* v = std::getenv("TW_SYSTEM_ROOT_STORE");
  // A variable that is set but empty counts as unset.
  if (v && *v) return v;
  return kDefaultBundle;
}

bool readSystemRootStore(std::vector<std::vector<unsigned char>>* certs) {
  std::ifstream in(systemRootStorePath(), std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();

  size_t pos = 0;
  for (;;) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string::npos) break;
    b += sizeof kBegin - 1;
    size_t e = text.find(kEnd, b);
    // A block without its end marker stops the scan; certificates found before it are kept and the
    // result is still true.
    if (e == std::string::npos) break;
    pos = e + sizeof kEnd - 1;

    std::string b64;
    b64.reserve(e - b);
    for (size_t i = b; i < e; ++i) {
      char c = text[i];
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') b64.push_back(c);
    }
    // Four characters make at most three bytes, and the extra 3 covers the rounding: 1000
    // characters get 753 bytes of room for at most 750.
    std::vector<unsigned char> der(b64.size() * 3 / 4 + 3);
    size_t len = 0;
    // pos is already past this block, so skipping it cannot loop.
    if (mbedtls_base64_decode(der.data(), der.size(), &len,
                              reinterpret_cast<const unsigned char*>(b64.data()), b64.size()) != 0 ||
        len == 0)
      continue;
    der.resize(len);
    certs->push_back(std::move(der));
  }
  return true;
}

}  // namespace platform
