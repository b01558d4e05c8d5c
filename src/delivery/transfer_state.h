#pragma once
// One upload in progress, kept in the node's table of uploads by its transfer
// key (the data-channel peer id, or "ws-" and the relay transfer id as 8
// lowercase hex digits). A plain record: the frame paths only ever move it.
#include <cstdint>
#include <string>
#include <vector>

// The most one document may hold, declared or received (50 MiB).
constexpr std::uint64_t kTransferDocumentLimit = 52428800;

// The longest upload header the node reads (8 KiB): a real one is a few
// hundred bytes; a longer one is refused unread.
constexpr std::size_t kTransferHeaderLimit = 8192;

// The longest job token the node keeps, as the jobs file, the outbox and
// reconciliation do: a longer one is refused with an answer.
constexpr std::size_t kJobTokenBytesMax = 128;

// The most of a token a refusal echoes back.
constexpr std::size_t kEchoedTokenBytes = 64;

// A relay upload's key: "ws-" and the relay transfer id.
inline bool isRelayTransferKey(const std::string& key) { return key.compare(0, 3, "ws-") == 0; }

struct TransferState {
  std::string token;                  // the job's token; "#TRK-P2P" when the header has none
  std::string phone;                  // the phone it comes from (see transferPhone); empty: the key stands for it
  std::string owner;                  // the header's "owner"
  std::string fileName;               // "print_document.pdf" when the header has none
  double amount = 10.0;               // the header's "amount"
  std::string printSettings;          // the header's "printSettings" object, braces included
  std::vector<unsigned char> buffer;  // the bytes so far, grown with them; its capacity counts against the budget
  bool oversized = false;             // refused as too large (declared, or grown past the limit)
  std::uint32_t nextChunk = 0;        // index of the chunk frame expected next
  bool lost = false;                  // a chunk out of order, or more bytes than declared
  std::int64_t fileSize = -1;         // the declared size; -1 when not declared or unreadable
  std::string sha256;                 // the declared digest, as given
  std::string jobSecret;              // the header's "jobSecret"
  bool resend = false;                // "resend" reads exactly "true"
  bool staged = false;                // "staged" reads exactly "true"
  std::int64_t createdMs = 0;         // steady clock when the header arrived
  std::int64_t lastFrameMs = 0;       // steady clock of the last header or chunk handled
  bool refusedForBudget = false;      // refused because the in-flight budget could not hold it
  bool freeReprint = false;           // a free-reprint copy (set by readReprintHeaderFields)
  std::string reprintPages;           // the pages of a free reprint, at most 512 bytes
  // The pace the upload must keep (kept across a repeated header, which is
  // no progress): the bytes taken since the first header, and that count
  // and the clock at the start of the current window.
  std::uint64_t movedBytes = 0;
  std::uint64_t paceMarkBytes = 0;
  std::int64_t paceMarkMs = 0;
  bool slow = false;  // the last window it was judged over fell below the floor
  // Bytes of the declared size given up to other phones that asked for the
  // budget while this phone held more than its share: the declaration then
  // claims only fileSize less these (never less than the buffer holds).
  std::uint64_t heldBack = 0;
};

// The slowest an upload may move while another phone waits for the budget:
// 16 KiB/s, judged over 30 s windows. Slower, or stalled, it is ended as busy
// when a phone asked for no more than its share and found no room (the
// slowest holding most first); alone, a slow line keeps its upload.
constexpr std::uint64_t kUploadFloorBytesPerSecond = 16384;
constexpr std::int64_t kUploadFloorWindowMs = 30000;

// A phone ended for its pace is refused new uploads for a minute (the busy
// refusal says "Try again in a minute"), so its share goes to the phone that
// waited rather than straight back to it.
constexpr std::int64_t kPaceCoolDownMs = 60000;

// A phone refused for the budget counts as waiting for it this long.
constexpr std::int64_t kBudgetWaitMs = 60000;

// The most phones remembered as waiting or cooling down; past it, the
// oldest entry goes.
constexpr std::size_t kBudgetPhonesRemembered = 256;

// Sets freeReprint and reprintPages from the whole header text: a reprint
// only when the header parses as a JSON object whose own "freeReprint" is the
// literal true; its "reprintPages" kept when a string of at most 512 bytes.
// Both are reset first; a null state does nothing.
void readReprintHeaderFields(const std::string& headerText, TransferState* state);
