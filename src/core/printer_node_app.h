#pragma once
// The node's application object: one per process, built by main once the
// configuration is known, started after the main window exists, stopped when
// the event loop ends and then deleted. It owns the node's network side (the
// signalling connection, the WebRTC manager, the spool tracker, the delivery
// book, the job outbox, the upload and relay-session books, the activation and
// credential state and the settings stores) and reaches the window only
// through a NodeEvents pointer that it does not own.
//
// Two modes: without a state folder (the normal run) its settings live in the
// per-user store of organisation "tarnwick"; with one (self-tests give each
// instance a scratch folder) every settings store is an INI file there, and
// the node's files live there too.
#include <QSet>
#include <QString>
#include <QVector>

#include <QJsonObject>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/node_config.h"
#include "core/relay_policy.h"
#include "delivery/transfer_state.h"
#include "foundation/call_gate.h"
#include "foundation/thread_group.h"
#include "foundation/tw_thread.h"
#include "health/node_health.h"
#include "identity/node_identity.h"
#include "identity/secure_store.h"
#include "jobs/job_recovery.h"
#include "jobs/print_job_record.h"
#include "net/native_websocket_client.h"

class JobOutbox;
class NodeEvents;
struct PaymentVerdict;
struct RefundAnswer;
class PrintSpooler;
class QSettings;
class WebRtcManager;
struct ReportedPrinter;
struct ServerOpenJob;
struct OutboxEvent;
struct OutboxSendResult;
struct OutboxVerdict;
struct ReprintHold;
enum class ReprintState : int;
enum class RemoteOutcome : int;

// Overwrites every byte the buffer's storage holds with zeros (in a way the
// compiler may not drop), then empties it and releases the storage: size and
// capacity 0. For documents and partial uploads that are dropped.
void secureZeroBytes(void* data, std::size_t n);
// Moves the bytes into a QByteArray and leaves the buffer as wipeBuffer does;
// the buffer's pages are zeroed and given back as they are copied, so that
// the document is never resident twice.
QByteArray takeBuffer(std::vector<unsigned char>& buffer);
// Appends the bytes to into (whose capacity the caller reserved, or it grows
// as a vector does) and leaves the buffer as takeBuffer does.
void moveBufferInto(std::vector<unsigned char>& buffer, std::vector<unsigned char>& into);
template <class Alloc>
void wipeBuffer(std::vector<unsigned char, Alloc>& buffer) {
  // Bytes past the size (a buffer that shrank) still hold document bytes:
  // bring them inside the size without reallocating, then zero everything.
  buffer.resize(buffer.capacity());
  if (!buffer.empty()) secureZeroBytes(buffer.data(), buffer.size());
  std::vector<unsigned char, Alloc> empty(buffer.get_allocator());
  buffer.swap(empty);
}

// The compact UTF-8 text of a JSON object, members in key order.
std::string compactJson(const QJsonObject& object);

// The job-report journal's file: in the configured state folder (never the
// data-folder fallback), else beside the node's settings file.
QString jobJournalPath(const QString& stateFolder);
struct JournalHead;

class PrinterNodeApp {
 public:
  // A received document whose "received" job event waits until its job is
  // saved, with the job's later events queued behind it.
  struct PendingReceived {
    QJsonObject fields;
    std::vector<std::pair<std::string, QJsonObject>> deferred;  // (kind, payload), at most 16
  };

  // An empty state folder selects the normal run. Starts no thread and opens
  // no connection.
  PrinterNodeApp(const NodeConfig& config, const QString& stateDir);
  explicit PrinterNodeApp(const NodeConfig& config);
  // Stops the node, then drops the WebRTC peers before the WebSocket client
  // and the received-event books before the outbox.
  ~PrinterNodeApp();
  PrinterNodeApp(const PrinterNodeApp&) = delete;
  PrinterNodeApp& operator=(const PrinterNodeApp&) = delete;

  // --- Lifecycle --------------------------------------------------------------
  void start();
  // Ends and joins every thread that works for the node; when it returns no
  // thread of the node touches it or its window. May be called again.
  void stop();
  // Stores the window (or a self-test double; null removes it). Change it only
  // while no network thread runs: it is read without a lock.
  void setMainWindow(NodeEvents* events);
  std::shared_ptr<PrintSpooler> getSpooler() const;

  // --- Settings and files -----------------------------------------------------
  // The state folder, or the node data folder in the normal run.
  QString stateDir() const;
  // Each a new store; the caller reads or writes and lets it go (and syncs
  // when it needs the write on disk).
  std::unique_ptr<QSettings> nodeSettings() const;
  std::unique_ptr<QSettings> accountSettings() const;
  std::unique_ptr<QSettings> printerSwitchSettings() const;
  QString printerSwitchFile() const;

  // --- Small members ----------------------------------------------------------
  // Shop codes are issued by the server at sign-in: refused, logged, nothing
  // changes.
  void reconnectWithShopcode(const std::string& shopcode);
  void setCommandsNudgeHandler(std::function<void()> handler);
  // text must have static lifetime.
  void markStage(const char* text);

  // --- Activation and stored credentials (activation.cpp) -----------------------
  // 0 inactive, 1 active (serving its outlet), 2 suspended.
  int activation() const;
  int inactiveReason() const;
  bool isActive() const;
  bool hasDeviceCredentials() const;
  std::uint64_t currentGeneration() const;
  std::string shopcode() const;
  std::string priorShopcode() const;
  // What the sign-in dialog pre-fills as the outlet to take over.
  std::string takeoverDefault() const;
  // The sentence that refuses a new sign-in before any network use; "" when
  // one may go ahead.
  std::string signInRefusal() const;
  std::string activationStatusLine() const;
  void activate(const std::string& outlet, const std::string& deviceId, const std::string& refreshToken,
                const std::string& accessToken, std::int64_t accessLifetimeMs);
  // activate with fixed test credentials and a 30-minute access token; only
  // on a node with a scratch state folder (refused, and nothing changes,
  // otherwise).
  void activateForTest(const std::string& outlet);
  void deactivate(InactiveReason reason);
  // What holds a sign-out back, for the window to name: job events still to
  // be sent (count of them), finished jobs' ledger entries still to be sent,
  // or money the window holds.
  struct SignOutHold {
    enum class Kind { None, JobEvents, LedgerEntries, Money };
    Kind kind = Kind::None;
    std::size_t count = 0;
  };
  // The owner's sign-out; false (refusal set when given, and what holds it
  // back in hold when given) while job events, job reports or money of this
  // outlet would be lost.
  bool signOut(std::string* refusal, SignOutHold* hold = nullptr);
  // Whether the signalling connection to the service is up now (any thread).
  bool signallingConnected() const { return webSocket.connected.load(); }
  void wakeActivationWaiters();
  // One credential by name, sealed for the current user (in the state
  // folder's "node.ini" when there is one).
  bool storeSealed(const std::string& name, const std::string& value) const;
  std::string loadSealed(const std::string& name, SecureStore::CredentialRead* outcome) const;
  void eraseSealed(const std::string& name) const;
  // Re-stamps the outbox (true) or the journal (false) with the outlet served
  // (or the prior one) when stampNow; does nothing otherwise.
  void stampIfEmpty(bool outbox, bool stampNow);
  // The outbox file (true) or the journal (false), and the file beside it
  // that names the outlet its records belong to: the binding lives with the
  // data, so a settings file set aside does not free the records.
  QString stampedDataFile(bool outbox) const;
  void bindStampFile(bool outbox, const std::string& stamp) const;
  // At start: a stamp the settings lost is taken back from the data's own
  // binding; records an earlier build left unbound are bound to the stamp;
  // records no one can tell the shop of are kept apart.
  void restoreStampsFromFiles();
  // Moves records whose shop is not known for certain away from the queue
  // (kept beside it, never sent), with an ERROR that says why.
  void keepRecordsApart(bool outbox, const std::string& why);
  // The scheme and authority every "/api/..." path is appended to; "" when
  // the configuration gives none.
  std::string apiOrigin() const;

  // --- Access tokens (access_tokens.cpp) ----------------------------------------
  enum class RefreshOutcome : int { Refreshed = 0, Failed = 1, Revoked = 2, AccountSuspended = 3 };
  // A usable access token, refreshing first when due; "" when not active or
  // none can be had. Blocks on the network when a refresh is due: never call
  // it on the GUI thread.
  std::string currentAccessToken();
  // The access token a device-API request was answered 401 with (empty:
  // the current one).
  void invalidateAccessToken(const std::string& presented);
  // One refresh without the retry gap; true when it gave new tokens.
  bool refreshAccess();
  RefreshOutcome refreshOnce(std::uint64_t* generation, int* httpStatus);
  void applyRefreshOutcome(RefreshOutcome outcome, std::uint64_t generation);
  // The first 16 hex digits of the token's SHA-256: what logs and the
  // rotation record carry instead of the token.
  static std::string refreshTokenRef(const std::string& token);
  // 22 base64url characters (128 random bits).
  static std::string newRotationId();
  // Replaces the token exchange (self-tests only; empty restores it). Set
  // only while no other thread uses this node.
  void setTokenTransport(std::function<std::pair<int, std::string>(const std::string& body)> transport);

  // --- Enrolment and sign-in (enrolment.cpp) --------------------------------------
  // Each blocks on one HTTP request: never on the GUI thread. Every pointer
  // may be null.
  // The owner's enrolment with an outlet code and an enrolment code.
  bool enrolWithCode(const std::string& outlet, const std::string& code, std::string* error);
  // One enrolment request; status: the HTTP status (0 no reply, 409 refused
  // here for another outlet's waiting records).
  bool enrolDevice(const std::string& outlet, const std::string& code, std::string* error, int* status);
  // Asks the service to send a one-time code to an e-mail address or phone.
  bool requestPhoneOtp(const std::string& contact, std::string* error);
  // Signs in with the contact and its one-time code; a non-empty takeover
  // names the outlet to take over.
  bool claimWithPhone(const QString& login, const QString& code, const QString& outletName,
                      const QString& takeoverShopcode, QString* refusal, QString* outletNameOut,
                      QString* reasonWord, int* httpStatus);
  // Trimmed, ASCII lower-cased, [a-z0-9-]{3,64}; "" when not an outlet code.
  static std::string normalizeTakeoverShopcode(const std::string& text);
  // The outlet whose unsent job events or job reports wait, when it is not
  // outlet; "" otherwise.
  std::string pendingShopOtherThan(const std::string& outlet);
  // How many unsent job events and job reports belong to outlet.
  std::int64_t unsentReportsFor(const std::string& outlet);
  // Presents a pending enrolment code (never-set-up nodes only).
  void tryEnrolFromSettings();
  // Replaces the sign-in request (self-tests only; empty restores it).
  void setSignInTransport(std::function<std::pair<int, std::string>(const std::string& body)> transport);
  // Signs the node in to a claimed enrolment (30-minute access token); false
  // with a reason when it cannot take it now.
  bool adoptClaimedDevice(const std::string& outlet, const std::string& deviceId, const std::string& refreshToken,
                          const std::string& accessToken, const std::string& identityWord,
                          std::string* reason = nullptr);
  // A scratch node adopts a claim through the announcer; failed rules.
  static int runClaimAdoptSelfTest(const NodeConfig& config, const QString& folder);
  // Hands the claim announcer's self-test that test, run on a fresh scratch
  // folder with a configuration whose endpoints lead nowhere.
  static void installClaimAdoptSelfTest();
  // Whether and which outlet the node serves, on scratch nodes; failed rules.
  static int runActivationSelfTest();

  // --- Payments (payments/node_payments.cpp) ---------------------------------------
  PaymentVerdict checkPaymentForPrint(const std::string& token, const std::string& digest, bool claim,
                                      int docPages);
  // pagesPrinted < 0 leaves the count out.
  RefundAnswer requestItemRefund(const std::string& token, const std::string& reason, int pagesPrinted);
  // One refund request on a detached thread; done (when set) runs once on that
  // thread with (true, amount), (false, 0) for a job without an online
  // payment, or (false, -1) for any other failure.
  void refundPaymentForJob(const std::string& token, const std::string& reason,
                           std::function<void(bool refunded, std::int64_t amountPaise)> done);

  // --- Identity key (identity_registration.cpp) -----------------------------------
  std::string identityOfferFields(const std::string& outlet, const std::string& credential) const;
  bool identityRegisteredFor(const std::string& deviceId) const;
  void noteIdentityReply(const std::string& reply, const std::string& deviceId, const char* context);
  bool hasIdentityKey() const;
  // Standard base64 of the public point; "" without a key.
  std::string identityPublicKeyB64() const;
  // The device code of the public point; "" without a key.
  std::string identityDeviceCode() const;
  // The announce signature over this node's own device code only; "" else.
  std::string signClaimAnnounce(const std::string& code, std::int64_t ts) const;
  // "&idp=" and the identity proof over exactly this outlet and access
  // token; "" when the node has no identity key.
  std::string identityProofQuery(const std::string& outlet, const std::string& accessToken) const;

  // --- Signalling ---------------------------------------------------------------
  // Hook, else a connected socket, else dropped without a log line.
  void sendWebSocketMessage(const std::string& text);
  // One whole message of the signalling socket, on its dispatcher thread.
  void handleWebSocketMessage(const std::string& text, const std::vector<unsigned char>& bytes, bool binary);
  // The window's printer list to the phones, then its availability.
  void sendPrinterList();
  // The window let go of a job's document before it printed.
  void noteCopyReleased(const std::string& token);
  // The window refused to hold a delivered document: the token's hold goes
  // back to unknown, so a later send of it is judged as a new delivery.
  void forgetRefusedDelivery(const std::string& token);
  // Cuts everything that belongs to the outlet served: the socket, the
  // WebRTC peers, every upload (wiped) and every relay key.
  void dropShopConnections();
  // Drops the relay uploads and relay keys made before tMs (steady ms).
  void dropRelaySessionsBefore(std::int64_t tMs);
  void watchdogLoop();

  // --- Relay sessions -------------------------------------------------------------
  // The longest sender id the relay's stamp may carry; a message with a
  // longer one is refused.
  static constexpr std::size_t kSenderIdBytesMax = 128;
  void handleE2eeHello(const std::string& text);
  // The acceptance rule of a HELLO: 0 accept, 1 no sender (ignore), 2 refuse
  // (another phone holds the live transfer).
  static int judgeE2eeHello(const std::string& owner, bool live, const std::string& from);
  std::string e2eeReadyMessage(const std::string& transferId, const std::string& phonePublicKey,
                               const std::string& nodePublicKey, const std::string& from) const;
  // Forgets the owner of every transfer that has no relay session.
  void pruneE2eeOwners();

  // --- The owner's printer switch (printer_switch.cpp) ---------------------------
  // Reads the store once per object; the caller holds the switch mutex.
  void loadPrinterSwitchLocked() const;
  // The keys switched off for the outlet served; empty when none is served.
  QSet<QString> switchedOffKeys() const;
  // 32 lower-case hex digits, made once per PC.
  QString printerKeySalt() const;
  // The service's set for the outlet served: printer keys only, at most 64;
  // the handler runs (outside the lock) only when the set really changed.
  void setSwitchedOffKeys(const QSet<QString>& keys);
  // Empty callables remove them.
  void setSwitchedOffChangedHandler(std::function<void()> handler);
  void setReportedPrintersProvider(std::function<QVector<ReportedPrinter>()> provider);
  // No value while no provider is installed.
  std::optional<QVector<ReportedPrinter>> reportedPrinters() const;
  static int runPrinterSwitchSelfTest();

  // --- Remote decisions (decisions_fetch.cpp) ---------------------------------------
  // reason: a short word for the log; null reads as "asked". Returns at once;
  // requests during a fetch fold into one more fetch.
  void requestDecisionsFetch(const char* reason);
  // The fetch thread's body.
  void runDecisionsFetches();
  // One fetch; true when a reply was read and parsed (even an empty list).
  bool fetchDecisionsOnce();

  // --- Delivery -----------------------------------------------------------------
  void handleIncomingFrame(const std::string& key, const std::vector<unsigned char>& frame);
  // Removes the upload and wipes its buffer; an unknown key does nothing.
  void dropTransfer(const std::string& key);
  void seedDeliveryBook();
  void onJobSaved(const PrintJobRecord& record);
  // Tells the service, on a worker and with retries, that this outlet holds
  // the job under that intake digest; returns at once.
  void recordIntake(const std::string& token, const std::string& intakeDigest);
  // Asks the service once whether a resent document is the one it recorded;
  // false with the refusal word otherwise. Blocks: never on the GUI thread.
  bool verifyResend(const std::string& token, const std::string& intakeDigest, std::string& refusal);
  // Keeps the job's "received" fields until its record is first saved.
  void noteReceivedPending(const TransferState& state, const std::string& intakeDigest);
  // Uploads idle for more than 60 s are dropped (their phones told) and idle
  // relay sessions expire; returns how many uploads went.
  int sweepIdleTransfers(std::int64_t nowMs);
  // Whether the job's document came over the relay (at most 512 notes).
  void noteTransport(const std::string& token, bool relay);
  // "DOC_ACK" for a relay job notice, to the client behind "ws-".
  void sendDocumentAck(const std::string& peer, const std::string& token, const std::string& fileName);
  // A target (not "unknown") addresses the refusal to that client alone.
  void sendDeliveryRefusal(const std::string& token, const std::string& refusal, const std::string& reason,
                           const std::string& target = std::string());
  // Takes a complete upload on; its bytes are wiped on every path.
  void acceptDelivery(TransferState state);
  // Marks the resent job held and asks the service on a worker whether it is
  // the document recorded before; the prior state comes back on a refusal.
  void verifyResendInBackground(TransferState state, const std::string& intakeDigest, int priorState);
  // "DOC_ACK" for a held document; "proof" only when proof is not empty.
  void sendVerifiedAck(const std::string& token, const std::string& proof);
  void bindJobControl(const TransferState& state);
  void bindDocCheck(const TransferState& state, const std::string& intakeDigest);
  void handOffToQueue(TransferState& state, const std::string& intakeDigest);
  // The in-flight bytes claimed by every upload but the key's own (transfers
  // mutex held).
  std::uint64_t committedTransferBytesLocked(const std::string& key) const;
  // True (and the upload oversized, the phone told) when the declared
  // "fileSize" text is above the per-document limit (transfers mutex held).
  bool rejectIfTooLarge(TransferState& state, const std::string& declared);
  void sendTransferBusy(const std::string& token);
  // The busy refusal alone, without its log line.
  void sendBusyRefusal(const std::string& token);
  // Ends the key's upload, wipes it and, unless its phone was refused
  // already, logs why and sends the busy refusal; false when the key held
  // no upload.
  bool endTransferAsBusy(const std::string& key, const std::string& why);
  void sendTooLargeRefusal(const std::string& token);
  void sendUnencryptedRefusal(const std::string& token, const std::string& target);
  void sendNodeCaps();
  void answerJobStatus(const std::string& text);
  // Whether the request's proof matches the job's control binding; logs a
  // refusal.
  bool customerMayControl(const std::string& token, const std::string& jobAuth, const std::string& what);
  void handleReprintRequest(const std::string& text);
  // A complete upload marked as a free reprint; its bytes are wiped on every
  // path.
  void acceptReprintDelivery(TransferState state);

  // --- Reconciliation (reconcile_loop.cpp) ----------------------------------------
  // The thread body: a pass at once when asked, else 300 s after the last one
  // ended, starts at least 30 s apart; returns when stop() asks.
  void reconcileLoop();
  void requestReconcile();
  // One pass; true only when the open-jobs list was read, parsed and applied.
  bool reconcileOnce();
  // Carries out the plan for the parsed list; pending tokens are left alone.
  void applyReconcile(const std::vector<ServerOpenJob>& open, std::set<std::string> pending,
                      std::vector<PrintJobRecord> rows, std::set<std::string> interrupted);
  // The reconcile loop's clocks and its timed wait; an empty member keeps the
  // real one. waitUntil waits on cv (its mutex held by lk) until woken or the
  // monotonic deadline, and may return early. Self-tests only; set only while
  // the reconcile thread does not run.
  struct ReconcileClock {
    std::function<std::int64_t()> monotonicMs;
    std::function<std::int64_t()> wallMs;
    std::function<void(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::int64_t deadlineMs)>
        waitUntil;
  };
  void setReconcileClock(ReconcileClock clock);
  // What the service is known to take job events through: an
  // OutboxServerSupport value, written by the outbox sender and reconciliation.
  int outboxServerSupport() const { return eventsSupport.load(); }

  // --- Directives and the jobs the service knows (decisions_fetch.cpp) -----------
  // To the window on the calling thread; nothing for "" or "none".
  void forwardDirective(const std::string& token, const std::string& serverState, const std::string& directive);
  // At most 512 tokens, the oldest forgotten first.
  void noteServerKnows(const std::string& token);
  bool serverKnows(const std::string& token);
  // Self-tests: marks the job held in the delivery book and known to the service.
  void noteHeldForTest(const std::string& token);

  // --- Job reports --------------------------------------------------------------
  // Created and loaded on first use; never null after the first call.
  JobOutbox* jobOutbox();
  // Sends the waiting lines of the job-report journal (with force, however
  // few).
  void flushJobJournal(bool force);
  // Queues one job event (an empty token queues nothing).
  void enqueueJobEvent(const std::string& token, const std::string& kind, const QJsonObject& payload);
  void reportJobStarted(const std::string& token);
  // A finished job's report: what the window fills in before it is sent.
  struct JobReport {
    std::string token;
    int pages = 0;  // billable pages of one copy
    int copies = 1;
    bool color = false;
    bool duplex = false;
    bool failed = false;
    bool refunded = false;
    std::string reason;         // the failure or refund word
    std::int64_t durationMs = 0;  // 0 when unknown
    std::string outcome;        // the print outcome word of the job event
    int pagesOut = -2;          // -2 not given; any other negative: unknown
  };
  // Once per run and job: files the job event and journals the report; the
  // delivery book learns the end every time.
  void reportJobCompleted(const JobReport& report);
  // Journals the report (transport "relay", "p2p" or empty) and starts a flush.
  void postJobReport(const JobReport& report, const std::string& transport);
  // Appends one line to the journal; false when it could not be written.
  bool journalJob(const std::string& line);
  // "failed" with the outcome and pagesOut (-1 when negative).
  void reportJobHeld(const std::string& token, const std::string& outcome, int pagesOut);
  void reportRemoteDecisionResult(const std::string& token, const std::string& remoteDecisionId,
                                  RemoteOutcome outcome);
  void reportJamRequest(const std::string& token, const QJsonObject& payload);
  void reportReprint(const ReprintHold& hold, ReprintState state);
  // One sponsored page, posted once on a worker; no retry, no journal.
  void reportAdImpression(const std::string& campaignId, const std::string& promoCode, bool failed);
  // The outbox's sender and verdict callback (the flusher thread).
  OutboxSendResult sendOutboxBatch(const std::vector<OutboxEvent>& events);
  void onOutboxVerdict(const OutboxVerdict& verdict);
  // The delivery book moves the job to done or failed.
  void noteJobEnded(const std::string& token, bool failed);
  // A job of the last run that CUPS still prints is followed on: held, so
  // that its ending is reported when it leaves the printer.
  void noteJobFollowedOn(const std::string& token);
  // Files "dropped" and moves a held delivery-book entry to failed.
  void reportJobDropped(const std::string& token);
  // Files "decision" for "reprint", "refund" or "keep_charge" only, with
  // "unanswered" or the remote decision id, never both.
  void reportDecision(const std::string& token, const std::string& choice, bool unanswered,
                      const std::string& remoteDecisionId);
  // The "received" payload of a job: extra plus the record's print fields.
  static QJsonObject receivedPayloadFor(const PrintJobRecord& record, const QJsonObject& extra);
  // Copies of the outlets the queued job events and job reports belong to.
  std::string outboxStampNow() const;
  std::string journalStampNow() const;

  // --- Telemetry ----------------------------------------------------------------
  void installTelemetry();
  // Caller holds the state mutex.
  void pushTelemetryShopLocked();
  // The node core's books and queues for the health line, each read under
  // its own lock alone.
  std::vector<HealthCounter> healthCounters();

  // --- Work the node holds ------------------------------------------------------
  // Runs work on a short-lived thread that stop() waits for; false when the
  // node is stopping (or the system refused a thread).
  bool startWorker(std::function<void()> work, const char* name = nullptr);
  // True from stop() until the next start(); hand it to every blocking request
  // made for the node, so that stop() need not wait out its time-out.
  bool stopping() const { return threads.stopping(); }
  std::function<bool()> stopCheck() const { return threads.stopCheck(); }

  // --- Credential and liveness timing rules (credential_timers.cpp) ---------
  // All times are signed milliseconds; the rules stay correct when a reading
  // goes backwards or below zero.

  // The shortest gap between two token refresh attempts.
  static constexpr std::int64_t REFRESH_MIN_GAP_MS = 20000;

  // The liveness clock (keeps counting while the machine sleeps).
  static std::int64_t liveClockMs();
  // The steady clock: pings, silences and upload ages.
  static std::int64_t steadyMs();
  // The credential clock: the test hook's reading when set, else the
  // liveness clock.
  std::int64_t credClockMs() const;
  // Replaces the credential clock (self-tests only; empty restores it). Set
  // only while no other thread uses this node.
  void setCredClockHook(std::function<std::int64_t()> hook);

  // 0 = fine, 1 = the judging round itself came late (the process was not
  // running), 2 = the loop is stuck.
  static int signallingLoopVerdict(std::int64_t now, std::int64_t lastRoundStart, std::int64_t roundPeriod,
                                   std::int64_t lastBeat, std::int64_t resumedAt, std::int64_t limit);
  // Whether a wait of gap that began at last has run out.
  static bool credGapElapsed(std::int64_t now, std::int64_t last, std::int64_t gap);
  // Whether a token may still be used without a refresh.
  static bool accessTokenFresh(std::int64_t now, std::int64_t obtainedAt, std::int64_t expiresAt,
                               std::int64_t margin);
  // The gap before the next refresh after that many failed attempts in a row.
  static std::int64_t refreshRetryGapMs(int failures);

  static int runSignallingLivenessSelfTest();
  // The pure clock rules, then a scratch node's token code driven through a
  // fake clock and a fake token exchange.
  static int runCredentialClockSelfTest();
  // The rotation_id, in-flight record, revocation and refusal rules, on
  // scratch nodes with a fake token exchange.
  static int runTokenRotationSelfTest();
  // The relay session and relay frame rules on a scratch node whose sent
  // messages are collected.
  static int runRelayIdentitySelfTest();
  // Upload bounds, relay sessions and the report journal's flush rules.
  static int runTransferBoundsSelfTest();
  // The delivery book across reconcile passes on a scratch node, then the
  // reprint arrivals in a folder of its scratch folder; failed checks.
  static int runDeliveryLoopSelfTest();
  // Reprint uploads and requests on a scratch node in dir + "/reprint".
  static int runReprintArrivalSelfTest(const QString& dir);

 private:
  friend struct NodeTestAccess;

  void loadIdentityKey();
  void loadStoredIdentity();
  // Whether the access token may be handed out as it is (state mutex held).
  bool tokenServableLocked(std::int64_t now) const;
  static QString enrolCodeHash(const std::string& code);
  std::string identitySigFragment(const std::string& payload) const;
  void signallingThreadMain();
  void replacementThreadMain();
  void supervisorLoop();
  void connectSignaling();
  void parkWhileInactive();
  // The parts of one pass of the signalling loop.
  void keepAlive();
  bool waitOutDisplacement(const std::string& shop);
  void attemptConnection(const std::string& shop, std::uint64_t gen, const std::string& host, int port,
                         bool useTls);
  void onConnected(const std::string& shop, std::uint64_t gen, std::int64_t connectStartMs);
  void endOfPass();
  void handleRelayFrame(const std::vector<unsigned char>& frame);
  // The three upload frames of handleIncomingFrame.
  void handleHeaderFrame(const std::string& key, const std::vector<unsigned char>& frame);
  void handleChunkFrame(const std::string& key, const std::vector<unsigned char>& frame);
  // The chunk's bytes appended to the key's upload; false when it took none.
  bool appendChunk(const std::string& key, const std::vector<unsigned char>& frame);
  void handleEndFrame(const std::string& key);
  // Grows the upload's buffer to hold need bytes within the budget; false
  // when the budget cannot hold it (transfers mutex held).
  bool growTransferBufferLocked(const std::string& key, TransferState& state, std::uint64_t need);
  // The phone an upload key's frames come from: the data-channel peer, or
  // the sender that opened the relay session; the key itself when unknown.
  // Takes the session owners' lock (never with the transfers lock held).
  std::string transferPhone(const std::string& key);
  // Whether need bytes fit for the key's upload beside the others' claims,
  // making room from phones holding more than their share of the budget
  // when the asker stays within its own; a phone refused within its share is
  // then remembered as waiting (transfers mutex held).
  bool claimTransferBytesLocked(const std::string& key, const TransferState& state, std::uint64_t need,
                                std::int64_t nowMs);
  // The slow uploads to end for the phones that wait, the one holding most
  // first; their phones start to cool down (transfers mutex held).
  std::vector<std::string> paceEndingsLocked(std::int64_t nowMs);
  void dispatchText(const std::string& text);
  // The reconcile loop's clocks and wait (the seam's, else the real ones).
  std::int64_t reconcileMonoMs() const;
  std::int64_t reconcileWallMs() const;
  void reconcileWaitUntil(std::unique_lock<std::mutex>& lk, std::int64_t deadlineMs);

  // --- Members, in their fixed order --------------------------------------------
  bool telemetryInstalled = false;  // state mutex
  std::mutex refreshMutex;          // one token exchange at a time
  std::mutex activationMutex;       // activation, deactivation and refresh results
  mutable std::mutex stateMutex;
  std::string outletCode;           // state mutex; empty while inactive
  std::string priorOutletCode;      // state mutex; the sign-in hint
  bool revokedHint = false;         // state mutex
  std::string keyFileLine;          // state mutex; the unusable key file's line while that is the reason
  std::string deviceId;             // state mutex
  std::string deviceRefreshToken;   // state mutex
  std::string accessToken;          // state mutex, with its lifetime in credential ms
  std::int64_t accessObtainedAt = 0;
  std::int64_t accessExpiresAt = 0;
  std::int32_t activationState = 0;     // state mutex: 0 inactive, 1 active, 2 suspended
  std::int32_t inactiveReasonCode = 0;  // state mutex; an InactiveReason
  std::uint64_t generation = 0;         // state mutex
  std::mutex activationWaitersMutex;
  std::condition_variable activationWaiters;
  std::atomic<std::int32_t> shopDrops{0};
  std::atomic<std::int64_t> suspendedSinceMs{0};  // steady ms
  std::int64_t lastEnrolAttemptMs = 0;
  std::int64_t enrolRetryGapMs = 0;
  std::int32_t lastParkAnnouncement = -1;
  std::int64_t connectedGeneration = 0;
  std::atomic<bool> enrolCodeRetired{false};
  mutable std::mutex stampMutex;
  std::string outboxStamp;   // stamp mutex
  std::string journalStamp;  // stamp mutex
  const QString stateFolder;  // empty: the normal run
  std::function<std::pair<int, std::string>(const std::string& body)> tokenTransport;
  std::function<std::pair<int, std::string>(const std::string& body)> signInTransport;
  std::atomic<std::int32_t> enrolAttempts{0};
  std::function<void(const std::string&)> sendHook;
  // Tests: sees each decrypted relay frame before the upload takes it.
  std::function<void(const std::string& peer, const std::vector<unsigned char>& frame)> relayFrameHook;
  mutable std::mutex identityMutex;
  std::string identityKey;        // identity mutex
  std::string identityPublicKey;  // identity mutex
  std::string identityKid;        // identity mutex
  bool identityConflict = false;       // state mutex
  std::int64_t lastConflictLogMs = 0;  // state mutex
  std::mutex sessionOwnersMutex;
  std::map<std::string, std::string> sessionOwners;  // transfer id -> sender id
  // Key agreements per phone, and sessions given way to new phones (owners
  // mutex; the relay clock).
  SenderRate helloRate{16, 1000};
  Logger::LineLimit giveWayRate{4, 1000};
  std::atomic<std::int32_t> connectAttempts{0};
  std::atomic<bool> signInRefused{false};
  mutable std::mutex journalMutex;
  // The journal's unsent lines as last counted (journal mutex): the log line
  // of an accepted batch reads only the bytes sent and appended since.
  struct JournalTally {
    unsigned long long inode = 0;
    qint64 head = -1, scanned = 0;
    std::size_t lines = 0;
    std::size_t unsent(const QString& path);
  };
  JournalTally journalTally;
  // Sends the head's lines as one batch and, once accepted, moves the head
  // past them.
  void sendJournalHead(const JournalHead& head, const std::string& outlet, bool force);
  std::int64_t lastRefreshAttemptMs = 0;  // refresh mutex
  std::string rotationId;                 // state mutex
  std::string rotationTokenRef;           // state mutex
  bool rotationUnanswered = false;        // state mutex
  bool tokenRefused = false;              // state mutex
  std::int32_t refusalCount = 0;          // state mutex, to failedRefreshes
  std::int32_t loggedRefusalCount = -1;
  std::int64_t lastRefusalMs = 0;
  std::int64_t backoffUntilMs = 0;
  std::int64_t refusedAtMs = 0;
  std::atomic<std::int32_t> failedRefreshes{0};
  std::function<std::int64_t()> credClockHook_;
  std::mutex outboxMutex;
  std::unique_ptr<JobOutbox> outbox;  // outbox mutex
  std::atomic<std::int32_t> eventsSupport{0};
  std::mutex receivedMutex;
  std::map<std::string, PendingReceived> pendingReceived;  // receivedMutex
  std::map<std::string, QJsonObject> sentReceived;         // receivedMutex, at most 512
  std::set<std::string> serverKnown;                       // receivedMutex, at most 512
  std::deque<std::string> serverKnownOrder;
  std::mutex reconcileMutex;
  std::condition_variable reconcileWake;
  bool reconcileRequested = false;  // reconcile mutex
  bool reconcileStop = false;       // reconcile mutex
  tw::detail::native_handle reconcileThread = 0;  // start and stop only
  std::uint32_t reconcileThreadId = 0;
  ReconcileClock reconcileClock;
  std::atomic<std::int32_t> reconcilePasses{0};  // passes begun (read by tests)
  // Jobs whose interruption by the restart this process has filed: filed
  // once, whatever the service still lists on later passes (reconcile thread).
  std::mutex interruptionsMutex;
  std::set<std::string> interruptionsFiled;
  DeliveryBook deliveryBook;
  const NodeConfig config;
  const std::shared_ptr<PrintSpooler> spooler;
  NodeEvents* window = nullptr;  // not owned; set before start
  mutable std::mutex switchMutex;
  // Read from the store at the first use (loadPrinterSwitchLocked), hence mutable.
  mutable bool switchLoaded = false;         // switch mutex
  mutable QSet<QString> switchedOff;         // switch mutex
  mutable std::string switchShop;            // switch mutex
  mutable QString keySalt;                   // switch mutex
  std::function<void()> switchedOffChanged;  // switch mutex
  std::function<QVector<ReportedPrinter>()> reportedPrintersProvider;  // switch mutex
  std::mutex commandsMutex;
  std::function<void()> commandsNudge;  // commandsMutex
  std::mutex decisionsMutex;
  bool decisionsRunning = false;  // decisionsMutex
  bool decisionsAgain = false;    // decisionsMutex
  NativeWebSocketClient webSocket;
  std::unique_ptr<WebRtcManager> webrtc;
  std::atomic<bool> running{false};
  std::atomic<bool> signallingAlive{false};
  std::atomic<std::int64_t> loopBeatMs{0};  // live ms
  std::int64_t signallingSpawnMs = 0;       // live ms, written by start
  std::atomic<std::uint32_t> signallingThreadId{0};
  std::atomic<bool> loopEntered{false};
  std::int64_t lastPingMs = 0;  // steady ms, the loop only
  std::atomic<std::int64_t> lastActivityMs{0};
  std::atomic<std::int64_t> pingsSent{0};
  std::atomic<std::int64_t> pongsSeen{0};
  std::atomic<std::int64_t> framesSeen{0};
  std::atomic<const char*> stage{"starting"};
  std::atomic<std::int64_t> stageAtMs{0};  // live ms
  std::map<std::string, TransferState> transfers;  // transfersMutex
  std::mutex transfersMutex;
  std::uint64_t inFlightBudget = 268435456;  // transfersMutex; self-tests lower it
  struct BudgetWaiter {
    std::int64_t sinceMs = 0;
    std::uint64_t need = 0;
  };
  std::map<std::string, BudgetWaiter> budgetWaiters;   // transfersMutex; by phone
  std::map<std::string, std::int64_t> paceCoolDowns;  // transfersMutex; phone -> until
  std::atomic<bool> journalFlushing{false};
  std::map<std::string, bool> relayTransport;  // ledgerMutex, at most 512
  std::set<std::string> finishedLedger;        // ledgerMutex, at most 512
  std::mutex ledgerMutex;

  // --- Thread lifetime ------------------------------------------------------------
  // Every thread that works for the node but the reconciliation thread, which
  // has its own handle above: the signalling thread and its replacements, the
  // supervisor, the watchdog and the short-lived workers. stop() joins them.
  tw::ThreadGroup threads;
  // Callbacks handed to the WebSocket client, the WebRTC manager and the jobs
  // database pass through it; stop() closes it and waits for the calls inside.
  const std::shared_ptr<tw::CallGate> callGate = std::make_shared<tw::CallGate>();

  // --- Signalling timings -----------------------------------------------------------
  // The periods and limits of the signalling loop and its judges. Fixed in
  // the program; tests may shorten them before start.
  struct SignallingTimings {
    std::int64_t passMs = 2000;              // sleep between passes
    std::int64_t failPauseMs = 800;          // after a failed attempt
    std::int64_t pingMs = 10000;             // between two "ping" texts
    std::int64_t silenceMs = 30000;          // nothing received this long: dead
    std::int64_t conflictStepMs = 500;       // the wait after a displacement, in steps
    int conflictSteps = 60;
    std::int64_t badUrlBeatMs = 5000;        // beat while the signalling URL is unusable
    std::int64_t restartPauseMs = 2000;      // before the signalling thread runs the loop again
    std::int64_t supervisorPeriodMs = 15000;
    std::int64_t supervisorLimitMs = 60000;
    std::int64_t watchdogPeriodMs = 5000;
    std::int64_t watchdogLimitMs = 45000;
    std::int64_t watchdogRepeatMs = 30000;   // between two stuck reports
    std::int64_t journalFlushGapMs = 60000;  // between two periodic journal flushes
  };
  SignallingTimings timings;
  // Calls of invalidateAccessToken (read by tests).
  std::atomic<std::int32_t> tokenInvalidations{0};
};
