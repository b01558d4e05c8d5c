/*
 * Searches and edits signalling text by plain string scanning, and boils a candidate line down to
 * words that are fit to log. The JSON readers share valueStart, which finds where a member's value
 * begins, and then walk that value themselves until its closing quote or brace. The SDP readers
 * search for "a=name:" and accept a hit only at the start of the text or after a newline. The
 * offer comparison rests on the SDP reader, so two offers are the same only when both credentials
 * read back equal.
 */
#include "core/webrtc_text.h"

#include <cstdio>
#include <vector>

namespace {

bool isWhite(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test must come first: with a shorter s the unsigned subtraction would wrap round to a
  // huge start position and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Position of the first character of key's value (after the colon and white
// space), or npos when the member is missing or nothing follows.
std::size_t valueStart(const std::string& text, const std::string& key) {
  const std::string needle = "\"" + key + "\"";
  // Takes the first quoted occurrence of key at any depth, so callers that need a nested member
  // first cut out its object with jsonGetObject.
  const std::size_t at = text.find(needle);
  if (at == std::string::npos) return std::string::npos;
  std::size_t pos = text.find(':', at + needle.size());
  if (pos == std::string::npos) return std::string::npos;
  ++pos;
  while (pos < text.size() && isWhite(text[pos])) ++pos;
  // A position equal to the size is turned into npos, which lets callers index text[pos] without a
  // check of their own.
  return pos < text.size() ? pos : std::string::npos;
}

}  // namespace

namespace webrtc_detail {

std::string jsonGetString(const std::string& text, const std::string& key) {
  std::size_t pos = valueStart(text, key);
  if (pos == std::string::npos || text[pos] != '"') return {};
  std::string out;
  // Starts after the opening quote. If the text ends before a closing quote, what was read so far
  // is returned.
  for (++pos; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '"') break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos + 1 >= text.size()) break;
    const char e = text[++pos];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        // pos stands on the "u", so the four digits are at pos + 1 to pos + 4 and the last of them
        // must exist.
        if (pos + 4 < text.size()) {
          // Read as std::stoi does: a leading run of hex digits, or a throw.
          const int value = std::stoi(text.substr(pos + 1, 4), nullptr, 16);
          // Only ASCII is kept: 0041 gives "A", while 00e9 is 233 and adds nothing. The lower
          // bound matters because std::stoi also accepts a sign, so "-041" reads as -65.
          if (value >= 0 && value <= 127) out += static_cast<char>(value);
          pos += 4;
        }
        // Too short: the backslash and "u" go, what follows reads as text.
        break;
      default: out += e; break;  // quote, slash, backslash and the rest
    }
  }
  return out;
}

std::string jsonGetObject(const std::string& text, const std::string& key) {
  const std::size_t start = valueStart(text, key);
  if (start == std::string::npos || text[start] != '{') return {};
  int depth = 0;
  bool inString = false;
  for (std::size_t pos = start; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (inString) {
      // Steps over the escaped character, so an escaped quote does not end the string. Braces
      // inside strings are not counted either: {"a":"}"} is returned whole, not cut at the first
      // brace.
      if (c == '\\') ++pos;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return text.substr(start, pos - start + 1);
    }
  }
  return {};
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass for a
    // control character below 0x20.
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", b);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out;
}

bool isValidIdNonce(const std::string& nonce) {
  if (nonce.size() != 32) return false;
  for (const char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sdpAttribute(const std::string& sdp, const std::string& name) {
  const std::string needle = "a=" + name + ":";
  std::size_t at = 0;
  while ((at = sdp.find(needle, at)) != std::string::npos) {
    // A hit in the middle of a line is passed over and the search goes on behind it. A break
    // leaves at on the accepted line; running out of hits leaves it at npos.
    if (at == 0 || sdp[at - 1] == '\n') break;
    at += needle.size();
  }
  if (at == std::string::npos) return {};
  const std::size_t from = at + needle.size();
  const std::size_t to = sdp.find_first_of("\r\n", from);
  std::string value = sdp.substr(from, to == std::string::npos ? std::string::npos : to - from);
  while (!value.empty() && isWhite(value.back())) value.pop_back();
  return value;
}

std::size_t sdpAttributeCount(const std::string& sdp, const std::string& name, std::size_t stopAt) {
  const std::string needle = "a=" + name + ":";
  std::size_t count = 0;
  // The limit is tested before the search, so a stopAt of 0 searches nothing, and five matching
  // lines with a stopAt of 3 give 3.
  for (std::size_t at = 0; count < stopAt && (at = sdp.find(needle, at)) != std::string::npos; at += needle.size())
    if (at == 0 || sdp[at - 1] == '\n') ++count;
  return count;
}

}  // namespace webrtc_detail

std::pair<std::string, std::string> offerIceCredentials(const std::string& sdp) {
  return {webrtc_detail::sdpAttribute(sdp, "ice-ufrag"), webrtc_detail::sdpAttribute(sdp, "ice-pwd")};
}

bool isSameNegotiation(const std::string& previous, const std::string& next) {
  const auto before = offerIceCredentials(previous);
  // Two offers without credentials would otherwise compare equal and pass for a repeat.
  if (before.first.empty() || before.second.empty()) return false;
  return offerIceCredentials(next) == before;
}

std::string spliceAnswerFragment(const std::string& message, const std::string& fragment) {
  if (fragment.empty() || message.empty() || message.back() != '}') return message;
  std::string out = message;
  // Inserting at size - 1 puts the text before the last brace: {"a":1} with the fragment "b":2
  // becomes {"a":1,"b":2}.
  out.insert(out.size() - 1, "," + fragment);
  return out;
}

std::string iceCandidateSummary(const std::string& line) {
  std::vector<std::string> tokens;
  for (std::size_t pos = 0; pos < line.size();) {
    while (pos < line.size() && isWhite(line[pos])) ++pos;
    const std::size_t from = pos;
    while (pos < line.size() && !isWhite(line[pos])) ++pos;
    if (pos > from) tokens.push_back(line.substr(from, pos - from));
  }
  std::string type = "?", transport = "?", family = "?", tcptype;
  bool hasTcptype = false;
  // Eight tokens are the least that make indexes 2, 4, 6 and 7 below valid. With fewer, the three
  // words stay "?".
  if (tokens.size() >= 8 && tokens[0].find("candidate:") != std::string::npos) {
    const std::string proto = lower(tokens[2]);
    if (proto == "udp" || proto == "tcp") transport = proto;

    const std::string address = lower(tokens[4]);
    // The order of these tests decides the family: the .local suffix first, then a colon, then
    // digits and dots alone. What is left counts as a name.
    if (address.size() > 6 && endsWith(address, ".local")) {
      family = "mdns";
    } else if (address.find(':') != std::string::npos) {
      family = "ipv6";
    } else if (address.find_first_not_of("0123456789.") == std::string::npos) {
      family = "ipv4";
    } else {
      family = "name";
    }

    if (tokens[6] == "typ") {
      const std::string t = lower(tokens[7]);
      if (t == "host" || t == "srflx" || t == "prflx" || t == "relay") type = t;
    }

    // Extensions come in name and value pairs from index 8 on, so the step is two and a last name
    // without a value is ignored.
    for (std::size_t i = 8; i + 1 < tokens.size(); i += 2) {
      if (tokens[i] != "tcptype") continue;
      const std::string v = lower(tokens[i + 1]);
      tcptype = (v == "active" || v == "passive" || v == "so") ? v : "?";
      hasTcptype = true;
    }
  }
  std::string out = type + " " + transport + " " + family;
  if (hasTcptype) out += " tcptype=" + tcptype;
  return out;
}

bool mayOpenPeer(std::uint64_t open, bool replacing, std::uint64_t limit) {
  // With a limit of 4, a fourth peer may open while 3 are open, but a fifth may not unless it
  // replaces one.
  return replacing || open < limit;
}
