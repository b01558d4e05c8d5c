// The transfer-bounds self-test: on a scratch node that never connects, the
// rules that keep uploads and relay sessions bounded and the report journal's
// flush rules.
#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/e2ee.h"
#include "core/printer_node_app.h"
#include "core/report_journal.h"
#include "foundation/selftest_rule.h"
#include "identity/node_identity_key.h"

namespace {

const char kTag[] = "[TransferBoundsSelfTest]";

// Logs one rule through logSelfTestRule, which gets the running failure count and the line of the
// rule. Sentences are worded as the expected behaviour, so the same text serves for a pass and a
// failure.
void rule(int& failures, bool ok, const std::string& sentence, int line) {
  logSelfTestRule(ok, kTag, "FAIL", sentence, failures, __FILE__, line);
}
// A macro because __LINE__ must be that of the rule being checked; inside the helper it would be
// the same line for every rule. It needs a variable named failures in the scope where it is used.
#define BOUNDS_RULE(ok, sentence) rule(failures, (ok), (sentence), __LINE__)

// The E2EE table is one instance for the whole process, so keys left by one section would count in
// the next. With the largest possible cut-off, a key of any age counts as created before it. Owner
// entries are kept by the node and are not touched here.
void forgetAllSessions() { E2EE::instance().forgetCreatedBefore(std::numeric_limits<std::int64_t>::max()); }

// Whether the message is of that "type".
bool isType(const std::string& text, const std::string& type) {
  // A plain text search, not a parse: it matches only compact JSON with no space around the colon.
  return text.find("\"type\":\"" + type + "\"") != std::string::npos;
}

// Fills the digits from the right, four bits at a time, so short numbers keep their leading zeros:
// 26 gives "0000001a". The result always has the 8 lowercase digits a transferId needs.
std::string hex8(unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, n >>= 4) out[static_cast<std::size_t>(i)] = digits[n & 0xF];
  return out;
}

using Bytes = std::vector<unsigned char>;

// A header frame is the byte 0x01 followed by the JSON text. The vector starts out filled with
// 0x01 and the copy begins at index 1, so only the first byte keeps that value.
Bytes headerFrame(const std::string& json) {
  Bytes f(json.size() + 1, 0x01);
  std::copy(json.begin(), json.end(), f.begin() + 1);
  return f;
}

// A chunk frame is 0x02, the chunk index in four bytes with the highest first, then the data.
// Index 1 with 600 bytes gives 02 00 00 00 01 and 600 times 'Z', 605 bytes in all.
Bytes chunkFrame(std::uint32_t index, std::size_t n) {
  Bytes f{0x02, static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
          static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
  f.insert(f.end(), n, 'Z');
  return f;
}

bool anyContains(const std::vector<std::string>& sent, const std::string& text) {
  for (const std::string& m : sent)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// Collects what the node would have sent. take() empties the list as it returns it, so a section
// that calls it first sees only its own messages; the mutex allows the hook to run on another
// thread than the test.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> sent;
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lk(lock);
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }
};

}  // namespace

// Returns the number of failed rules. The sections share one node and the process-wide key table
// and run in a fixed order, so each one clears the sessions, transfers and recorded messages that
// would disturb the next. As a member it can reach the node's tables, but it takes their locks
// like any other code.
int PrinterNodeApp::runTransferBoundsSelfTest() {
  int failures = 0;

  {
    // A request fits when the budget less the others' claims still holds it.
    auto fits = [](std::uint64_t budget, std::uint64_t others, std::uint64_t request) {
      // The comparison comes first because the subtraction is unsigned: with a budget of 1000 and
      // 1200 claimed by others it would wrap to a huge number and admit anything. That is why even
      // a request of 0 is expected to fail there.
      return others <= budget && budget - others >= request;
    };
    BOUNDS_RULE(fits(1000, 700, 300) && !fits(1000, 700, 301) && fits(1000, 0, 1000) && !fits(1000, 1200, 0),
                "the byte budget admits exactly what fits beside the others");
  }

  {
    bool ok = E2EE::validTransferId("0a1b2c3d") && E2EE::validTransferId("ffffffff");
    // One bad id for each way to fail: upper case, seven characters, nine characters, a letter
    // past f, nothing at all, and a path.
    for (const char* bad : {"0A1B2C3D", "0a1b2c3", "0a1b2c3d0", "0a1b2c3g", "", "../../x"})
      ok = ok && !E2EE::validTransferId(bad);
    BOUNDS_RULE(ok, "a transferId is exactly 8 lowercase hex characters");
  }

  // Report journal: the removal of sent lines, on plain lists.
  std::vector<std::string> journal;
  for (int n = 0; n < 40; ++n) journal.push_back("{\"jobId\":\"#TRK-" + std::to_string(n) + "\"}");
  const std::vector<std::string> batch(journal.begin(), journal.begin() + 20);
  {
    // The second removal must find nothing. If lines were removed by count instead of by content,
    // it would take entries 20 to 39, which were never sent.
    std::vector<std::string> lines = journal;
    removeSentLines(lines, batch);
    removeSentLines(lines, batch);
    BOUNDS_RULE(lines.size() == 20 && lines.front() == journal[20] && lines.back() == journal[39],
                "two flushes of the same batch remove it once and lose no unsent journal line");
  }
  {
    // The fresh line is in the journal but not in the batch, as when a job is journalled between
    // the sending of a batch and its removal.
    const std::string fresh = "{\"jobId\":\"#TRK-new\"}";
    std::vector<std::string> lines{journal[0], journal[1], fresh};
    removeSentLines(lines, {journal[0], journal[1]});
    BOUNDS_RULE(lines == std::vector<std::string>{fresh}, "a line journalled while the batch was in flight is kept");
  }

  // The scratch node: never started, so nothing runs and nothing connects.
  QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/tarnwick_bounds_XXXXXX"));
  // Without a directory the node cannot be built, so this is recorded as a failed rule and the
  // remaining sections are skipped.
  if (!scratch.isValid()) {
    BOUNDS_RULE(false, "a scratch directory for the bounds test");
    return failures;
  }
  NodeConfig config;
  config.signalingUrl = "ws://127.0.0.1:1/api/ws";
  config.apiUrl = "http://127.0.0.1:1";
  // Kept alive past the test: nothing of it may outlive a late callback.
  PrinterNodeApp* node = new PrinterNodeApp(config, scratch.path());
  // Shared with the hook, because the node outlives this function and a reference to a local would
  // dangle in a late call.
  auto recorder = std::make_shared<Recorder>();
  node->sendHook = [recorder](const std::string& text) {
    std::lock_guard<std::mutex> lk(recorder->lock);
    recorder->sent.push_back(text);
  };
  node->activateForTest("outlet-b1");

  {
    // Setting the flag by hand imitates a flush already under way. The first call must leave it
    // set, since it belongs to the other flush; after it is cleared, the second call runs and must
    // clear it again itself.
    node->journalFlushing.store(true);
    node->flushJobJournal(true);
    const bool stayedSet = node->journalFlushing.load();
    node->journalFlushing.store(false);
    node->flushJobJournal(true);
    BOUNDS_RULE(stayedSet && !node->journalFlushing.load(),
                "flushJobJournal does not run beside another flush, and releases its guard");
  }
  forgetAllSessions();

  std::string phoneKey;
  IdentityKey::generate(phoneKey);
  const std::string phonePub = IdentityKey::publicB64(phoneKey);
  // Sends a handshake through the same entry point as real signalling text. All simulated phones
  // use one public key and differ only in their "from" id.
  auto hello = [&](const std::string& transferId, const std::string& from) {
    node->handleWebSocketMessage("{\"type\":\"E2EE_HELLO\",\"transferId\":\"" + transferId + "\",\"pub\":\"" +
                                     phonePub + "\",\"from\":\"" + from + "\"}",
                                 {}, false);
  };
  E2EE& table = E2EE::instance();
  // Hands a plain frame straight to the transfer code, past the relay's decryption. The key is
  // "ws-" plus the transferId for a relay upload and the bare peer id for a P2P one.
  auto feed = [&](const std::string& key, const Bytes& frame) { node->handleIncomingFrame(key, frame); };
  // Gives the buffer's size and capacity. A missing transfer gives 0 and 0, the same as an empty
  // one, so holds() is needed to tell the two apart.
  auto probe = [&](const std::string& key) {
    std::lock_guard<std::mutex> lk(node->transfersMutex);
    auto it = node->transfers.find(key);
    return it == node->transfers.end() ? std::make_pair(std::size_t{0}, std::size_t{0})
                                       : std::make_pair(it->second.buffer.size(), it->second.buffer.capacity());
  };
  auto holds = [&](const std::string& key) {
    std::lock_guard<std::mutex> lk(node->transfersMutex);
    return node->transfers.count(key) != 0;
  };
  auto setBudget = [&](std::uint64_t bytes) {
    std::lock_guard<std::mutex> lk(node->transfersMutex);
    node->inFlightBudget = bytes;
  };

  // An abandoned relay upload.
  recorder->take();
  {
    // Read before the first frame, so at t + 30000 the transfer has been idle for 30 s at most.
    // The later sweep adds 61000 to a fresh reading and is surely past the limit of 60 s; no real
    // waiting is needed.
    const std::int64_t t = steadyMs();
    hello("0a0b0c0d", "peerA");
    feed("ws-0a0b0c0d", headerFrame("{\"token\":\"#TRK-ABANDON\",\"fileName\":\"x.pdf\",\"fileSize\":\"1000\"}"));
    feed("ws-0a0b0c0d", chunkFrame(0, 100));
    const auto held = probe("ws-0a0b0c0d");
    // 1000 bytes are declared and 100 have arrived: a capacity under 1000 shows that the claim is
    // only counted, not reserved in memory.
    BOUNDS_RULE(held.first == 100 && held.second < 1000,
                "a header within budget claims its declared size without allocating it");
    BOUNDS_RULE(node->sweepIdleTransfers(t + 30000) == 0 && holds("ws-0a0b0c0d"),
                "a transfer idle for 30 s is left alone");
    BOUNDS_RULE(node->sweepIdleTransfers(steadyMs() + 61000) == 1 && !holds("ws-0a0b0c0d"),
                "an abandoned relay upload is swept after 60 s idle, its buffer dropped");
    bool owned = false;
    {
      std::lock_guard<std::mutex> lk(node->sessionOwnersMutex);
      owned = node->sessionOwners.count("0a0b0c0d") != 0;
    }
    BOUNDS_RULE(!table.hasKey("0a0b0c0d") && !owned,
                "sweeping an abandoned relay upload forgets its E2EE key and owner");
    const std::vector<std::string> sent = recorder->take();
    BOUNDS_RULE(anyContains(sent, "\"refusal\":\"corrupt\"") && anyContains(sent, "#TRK-ABANDON"),
                "a swept upload's phone, if still there, is told to resend");
  }

  // Relay session idle expiry.
  forgetAllSessions();
  recorder->take();
  hello("1a1b1c1d", "peerB");
  {
    const std::int64_t s = E2EE::clockMs();
    const bool existed = table.hasKey("1a1b1c1d");
    const bool keptAt30 = table.expireIdle(s + 30000, 60000).empty() && table.hasKey("1a1b1c1d");
    BOUNDS_RULE(existed && keptAt30, "a relay key used 30 s ago is kept");
    const std::vector<std::string> gone = table.expireIdle(s + 61000, 60000);
    BOUNDS_RULE(gone == std::vector<std::string>{"1a1b1c1d"} && !table.hasKey("1a1b1c1d"),
                "a relay key whose upload never sent a frame expires after 60 s idle");
  }

  // The in-flight budget, first among the uploads of one phone.
  setBudget(1000);
  recorder->take();
  {
    {
      std::lock_guard<std::mutex> lk(node->sessionOwnersMutex);
      // Entered by hand so that all three uploads belong to one phone without a handshake for
      // each.
      for (const char* id : {"00000001", "00000002", "00000003"}) node->sessionOwners[id] = "peerS";
    }
    // A refused transfer can stay in the table with its flag set, so finding the key is not
    // enough.
    auto admitted = [&](const std::string& key) {
      std::lock_guard<std::mutex> lk(node->transfersMutex);
      auto it = node->transfers.find(key);
      return it != node->transfers.end() && !it->second.refusedForBudget;
    };
    // Of 1000 bytes the first upload claims 800. The second asks for 300, which would make 1100,
    // and is refused; the single message shows that the first drew no reply.
    feed("ws-00000001", headerFrame("{\"token\":\"#TRK-A\",\"fileSize\":\"800\"}"));
    feed("ws-00000002", headerFrame("{\"token\":\"#TRK-B\",\"fileSize\":\"300\"}"));
    const std::vector<std::string> sent = recorder->take();
    BOUNDS_RULE(sent.size() == 1 && isType(sent[0], "DELIVERY_FAILED") && anyContains(sent, "#TRK-B") &&
                    anyContains(sent, "receiving other documents") && probe("ws-00000002").second == 0,
                "a header over the byte budget is refused with DELIVERY_FAILED, nothing reserved");
    feed("ws-00000002", chunkFrame(0, 300));
    BOUNDS_RULE(probe("ws-00000002").first == 0, "chunks of a refused transfer are not buffered");
    recorder->take();
    // 800 and 200 make exactly 1000. This passes only if the refused upload left no claim behind.
    feed("ws-00000003", headerFrame("{\"token\":\"#TRK-C\",\"fileSize\":\"200\"}"));
    BOUNDS_RULE(recorder->take().empty() && admitted("ws-00000003"),
                "a header that exactly fills the budget is admitted");
    for (const char* key : {"ws-00000001", "ws-00000002", "ws-00000003"}) node->dropTransfer(key);
    {
      std::lock_guard<std::mutex> lk(node->sessionOwnersMutex);
      for (const char* id : {"00000001", "00000002", "00000003"}) node->sessionOwners.erase(id);
    }
    // No fileSize is given, so the budget can only act as data arrives: 600 bytes fit, 1200 do
    // not, and what was already held must go too.
    feed("peerD", headerFrame("{\"token\":\"#TRK-D\"}"));
    feed("peerD", chunkFrame(0, 600));
    feed("peerD", chunkFrame(1, 600));
    const std::vector<std::string> grown = recorder->take();
    BOUNDS_RULE(anyContains(grown, "#TRK-D") && anyContains(grown, "receiving other documents") &&
                    probe("peerD").first == 0,
                "an undeclared upload growing past the budget is refused and wiped");
    node->dropTransfer("peerD");
  }
  // Back to 256 MiB, so that the small budget does not decide the later sections.
  setBudget(268435456);

  // The declared size.
  feed("peerE", headerFrame("{\"token\":\"#TRK-E\",\"fileSize\":\"5\"}"));
  // Ten bytes for a declared five. The buffer must end up empty with no capacity, not cut to the
  // first five bytes.
  feed("peerE", chunkFrame(0, 10));
  {
    const auto held = probe("peerE");
    BOUNDS_RULE(held.first == 0 && held.second == 0, "bytes beyond the declared size are not held");
  }
  node->dropTransfer("peerE");

  // Relay sessions.
  forgetAllSessions();
  recorder->take();
  for (const char* id : {"0A1B2C3D", "0a1b2c3", "0a1b2c3d0", "zzzzzzzz"}) hello(id, "peerF");
  {
    const std::vector<std::string> sent = recorder->take();
    int failed = 0;
    int ready = 0;
    for (const std::string& m : sent) {
      failed += isType(m, "E2EE_FAILED") ? 1 : 0;
      ready += isType(m, "E2EE_READY") ? 1 : 0;
    }
    // Each of the four ids must get exactly one reply, at least one of them E2EE_FAILED and none
    // E2EE_READY, and no key may be left behind.
    BOUNDS_RULE(sent.size() == 4 && failed >= 1 && ready == 0 && table.keyCount() == 0,
                "an E2EE_HELLO with a transferId that is not 8 lowercase hex is refused");
  }
  forgetAllSessions();
  {
    // 32 phones with one session each fill the table. The next hello comes from peerK0, which
    // already holds one and so has no fewer than the others; a phone without a session would not
    // test the refusal.
    for (unsigned i = 0; i < 32; ++i) hello(hex8(i), "peerK" + std::to_string(i));
    int ready = 0;
    for (const std::string& m : recorder->take()) ready += isType(m, "E2EE_READY") ? 1 : 0;
    // A full table is shared only with a phone holding fewer than another.
    hello("fedcba98", "peerK0");
    const std::vector<std::string> sent = recorder->take();
    BOUNDS_RULE(ready == 32 && table.keyCount() == 32 && sent.size() == 1 && isType(sent[0], "E2EE_FAILED") &&
                    !table.hasKey("fedcba98"),
                "E2EE_HELLO beyond MAX_LIVE_KEYS live sessions is answered E2EE_FAILED");
  }
  forgetAllSessions();
  node->pruneE2eeOwners();

  // A last frame that cannot be decrypted; long enough for the relay policy
  // (nonce and tag), which drops a shorter one before any decryption.
  recorder->take();
  hello("2a2b2c2d", "peerG");
  feed("ws-2a2b2c2d", headerFrame("{\"token\":\"#TRK-G\",\"fileSize\":\"50\"}"));
  {
    // The four bytes after the first are the transferId 2a2b2c2d in binary, which ties the frame
    // to the session opened above.
    std::vector<unsigned char> frame{0x23, 0x2A, 0x2B, 0x2C, 0x2D};
    frame.insert(frame.end(), 28, 'z');
    node->handleWebSocketMessage(std::string(), frame, true);
    const std::vector<std::string> sent = recorder->take();
    BOUNDS_RULE(!table.hasKey("2a2b2c2d") && !holds("ws-2a2b2c2d") && anyContains(sent, "#TRK-G") &&
                    anyContains(sent, "\"refusal\":\"corrupt\""),
                "a last frame that fails to decrypt forgets its key and drops the transfer");
  }

  // The reconnect clean-up.
  hello("3a3b3c3d", "peerH");
  feed("ws-3a3b3c3d", headerFrame("{\"token\":\"#TRK-H\",\"fileSize\":\"50\"}"));
  feed("peerP2P", headerFrame("{\"token\":\"#TRK-P\",\"fileSize\":\"50\"}"));
  // One millisecond ahead, so that sessions opened within the current millisecond still count as
  // older than the reconnect.
  node->dropRelaySessionsBefore(steadyMs() + 1);
  BOUNDS_RULE(!holds("ws-3a3b3c3d") && holds("peerP2P") && !table.hasKey("3a3b3c3d"),
              "a signalling reconnect drops the old socket's relay transfers and keys, not P2P ones");

  node->dropTransfer("peerP2P");
  forgetAllSessions();
  // The node stays alive after the test; without its hook it no longer writes to the recorder.
  node->sendHook = nullptr;
  return failures;
}

// The library is compiled in units of several sources: the macro ends here.
#undef BOUNDS_RULE
