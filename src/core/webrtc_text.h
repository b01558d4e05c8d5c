#pragma once
// The small text rules the WebRTC manager lives by: members and SDP attribute
// lines picked out of signalling text without a parser, one escaping function
// for what it writes, and the checks on repeat offers, nonces and the peer
// limit. All pure: no state, no logging, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// The (ice-ufrag, ice-pwd) values of an offer: the first line of each in the
// whole text, session level or media section alike.
std::pair<std::string, std::string> offerIceCredentials(const std::string& sdp);

// True when next repeats previous's ICE credentials, both non-empty: the
// phone re-sent the same offer rather than starting over.
bool isSameNegotiation(const std::string& previous, const std::string& next);

// message with "," + fragment put before its closing "}"; unchanged when
// either is empty or message does not end with "}".
std::string spliceAnswerFragment(const std::string& message, const std::string& fragment);

// "type transport family" [+ " tcptype=x"] for one candidate line, each word
// "?" when unreadable. Never carries an address, port or name.
std::string iceCandidateSummary(const std::string& line);

// Whether one more peer connection may open: always when it replaces one.
bool mayOpenPeer(std::uint64_t open, bool replacing, std::uint64_t limit);

namespace webrtc_detail {

// The string value of the first member named key, unescaped; "" when absent
// or not a string. A "\u" escape whose four characters hold no leading hex
// digit throws std::invalid_argument.
std::string jsonGetString(const std::string& text, const std::string& key);

// The object value of the first member named key, braces included; "" when
// absent, not an object or not closed.
std::string jsonGetObject(const std::string& text, const std::string& key);

// text escaped for the inside of a JSON string; bytes from 0x20 up (UTF-8
// included) pass unchanged.
std::string jsonEscape(const std::string& text);

// Exactly 32 characters of 0-9 and a-f.
bool isValidIdNonce(const std::string& nonce);

// The value of the first "a=name:" line that starts a line, trailing white
// space removed; "" when none.
std::string sdpAttribute(const std::string& sdp, const std::string& name);

// How many lines of the SDP start "a=name:", counted up to stopAt (so a
// huge text costs no more than one pass up to there).
std::size_t sdpAttributeCount(const std::string& sdp, const std::string& name, std::size_t stopAt);

}  // namespace webrtc_detail
