/*
 * Exercises the text helpers behind WebRTC signalling: JSON lookup and escaping, nonce and
 * peer-limit checks, SDP attribute reading, offer comparison, answer splicing and candidate
 * summaries. Most tests run a table of literal inputs through one helper and compare the exact
 * result, so changing the handling of malformed input shows up as a failing row. The cases share
 * only the constant offer text and can run in any order. Two helpers also meet in a round trip,
 * where escaped text has to come back unchanged from the lookup.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/webrtc_text.h"

using namespace webrtc_detail;

namespace {

// Both "type" and "sdp" occur at two depths, so a lookup that picks the wrong level gives a
// visibly different result.
const std::string kOffer = R"({"type":"offer","sdp":{"type":"offer","sdp":"v=0"}})";

TEST(WebRtcText, JsonGetStringReadsTheFirstMemberAndDecodesEscapes) {
  struct Case {
    // The key has to match a whole quoted name, so "sdpMid" does not answer for "sdp". Depth is
    // ignored: the nested "inner" beats the later outer member. A missing key and a non-string
    // value both give an empty string, while an unterminated string gives what was read so far.
    // Escapes without a special meaning here, such as \b and \f, lose only the backslash.
    std::string text, key, want;
  } cases[] = {
      {kOffer, "type", "offer"},  // first member wins, even over nested ones
      {kOffer, "sdp", ""},        // the first "sdp" is an object
      {R"({"sdpMid":"0"})", "sdp", ""},
      {R"({"x":"a\"b\/c\\d\ne\rf\tg\bh\fi"})", "x", "a\"b/c\\d\ne\rf\tgbhfi"},
      {R"({"x":"\u0041\u00e9z"})", "x", "Az"},
      {R"({"x":"ab\u00)", "x", "ab00"},  // short escape: "\u" dropped, rest kept
      {R"({"x":"ab\)", "x", "ab"},
      {R"({"x":"open)", "x", "open"},
      {R"({"x" :	 "spaced"})", "x", "spaced"},
      {R"({"x":12})", "x", ""},
      {R"({"x":null})", "x", ""},
      {R"({"x":)", "x", ""},
      {R"({"other":"y"})", "x", ""},
      {R"({"n":{"x":"inner"},"x":"outer"})", "x", "inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonGetString(c.text, c.key), c.want) << c.text;
}

TEST(WebRtcText, JsonGetStringThrowsOnAUnicodeEscapeWithoutDigits) {
  EXPECT_THROW(jsonGetString(R"({"x":"\uzzzz"})", "x"), std::invalid_argument);
  EXPECT_EQ(jsonGetString(R"({"x":"\u4zzz"})", "x"), "\x04");  // leading run only
}

TEST(WebRtcText, JsonGetObjectCountsBracesOutsideStringsOnly) {
  struct Case {
    // In the second row the string holds a brace, an escaped quote and another brace; counting any
    // of them would end the object early. An object that is never closed gives an empty string,
    // unlike an unclosed string value in jsonGetString.
    std::string text, key, want;
  } cases[] = {
      {kOffer, "sdp", R"({"type":"offer","sdp":"v=0"})"},
      {R"({"o":{"s":"}\"}","n":{"a":[1,{}]}},"z":1})", "o", R"({"s":"}\"}","n":{"a":[1,{}]}})"},
      {R"({"o":{"a":"b")", "o", ""},
      {R"({"o":"text"})", "o", ""},
      {R"({"o":[{}]})", "o", ""},
      {R"({"p":1})", "o", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonGetObject(c.text, c.key), c.want) << c.text;
}

TEST(WebRtcText, JsonEscapeEscapesControlBytesAndPassesTheRest) {
  // Only bytes below 0x20, the quote and the backslash are escaped, so 0x7f comes through as it
  // is.
  EXPECT_EQ(jsonEscape(std::string("\t\n\r\"\\\x01\x1b\x7f", 8)), "\\t\\n\\r\\\"\\\\\\u0001\\u001b\x7f");
  EXPECT_EQ(jsonEscape("caf\xc3\xa9 /"), "caf\xc3\xa9 /");
  // The count constructor is needed because a "\0" literal would be read as an empty string.
  EXPECT_EQ(jsonEscape(std::string(1, '\0')), "\\u0000");
  const std::string round = "a\"b\\c\nd";
  EXPECT_EQ(jsonGetString("{\"k\":\"" + jsonEscape(round) + "\"}", "k"), round);
}

TEST(WebRtcText, NoncesAndThePeerLimit) {
  // A nonce is exactly 32 lower-case hex digits; the rows miss by one in length, by case and by
  // the first letter past f.
  struct Case {
    std::string nonce;
    bool ok;
  } cases[] = {
      {std::string(32, 'a'), true},  {"0123456789abcdef0123456789abcdef", true},
      {std::string(31, 'a'), false}, {std::string(33, 'a'), false},
      {std::string(32, 'A'), false}, {std::string(32, 'g'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidIdNonce(c.nonce), c.ok) << c.nonce;
  // The count must be strictly below the limit: 31 of 32 passes and 32 of 32 does not, unless the
  // flag is true.
  EXPECT_TRUE(mayOpenPeer(31, false, 32));
  EXPECT_FALSE(mayOpenPeer(32, false, 32));
  EXPECT_FALSE(mayOpenPeer(33, false, 32));
  EXPECT_TRUE(mayOpenPeer(32, true, 32));
}

TEST(WebRtcText, SdpAttributeCountsOnlyLineStarts) {
  struct Case {
    // The first match wins and trailing blanks are trimmed, but a leading space stays in the
    // value. A bare LF ends a line too, and the last line needs no ending.
    std::string sdp, want;
  } cases[] = {
      {"v=0\r\nx=a=ice-ufrag:no\r\n", ""},
      {"v=0\r\na=ice-ufrag:AbCd\r\n", "AbCd"},
      {"a=ice-ufrag:first \t\r\na=ice-ufrag:second\r\n", "first"},
      {"v=0\r\nx=a=ice-ufrag:no\r\na=ice-ufrag: lead", " lead"},
      {"v=0\na=ice-ufrag:lf\n", "lf"},
      {"v=0\r\na=ice-ufragx:no\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sdpAttribute(c.sdp, "ice-ufrag"), c.want) << c.sdp;
}

TEST(WebRtcText, SameNegotiationNeedsBothCredentialsUnchanged) {
  const std::string a = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nm=application 9\r\na=ice-ufrag:uf1\r\na=ice-pwd:pw1\r\n";
  // Differs from the first offer only in the o= line, where 1 1 becomes 1 2, so the comparison
  // must not look at that number.
  const std::string bumped = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\nm=application 9\r\na=ice-ufrag:uf1\r\na=ice-pwd:pw1\r\n";
  const std::string newUfrag = "v=0\r\na=ice-ufrag:uf2\r\na=ice-pwd:pw1\r\n";
  const std::string newPwd = "v=0\r\na=ice-ufrag:uf1\r\na=ice-pwd:pw2\r\n";
  const std::string noPwd = "v=0\r\na=ice-ufrag:uf1\r\n";
  EXPECT_EQ(offerIceCredentials(a), std::make_pair(std::string("uf1"), std::string("pw1")));
  EXPECT_TRUE(isSameNegotiation(a, bumped));
  EXPECT_FALSE(isSameNegotiation(a, newUfrag));
  EXPECT_FALSE(isSameNegotiation(a, newPwd));
  EXPECT_FALSE(isSameNegotiation("v=0\r\n", "v=0\r\n"));
  // Even identical offers do not match when a credential is absent; otherwise two empty values
  // would compare as equal.
  EXPECT_FALSE(isSameNegotiation(noPwd, noPwd));
}

TEST(WebRtcText, SpliceAnswerFragmentInsertsBeforeTheLastBrace) {
  const std::string msg = R"({"type":"answer","target":"peer1","sdp":{"type":"answer","sdp":"v=0"}})";
  const std::string frag = R"("idSig":{"kid":"121e10874a831a4c","sig":"xyz"})";
  EXPECT_EQ(spliceAnswerFragment(msg, frag),
            R"({"type":"answer","target":"peer1","sdp":{"type":"answer","sdp":"v=0"},"idSig":{"kid":"121e10874a831a4c","sig":"xyz"}})");
  // An empty fragment must not leave a stray comma, and text without a closing brace comes back
  // untouched.
  EXPECT_EQ(spliceAnswerFragment(msg, ""), msg);
  EXPECT_EQ(spliceAnswerFragment("not json", frag), "not json");
  EXPECT_EQ(spliceAnswerFragment("", frag), "");
}

TEST(WebRtcText, CandidateSummariesCarryNoAddress) {
  struct Case {
    // The three words are candidate type, transport and address family, with "?" for whatever is
    // not recognised. Unknown words are never echoed, so an address placed after "typ" gives "?"
    // and does not reach the summary.
    std::string line, want;
  } cases[] = {
      {"a=candidate:842163049 1 udp 1677729535 203.0.113.47 51234 typ srflx raddr 192.168.1.23 rport 51234 "
       "generation 0 ufrag abcd network-cost 999",
       "srflx udp ipv4"},
      {"candidate:1 1 UDP 2122262783 2001:db8:85a3::8a2e:370:7334 60000 typ host", "host udp ipv6"},
      {"candidate:2 1 udp 2113937151 1f0e2d3c-aaaa-bbbb-cccc-0123456789ab.local 54400 typ host", "host udp mdns"},
      {"candidate:3 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active", "host tcp ipv4 tcptype=active"},
      {"candidate:4 1 TCP 1 10.0.0.5 9 typ HOST tcptype PASSIVE tcptype weird", "host tcp ipv4 tcptype=?"},
      {"candidate:5 1 sctp 1 turn.example 3478 TYP relay", "? ? name"},
      {"candidate:6 1 udp 1 .local 5000 typ prflx", "prflx udp name"},
      {"candidate:9 1 udp 1 198.51.100.7 5000 typ 198.51.100.8", "? udp ipv4"},
      {"198.51.100.7 5000", "? ? ?"},
      {"", "? ? ?"},
  };
  for (const auto& c : cases) {
    const std::string got = iceCandidateSummary(c.line);
    EXPECT_EQ(got, c.want) << c.line;
    // Apart from the family words, no digit of an address, port or priority.
    std::string rest = got;
    // The 4 and 6 of the family words are legitimate digits, so they are cut out before the search
    // for leaked ones.
    for (const char* family : {"ipv4", "ipv6"})
      if (rest.find(family) != std::string::npos) rest.erase(rest.find(family), 4);
    EXPECT_EQ(rest.find_first_of("0123456789"), std::string::npos) << got;
  }
}

}  // namespace
