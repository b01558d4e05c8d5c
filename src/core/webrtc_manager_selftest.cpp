// The WebRTC manager's self-test: its text rules, the peer cap, the splice of
// the signature, stale answers and repeated offers, over real connections
// that are never connected (no ICE servers, loopback only).
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/webrtc_manager.h"
#include "core/webrtc_text.h"
#include "foundation/logger.h"

using namespace webrtc_detail;

namespace {

// Counts failures and carries on after one, so a single run reports all the broken rules. The
// count has no lock: call it from one thread.
class Checks {
 public:
  // The logged file and line are those of this method, not of the caller, so the sentence alone
  // tells which check failed. Keep the sentences distinct.
  void check(bool ok, const char* sentence) {
    if (ok) {
      Logger::log(Logger::INFO, std::string("[WebRtcManagerSelfTest] PASS ") + sentence, __FILE__, __LINE__);
    } else {
      Logger::log(Logger::ERROR, std::string("[WebRtcManagerSelfTest] FAIL ") + sentence, __FILE__, __LINE__);
      ++failed_;
    }
  }
  int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

// The length is tested first, so isValidIdNonce sees just the 32-character strings.
bool nonceAccepted(const std::string& n) { return n.size() == 32 && isValidIdNonce(n); }

void eraseFirst(std::string& s, const std::string& word) {
  const std::size_t at = s.find(word);
  if (at != std::string::npos) s.erase(at, word.size());
}

// The family words carry digits of their own, so one of each is removed first: "srflx udp ipv4"
// becomes "srflx udp " and passes. The text is taken by value, which leaves the caller's summary
// whole.
bool noAddressDigits(std::string summary) {
  eraseFirst(summary, "ipv4");
  eraseFirst(summary, "ipv6");
  // isdigit is undefined for a negative char, hence the cast to unsigned char.
  for (char c : summary)
    if (std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// What signed answers carry, here with the nonce as the signature.
std::string stubFragment(const std::string& nonce) { return "\"idSig\":{\"kid\":\"k\",\"sig\":\"" + nonce + "\"}"; }

rtc::Configuration quietConfig() {
  rtc::Configuration c;
  c.bindAddress = "127.0.0.1";
  return c;
}

// What the manager's callbacks leave for the checks. The callbacks may run on other threads, so
// the mutex guards both lists, and they hold it by shared_ptr, so it lives as long as they do.
struct Recorder {
  std::mutex m;
  std::vector<std::string> messages;
  std::vector<std::string> nonces;
  void add(const std::string& t) {
    std::lock_guard<std::mutex> lk(m);
    messages.push_back(t);
  }
  // Swapping empties the list, so a check sees just what was sent since the previous take. A check
  // that skips its take would leave messages for the next one.
  std::vector<std::string> takeMessages() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<std::string> out;
    out.swap(messages);
    return out;
  }
  std::vector<std::string> takeNonces() {
    std::lock_guard<std::mutex> lk(m);
    std::vector<std::string> out;
    out.swap(nonces);
    return out;
  }
};

// Gives the offer a phone would send, or an empty string when there is no local description. The
// channel comes first so that the offer has something to negotiate.
std::string phoneOffer(const std::shared_ptr<rtc::PeerConnection>& phone) {
  phone->createDataChannel("tarnwick-data");
  // Creating the channel may already have set the description, so it is asked for only when
  // missing.
  if (!phone->localDescription()) phone->setLocalDescription();
  const auto d = phone->localDescription();
  return d ? std::string(*d) : std::string();
}

}  // namespace

// Runs the text rules first, then two managers, whose private methods and tables it reaches as a
// friend. A connection that cannot be made is logged and stays null; the checks that need it then
// fail instead of ending the run.
int runWebRtcManagerSelfTest() {
  Checks c;
  const std::string a32(32, 'a');

  c.check(nonceAccepted(a32), "32 lowercase hex chars accepted");
  c.check(nonceAccepted("0123456789abcdef0123456789abcdef"), "mixed digits/letters, 32 chars, accepted");
  c.check(!nonceAccepted(std::string(31, 'a')), "31 chars rejected");
  c.check(!nonceAccepted(std::string(33, 'a')), "33 chars rejected");
  c.check(!nonceAccepted(std::string(32, 'A')), "uppercase hex rejected");
  c.check(!nonceAccepted(std::string(32, 'g')), "non-hex char rejected");
  c.check(!nonceAccepted(""), "empty nonce rejected");

  {
    // This line has the "a=" prefix and the next one has not: both forms must be read. Both
    // addresses, the ports and the ufrag have to go, leaving three words.
    const std::string s = iceCandidateSummary(
        "a=candidate:842163049 1 udp 1677729535 203.0.113.47 51234 typ srflx raddr 192.168.1.23 rport 51234 "
        "generation 0 ufrag abcd network-cost 999");
    c.check(s == "srflx udp ipv4" && noAddressDigits(s),
            "a srflx candidate is summarised as type/transport/family with no address digits");
  }
  {
    // The transport is written in capitals here and must come back in lower case.
    const std::string s = iceCandidateSummary("candidate:1 1 UDP 2122262783 2001:db8:85a3::8a2e:370:7334 60000 typ host");
    c.check(s == "host udp ipv6" && noAddressDigits(s), "an IPv6 host candidate keeps its family, not its address");
  }
  {
    const std::string s =
        iceCandidateSummary("candidate:2 1 udp 2113937151 1f0e2d3c-aaaa-bbbb-cccc-0123456789ab.local 54400 typ host");
    c.check(s == "host udp mdns" && s.find("local") == std::string::npos,
            "an mDNS .local candidate is marked mdns without its name");
  }
  c.check(iceCandidateSummary("candidate:3 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active") ==
              "host tcp ipv4 tcptype=active",
          "an ICE-TCP candidate names its tcptype");
  // An address where the type belongs, a line with no candidate prefix, and an empty text. The
  // first shows that the word after "typ" must not be copied unchecked.
  c.check(noAddressDigits(iceCandidateSummary("candidate:9 1 udp 1 198.51.100.7 5000 typ 198.51.100.8")) &&
              noAddressDigits(iceCandidateSummary("198.51.100.7 5000")) && noAddressDigits(iceCandidateSummary("")),
          "a malformed candidate summary carries no address");

  // With the cap at 32, 31 open connections leave room for one more and 32 do not, unless the peer
  // already holds one of them: replacing it adds none.
  const std::uint64_t cap = WebRtcManager::MAX_LIVE_PEERS;
  c.check(mayOpenPeer(cap - 1, false, cap), "an offer is answered while fewer than MAX_LIVE_PEERS connections are open");
  c.check(!mayOpenPeer(cap, false, cap), "a new peer's offer beyond MAX_LIVE_PEERS is refused");
  c.check(mayOpenPeer(cap, true, cap), "a re-offer from a peer already open replaces its connection even at the cap");

  {
    const std::string answer = "{\"type\":\"answer\",\"target\":\"peer1\",\"sdp\":{\"type\":\"answer\",\"sdp\":\"v=0\"}}";
    const std::string fragment = "\"idSig\":{\"kid\":\"121e10874a831a4c\",\"sig\":\"xyz\"}";
    // The closing brace is taken off and put back after the new member: {"a":1} with "b":2 gives
    // {"a":1,"b":2}.
    c.check(spliceAnswerFragment(answer, fragment) == answer.substr(0, answer.size() - 1) + "," + fragment + "}",
            "offer with idNonce through a stub signer yields an answer payload containing idSig");
    c.check(spliceAnswerFragment(answer, "") == answer, "empty signer fragment is a no-op");
    c.check(spliceAnswerFragment("not json", fragment) == "not json", "payload not ending in '}' is left untouched");
  }

  // Stale and unsigned answers.
  {
    auto rec = std::make_shared<Recorder>();
    WebRtcManager m([rec](const std::string& t) { rec->add(t); },
                    [](const std::string&, const std::vector<unsigned char>&) {}, [](const std::string&) {});
    // Noting the nonce lets a check tell an answer that was never signed from one signed but not
    // sent.
    m.setAnswerSigner([rec](const std::string& nonce, const std::string&) {
      std::lock_guard<std::mutex> lk(rec->m);
      rec->nonces.push_back(nonce);
      return stubFragment(nonce);
    });
    std::shared_ptr<rtc::PeerConnection> oldPc, newPc;
    try {
      oldPc = std::make_shared<rtc::PeerConnection>(quietConfig());
      newPc = std::make_shared<rtc::PeerConnection>(quietConfig());
    } catch (const std::exception& e) {
      Logger::log(Logger::ERROR, std::string("[WebRtcManagerSelfTest] no connection: ") + e.what(), __FILE__, __LINE__);
    }
    // Only newPc is registered, so oldPc plays the connection it replaced. The lock is released at
    // the end of this block because the manager takes the same non-recursive mutex to read its
    // table.
    if (oldPc && newPc) {
      std::lock_guard<std::mutex> lk(m.lock);
      m.peers["peerR"] = newPc;
    }
    const std::string nonceA(32, 'a'), nonceB(32, 'b');
    // The peer id matches and the connection does not, so an id lookup alone would let this answer
    // through.
    m.sendLocalDescription("peerR", oldPc.get(), nonceA, "answer", "v=0 old");
    // Testing oldPc keeps the check from passing merely because no connection could be made.
    c.check(oldPc && rec->takeMessages().empty() && rec->takeNonces().empty(),
            "a replaced connection's late answer is neither signed nor sent");

    m.sendLocalDescription("peerR", newPc.get(), nonceB, "answer", "v=0 new");
    {
      const auto msgs = rec->takeMessages();
      const auto nonces = rec->takeNonces();
      c.check(newPc && msgs.size() == 1 && nonces.size() == 1 && nonces[0] == nonceB &&
                  msgs[0].find("v=0 new") != std::string::npos &&
                  jsonGetString(msgs[0], "target") == "peerR",
              "the current connection's answer is sent, signed with its own offer's nonce");
    }
    m.sendLocalDescription("peerR", newPc.get(), "", "answer", "v=0 new");
    {
      const auto msgs = rec->takeMessages();
      const auto nonces = rec->takeNonces();
      c.check(newPc && msgs.size() == 1 && nonces.empty() && msgs[0].find("idSig") == std::string::npos,
              "an offer with no nonce gets an unsigned answer");
    }
    // The connection and nonce are good ones; the missing table entry is the sole reason to send
    // nothing.
    m.sendLocalDescription("peerGone", newPc.get(), nonceB, "answer", "v=0");
    c.check(rec->takeMessages().empty(), "an answer for a peer no longer registered is not sent");
    // oldPc was never in the manager's table, so it is closed here; the manager's destructor
    // closes newPc.
    if (oldPc) oldPc->close();
  }

  // ICE credentials.
  {
    const std::string pwd = "Zq8vP2mN5kL7xR4tW9yB3c";
    const std::string o = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=ice-ufrag:AbCd\r\na=ice-pwd:" +
                          pwd + "\r\n";
    std::string o2 = o, o3 = o, o4 = o;
    // Each copy differs from the first offer in one place: the session version, the ufrag, or the
    // first ten characters of the password. The searched text must stay in the offer, since
    // replace throws when find misses, and nothing here catches it.
    o2.replace(o2.find("1 2 IN"), 6, "1 3 IN");
    o3.replace(o3.find("AbCd"), 4, "WxYz");
    o4.replace(o4.find(pwd), 10, "0123456789");
    const auto creds = offerIceCredentials(o);
    c.check(creds.first == "AbCd" && creds.second == pwd,
            "an offer's ice-ufrag and ice-pwd are read, without the line ending");
    c.check(offerIceCredentials("v=0\nx=a=ice-ufrag:no\n").first.empty(),
            "an a=ice-ufrag that does not start a line is not taken");
    c.check(isSameNegotiation(o, o2), "the same ice-ufrag and ice-pwd is the same negotiation: the connection is kept");
    c.check(!isSameNegotiation(o, o3), "a new ice-ufrag is a new negotiation: the connection is replaced");
    c.check(!isSameNegotiation(o, o4), "the same ice-ufrag with a new ice-pwd is a new negotiation: replaced");
    // Both offers give empty credentials, which would compare equal if emptiness were not ruled
    // out.
    c.check(!isSameNegotiation("v=0\n", "v=0\n"), "offers with no ICE credentials never count as a repeat");
  }

  // Repeated offers with real connections.
  {
    auto rec = std::make_shared<Recorder>();
    WebRtcManager m([rec](const std::string& t) { rec->add(t); },
                    [](const std::string&, const std::vector<unsigned char>&) {}, [](const std::string&) {});
    m.setAnswerSigner([](const std::string& nonce, const std::string&) { return stubFragment(nonce); });
    const std::string nonce(32, 'b');
    std::shared_ptr<rtc::PeerConnection> phone1, phone2, node;
    std::string x, y;
    try {
      phone1 = std::make_shared<rtc::PeerConnection>(quietConfig());
      phone2 = std::make_shared<rtc::PeerConnection>(quietConfig());
      x = phoneOffer(phone1);
      y = phoneOffer(phone2);
      node = std::make_shared<rtc::PeerConnection>(quietConfig());
      // The node is built here and not by createPeer, so it has none of the manager's callbacks:
      // the messages recorded below come from the direct calls alone.
      node->setRemoteDescription(rtc::Description(x, "offer"));
    } catch (const std::exception& e) {
      Logger::log(Logger::ERROR, std::string("[WebRtcManagerSelfTest] no offer or answer: ") + e.what(), __FILE__,
                  __LINE__);
    }
    if (node) {
      std::lock_guard<std::mutex> lk(m.lock);
      m.peers["peerD"] = node;
    }
    // Stays false when the setup failed. The pointer is compared because a replacement would sit
    // under the same peer id.
    bool kept = false;
    if (node && !x.empty() && m.answerAgainIfSameNegotiation("peerD", x, nonce)) {
      std::lock_guard<std::mutex> lk(m.lock);
      auto it = m.peers.find("peerD");
      kept = it != m.peers.end() && it->second == node;
    }
    c.check(kept, "a repeated offer keeps the connection that answered it");
    {
      // stubFragment puts the nonce in "sig", so this shows which nonce was signed.
      const auto msgs = rec->takeMessages();
      c.check(msgs.size() == 1 && jsonGetString(msgs[0], "type") == "answer" && jsonGetString(msgs[0], "sig") == nonce,
              "the kept connection's answer is sent again, signed with the repeat's nonce");
    }
    // phone2 has ICE credentials of its own, so its offer must return false with nothing sent.
    c.check(node && !y.empty() && !m.answerAgainIfSameNegotiation("peerD", y, nonce) && rec->takeMessages().empty(),
            "an offer from a new phone connection is not a repeat: left to replace the old");
    // This is the very offer just accepted as a repeat for peerD; only the peer id differs.
    c.check(!m.answerAgainIfSameNegotiation("peerNone", x, nonce) && rec->takeMessages().empty(),
            "an offer from a peer with no connection is not a repeat");
    // The phones belong to the test and are closed here, while the node is left to the manager
    // that holds it.
    if (phone1) phone1->close();
    if (phone2) phone2->close();
  }
  return c.failed();
}
