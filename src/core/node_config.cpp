/*
 * Derives the service's origin from the configured URLs by splitting text at "://" and the next
 * slash, without checking host or port.
 */
#include "core/node_config.h"

#include <QString>

namespace {

bool schemeIs(const std::string& scheme, const char* word) {
  return QString::fromStdString(scheme).compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
}

}  // namespace

std::string apiOriginOf(const NodeConfig& config) {
  const std::string url = !config.apiUrl.empty() ? config.apiUrl : config.signalingUrl;
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return std::string();
  const std::string scheme = url.substr(0, sep);
  const std::string rest = url.substr(sep + 3);
  const std::string authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return std::string();
  // Compared without regard to case, so that "HTTPS://" never sends tokens
  // in the clear.
  const bool tls = schemeIs(scheme, "https") || schemeIs(scheme, "wss");
  return (tls ? "https://" : "http://") + authority;
}
