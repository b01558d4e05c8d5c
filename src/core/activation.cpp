// Activation state and stored credentials: which outlet the node serves and
// whether it may act for it, decided at start-up from what is stored,
// switched by activate and deactivate, and carried across restarts by the
// settings and the sealed credentials.
#include "core/printer_node_app.h"

#include <QFile>
#include <QSettings>

#include <chrono>

#include "core/node_events.h"
#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "jobs/job_outbox.h"
#include "jobs/order_number.h"
#include "platform/data_protection.h"

namespace {

// The credentials activateForTest serves with; never accepted by a service.
constexpr const char kTestDeviceId[] = "selftest-device";
constexpr const char kTestRefreshToken[] = "selftest-refresh-token";
constexpr const char kTestAccessToken[] = "selftest-access-token";
// Thirty minutes: activate adds it to the current clock reading to get the expiry of the test
// access token.
constexpr std::int64_t kTestAccessLifetimeMs = 1800000;
// The parked signalling loop looks again at least this often.
constexpr std::int64_t kParkMs = 2000;
// A suspended node asks whether its account is back this rarely.
constexpr std::int64_t kSuspendedRefreshGapMs = 599999;
// Kept in lastParkAnnouncement, the field that otherwise holds an InactiveReason code, so it must
// stay different from all of those codes. If they met, the suspended announcement could be
// mistaken for one already made.
constexpr std::int32_t kAnnouncedSuspended = 100;

// A missing key and a value of nothing but blanks both come back as an empty string, so callers
// test for empty alone.
std::string trimmedSetting(QSettings& s, const char* key) {
  return s.value(QLatin1String(key)).toString().trimmed().toStdString();
}

}  // namespace

// Works in four steps: gather what is stored, let classifyStoredIdentity judge it, publish the
// result under stateMutex, then bring the settings in line with the verdict. The settings must
// come last, because the tidying removes keys that the verdict was drawn from.
void PrinterNodeApp::loadStoredIdentity() {
  StoredIdentity stored;
  // The outlet code is taken from the configuration, while the device id and the hint come from
  // the settings. A test that wants a stored outlet recognised therefore has to set both.
  stored.shopcode = QString::fromStdString(config.shopcode).trimmed().toStdString();
  std::string revoked;
  {
    std::unique_ptr<QSettings> s = nodeSettings();
    stored.deviceId = trimmedSetting(*s, "deviceId");
    stored.hintShopcode = trimmedSetting(*s, "priorShopcode");
    revoked = trimmedSetting(*s, "revokedShopcode");
  }
  // Empty text from loadSealed does not tell a missing token from one that could not be opened.
  // refreshRead keeps that difference for the key file check below.
  SecureStore::CredentialRead refreshRead = SecureStore::CredentialRead::Absent;
  const std::string refresh = loadSealed("deviceRefresh", &refreshRead);
  stored.refreshReadable = !refresh.empty();
  const StoredIdentityVerdict verdict = classifyStoredIdentity(stored);
  // A key file that cannot be used as it stands (open to others, a link) is
  // put right by the owner, and the sealed token opens again: until then
  // nothing stored is changed, so that the next start is signed in.
  std::string keyFault;
  // The key file is examined only if a token is there but will not open and a device id is stored
  // with it. Without a device id there is no sign-in for a repaired key file to bring back.
  const bool keyUnusable = refreshRead == SecureStore::CredentialRead::Unreadable && !stored.deviceId.empty() &&
                           SecureStore::userKeyUnusable(&keyFault);

  // The record of a refresh that got no answer is kept only while it spends
  // the token loaded now; any other belongs to a token already replaced.
  std::string keptId;
  // The record is an id, one blank and the reference of the token it spends. "r7 abc" is kept as
  // id "r7" if refreshTokenRef of the loaded token is "abc"; with another reference, or with no
  // blank at all, it is erased.
  const std::string record = loadSealed("rotationInFlight", nullptr);
  const std::size_t blank = record.find(' ');
  if (blank != std::string::npos && !refresh.empty() && record.substr(blank + 1) == refreshTokenRef(refresh))
    keptId = record.substr(0, blank);
  else if (!record.empty())
    eraseSealed("rotationInFlight");

  const bool inactive = verdict.activation != 1;
  {
    // Outlet, credentials, state and reason change under one lock, so that a reader never sees the
    // new outlet with the old state.
    std::lock_guard<std::mutex> lk(stateMutex);
    outletCode = verdict.shopcode;
    priorOutletCode = verdict.hintShopcode;
    deviceId = stored.deviceId;
    deviceRefreshToken = refresh;
    activationState = verdict.activation;
    inactiveReasonCode = static_cast<std::int32_t>(verdict.reason);
    rotationId = keptId;
    rotationTokenRef = keptId.empty() ? std::string() : refreshTokenRef(refresh);
    rotationUnanswered = !keptId.empty();
    // A revocation is remembered across restarts by outlet code. It counts while the node is
    // inactive and the hint still names that same outlet; activationStatusLine and takeoverDefault
    // then answer as for a revoked node, whatever reason the verdict gave.
    revokedHint = inactive && !revoked.empty() && revoked == verdict.hintShopcode;
    keyFileLine = keyUnusable ? unusableKeyStatusLine(platform::userDataKeyPath(), keyFault) : std::string();
    pushTelemetryShopLocked();
  }
  if (!keptId.empty()) {
    Logger::log(Logger::WARN,
                "[Device] token refresh " + keptId +
                    " got no answer before this node last stopped; the first refresh resends it with the same token",
                __FILE__, __LINE__);
  }

  if (keyUnusable) {
    Logger::log(Logger::ERROR,
                "[Identity] the saved sign-in" +
                    (stored.shopcode.empty() ? std::string() : " of shop '" + stored.shopcode + "'") +
                    " cannot be opened: the user's key file " + platform::userDataKeyPath() + " cannot be used (" +
                    keyFault +
                    "). This run serves no shop and changes nothing stored; once the key file is a private file of "
                    "this user again (mode 0600, not a link), the next start is signed in",
                __FILE__, __LINE__);
  } else {
    std::unique_ptr<QSettings> s = nodeSettings();
    // A code left here would contradict the inactive verdict. It is not lost: the hint written
    // below is what names the outlet for the next sign-in.
    if (inactive && s->contains(QStringLiteral("shopcode"))) s->remove(QStringLiteral("shopcode"));
    // The same condition that sets revokedHint decides whether the key stays, so memory and
    // settings agree on the next start.
    if (s->contains(QStringLiteral("revokedShopcode")) && !(inactive && revoked == verdict.hintShopcode))
      s->remove(QStringLiteral("revokedShopcode"));
    if (verdict.hintShopcode.empty()) {
      if (s->contains(QStringLiteral("priorShopcode"))) s->remove(QStringLiteral("priorShopcode"));
    } else if (trimmedSetting(*s, "priorShopcode") != verdict.hintShopcode) {
      s->setValue(QStringLiteral("priorShopcode"), QString::fromStdString(verdict.hintShopcode));
    }
    s->sync();
  }
  {
    // The stamps say which outlet the waiting outbox and journal records belong to. That may
    // differ from the outlet being served, so they are loaded on their own and not derived from
    // the verdict.
    std::unique_ptr<QSettings> s = nodeSettings();
    std::lock_guard<std::mutex> lk(stampMutex);
    outboxStamp = trimmedSetting(*s, "outboxShopcode");
    journalStamp = trimmedSetting(*s, "journalShopcode");
  }
  // Records an earlier build left without a stamp are bound there too.
  restoreStampsFromFiles();

  if (verdict.activation == 1) {
    Logger::log(Logger::INFO, "[Identity] serving shop '" + verdict.shopcode + "'", __FILE__, __LINE__);
  } else {
    Logger::log(Logger::INFO,
                std::string("[Identity] not serving a shop (") + inactiveReasonName(verdict.reason) +
                    "): nothing is sent until the owner signs in",
                __FILE__, __LINE__);
  }
}

// 0 is inactive, 1 is serving and 2 is suspended. The answer is a snapshot: another thread may
// change the state as soon as the lock is released.
int PrinterNodeApp::activation() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return activationState;
}

int PrinterNodeApp::inactiveReason() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return inactiveReasonCode;
}

// A suspended node still holds its outlet code and credentials but does not count as active.
bool PrinterNodeApp::isActive() const { return activation() == 1; }

bool PrinterNodeApp::hasDeviceCredentials() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return !deviceRefreshToken.empty();
}

// activate and deactivate each raise the number, even when the outlet stays the same. Work that
// noted it earlier can compare and learn that the sign-in it began under has been replaced.
std::uint64_t PrinterNodeApp::currentGeneration() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return generation;
}

std::string PrinterNodeApp::shopcode() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return outletCode;
}

std::string PrinterNodeApp::priorShopcode() const {
  std::lock_guard<std::mutex> lk(stateMutex);
  return priorOutletCode;
}

// Copies what it needs under stateMutex and builds the text after releasing it, so
// unsentReportsFor is not called with the lock held. The order of the tests is the order of
// importance: a revocation, remembered or current, wins over an unusable key file, and that wins
// over the general line for the reason. Empty text means there is nothing to tell the owner.
std::string PrinterNodeApp::activationStatusLine() const {
  std::int32_t state = 0;
  std::int32_t reason = 0;
  bool conflict = false;
  bool hint = false;
  std::string prior;
  std::string keyLine;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    state = activationState;
    reason = inactiveReasonCode;
    conflict = identityConflict;
    hint = revokedHint;
    prior = priorOutletCode;
    keyLine = keyFileLine;
  }
  if (state == 1) {
    return conflict ? "This printer's identity doesn't match the one on record. Sign in again to re-register it."
                    : std::string();
  }
  if (state == 2) return suspendedStatusLine();
  if (reason == static_cast<std::int32_t>(InactiveReason::revoked) || hint) {
    const std::int64_t unsent = const_cast<PrinterNodeApp*>(this)->unsentReportsFor(prior);
    return revokedStatusLine(prior, static_cast<std::uint64_t>(unsent));
  }
  if (reason == static_cast<std::int32_t>(InactiveReason::credentials_unreadable) && !keyLine.empty()) return keyLine;
  return inactiveStatusLine(static_cast<InactiveReason>(reason), std::string(), 0);
}

// Empty means a sign-in may go ahead. Both signed-in states are turned away, so one sign-in cannot
// silently replace another.
std::string PrinterNodeApp::signInRefusal() const {
  const int state = activation();
  if (state == 1) return "This printer is already signed in. Sign out first.";
  if (state == 2) return "This printer is signed in to a suspended account. Sign out first.";
  return std::string();
}

// Answers for an inactive node only. A remembered revocation replaces the current reason, so a
// node revoked before a restart still gets the default meant for a revoked one.
std::string PrinterNodeApp::takeoverDefault() const {
  std::int32_t state = 0;
  std::int32_t reason = 0;
  std::string prior;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    state = activationState;
    reason = revokedHint ? static_cast<std::int32_t>(InactiveReason::revoked) : inactiveReasonCode;
    prior = priorOutletCode;
  }
  if (state != 0) return std::string();
  return signInTakeoverDefault(static_cast<InactiveReason>(reason), prior);
}

// Replaces the whole sign-in: memory first, then the settings, then the sealed token.
// activationMutex is held across all three so that a deactivate on another thread cannot erase
// half of what is being stored. Closing connections, waking the parked loop and telling the window
// wait until it is released.
void PrinterNodeApp::activate(const std::string& outlet, const std::string& newDeviceId,
                              const std::string& refreshToken, const std::string& newAccessToken,
                              std::int64_t accessLifetimeMs) {
  std::string old;
  {
    std::lock_guard<std::mutex> activationLock(activationMutex);
    bool priorCleared = false;
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      old = outletCode;
      ++generation;
      outletCode = outlet;
      deviceId = newDeviceId;
      deviceRefreshToken = refreshToken;
      accessToken = newAccessToken;
      accessObtainedAt = credClockMs();
      // With a clock reading of 1000 and a lifetime of 1800000 the token expires at 1801000, on
      // the clock of credClockMs.
      accessExpiresAt = accessObtainedAt + accessLifetimeMs;
      activationState = 1;
      inactiveReasonCode = 0;
      keyFileLine.clear();
      identityConflict = false;
      // An unanswered rotation belongs to the token just replaced. Kept, it would have the next
      // refresh resend an id that does not go with the new token; the sealed record is erased
      // below for the same reason.
      rotationId.clear();
      rotationTokenRef.clear();
      rotationUnanswered = false;
      tokenRefused = false;
      refusalCount = 0;
      // Refusal counts start at 0, so -1 stands for none logged yet and cannot equal the count
      // just reset.
      loggedRefusalCount = -1;
      lastRefusalMs = 0;
      backoffUntilMs = 0;
      refusedAtMs = 0;
      // The hint is dropped once the node is back on the outlet it names. With hint "outlet-t1",
      // activating "outlet-t2" leaves it in place.
      if (priorOutletCode == outlet) {
        priorOutletCode.clear();
        priorCleared = true;
      }
      revokedHint = false;
      pushTelemetryShopLocked();
    }
    {
      std::unique_ptr<QSettings> s = nodeSettings();
      s->setValue(QStringLiteral("deviceId"), QString::fromStdString(newDeviceId));
      s->setValue(QStringLiteral("shopcode"), QString::fromStdString(outlet));
      if (priorCleared) s->remove(QStringLiteral("priorShopcode"));
      s->remove(QStringLiteral("revokedShopcode"));
      // A sign-in uses up any waiting enrolment code. The stored one is erased, but one given in
      // the configuration can come again at the next start, so its hash is kept to recognise it.
      s->remove(QStringLiteral("enrolCode"));
      s->remove(QStringLiteral("enrolShopcode"));
      if (!config.enrolCode.empty()) s->setValue(QStringLiteral("retiredEnrolCode"), enrolCodeHash(config.enrolCode));
      node_settings::syncDurably(*s);
    }
    // The settings object above is closed by now. In a node with a state folder the sealed values
    // go into the same node.ini.
    storeSealed("deviceRefresh", refreshToken);
    eraseSealed("rotationInFlight");
  }
  if (!config.enrolCode.empty()) enrolCodeRetired.store(true);
  signInRefused.store(false);
  // Zero means no suspension is being timed, so a later one starts with a full gap before its
  // first refresh.
  suspendedSinceMs.store(0);
  // The old code was copied before it was overwritten. Activating the same outlet again, as with
  // renewed credentials, leaves its connections open.
  if (!old.empty() && old != outlet) {
    Logger::log(Logger::WARN, "[Identity] switching shops while serving one; closing the old shop's connections first",
                __FILE__, __LINE__);
    dropShopConnections();
  }
  Logger::setRemoteContext(TW_VERSION, outlet);
  Logger::log(Logger::INFO,
              "[Identity] now serving shop '" + outlet + "' (device " +
                  jobRef(newDeviceId) + ")",
              __FILE__, __LINE__);
  // Comes after the new state is published, because the waiter checks activation() when it wakes
  // and would go back to waiting on the old state.
  wakeActivationWaiters();
  if (NodeEvents* w = window) w->notifyActivationChanged(true, std::string());
}

void PrinterNodeApp::activateForTest(const std::string& outlet) {
  // The built-in credentials are for scratch nodes only: never stored over a
  // real node's sign-in.
  if (stateFolder.isEmpty()) {
    Logger::log(Logger::ERROR, "[Identity] activateForTest refused: this node has no scratch state folder", __FILE__,
                __LINE__);
    return;
  }
  activate(outlet, kTestDeviceId, kTestRefreshToken, kTestAccessToken, kTestAccessLifetimeMs);
}

// The outlet code and the access token go whatever the reason. The device id, the refresh token
// and the remembered account go only on a sign-out or a revocation; for other reasons they stay
// stored.
void PrinterNodeApp::deactivate(InactiveReason reason) {
  const bool wipe = reason == InactiveReason::signed_out || reason == InactiveReason::revoked;
  std::string old;
  std::string hint;
  {
    std::lock_guard<std::mutex> activationLock(activationMutex);
    {
      std::lock_guard<std::mutex> lk(stateMutex);
      ++generation;
      old = outletCode;
      // A node already without an outlet keeps its earlier hint, so deactivating twice does not
      // forget which outlet it came from.
      if (!old.empty()) priorOutletCode = old;
      hint = priorOutletCode;
      outletCode.clear();
      accessToken.clear();
      accessExpiresAt = 0;
      if (wipe) {
        deviceId.clear();
        deviceRefreshToken.clear();
        rotationId.clear();
        rotationTokenRef.clear();
        rotationUnanswered = false;
      }
      tokenRefused = false;
      revokedHint = false;
      activationState = 0;
      inactiveReasonCode = static_cast<std::int32_t>(reason);
      keyFileLine.clear();
      backoffUntilMs = 0;
      refusedAtMs = 0;
      pushTelemetryShopLocked();
    }
    std::unique_ptr<QSettings> s = nodeSettings();
    s->remove(QStringLiteral("shopcode"));
    if (!hint.empty()) {
      s->setValue(QStringLiteral("priorShopcode"), QString::fromStdString(hint));
      // The reason itself is not written to the settings. This key is what lets loadStoredIdentity
      // recognise the revocation after a restart; any other reason removes it, so that an old
      // revocation does not come back.
      if (reason == InactiveReason::revoked)
        s->setValue(QStringLiteral("revokedShopcode"), QString::fromStdString(hint));
      else
        s->remove(QStringLiteral("revokedShopcode"));
    } else {
      s->remove(QStringLiteral("revokedShopcode"));
    }
    if (wipe) {
      // The registration marks belong to the device id being removed and would otherwise be taken
      // over by the next sign-in.
      s->remove(QStringLiteral("deviceId"));
      s->remove(QStringLiteral("identityRegisteredFor"));
      s->remove(QStringLiteral("identityRegisteredKid"));
      node_settings::syncDurably(*s);
      eraseSealed("deviceRefresh");
      eraseSealed("rotationInFlight");
      std::unique_ptr<QSettings> account = accountSettings();
      account->remove(QStringLiteral("email"));
      account->remove(QStringLiteral("shopName"));
      account->sync();
    } else {
      s->sync();
    }
  }
  Logger::setRemoteContext(TW_VERSION, std::string());
  Logger::log(Logger::WARN,
              "[Identity] no longer serving " + (old.empty() ? std::string("a shop") : "shop '" + old + "'") + " (" +
                  inactiveReasonName(reason) + ")",
              __FILE__, __LINE__);
  dropShopConnections();
  wakeActivationWaiters();
  // Uses the local hint and reason and not activationStatusLine, so the message describes this
  // deactivation even if another thread has changed the state since.
  const std::string line =
      reason == InactiveReason::revoked
          ? revokedStatusLine(hint, static_cast<std::uint64_t>(unsentReportsFor(hint)))
          : inactiveStatusLine(reason, std::string(), 0);
  if (NodeEvents* w = window) {
    w->notifyConnectionState(false, line);
    w->notifyActivationChanged(false, line);
  }
}

// Looks for unsent job events, then ledger entries, then unsettled money, and stops at the first
// found. The owner sees the same refusal for all three; the log and hold tell them apart. With no
// cause found it goes on to deactivate.
bool PrinterNodeApp::signOut(std::string* refusal, SignOutHold* hold) {
  const std::string outlet = shopcode();
  const char* cause = nullptr;
  SignOutHold held;
  JobOutbox* box = jobOutbox();
  // Waiting events hold up the sign-out only if this outlet could send them. Events stamped
  // "outlet-t1" do not stop a node serving "outlet-t2", as waiting would not get them sent.
  if (box && box->pendingCount() > 0 && outboxMaySend(outboxStampNow(), outlet)) {
    cause = "job events are waiting for the server";
    held.kind = SignOutHold::Kind::JobEvents;
    held.count = box->pendingCount();
  }
  if (!cause) {
    std::lock_guard<std::mutex> lk(journalMutex);
    // A journal that does not exist has size 0 and so counts as empty. The count in held is left
    // alone, since a file size does not tell the number of entries.
    if (QFile(jobJournalPath(stateFolder)).size() > 0 && outboxMaySend(journalStampNow(), outlet)) {
      cause = "ledger entries are waiting for the server";
      held.kind = SignOutHold::Kind::LedgerEntries;
    }
  }
  if (!cause) {
    NodeEvents* w = window;
    if (w && w->hasMoneyInFlight()) {
      cause = "the window holds unsettled money";
      held.kind = SignOutHold::Kind::Money;
    }
  }
  // Filled in on success too, where it carries the default of no hold, so the caller need not
  // clear it beforehand.
  if (hold) *hold = held;
  if (!cause) {
    deactivate(InactiveReason::signed_out);
    return true;
  }
  if (refusal) *refusal = "Finish or refund the jobs in the queue first";
  Logger::log(Logger::WARN, std::string("[Identity] sign-out refused: ") + cause, __FILE__, __LINE__);
  return false;
}

// One pass of the signalling loop for a node that is not serving: close the socket, announce a
// changed state, do the little work that state allows, then wait. The caller is expected to come
// back for as long as the node is inactive.
void PrinterNodeApp::parkWhileInactive() {
  // A node that no longer serves keeps no connection open.
  if (webSocket.connected.load()) webSocket.close();

  std::int32_t state = 0;
  std::int32_t reason = 0;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    state = activationState;
    reason = inactiveReasonCode;
  }
  std::string word;
  std::string line;
  // A pass comes round about every two seconds, so a reason is announced once and not again until
  // another takes its place.
  if (state == 0 && reason != lastParkAnnouncement) {
    lastParkAnnouncement = reason;
    line = activationStatusLine();
    word = inactiveReasonName(static_cast<InactiveReason>(reason));
  } else if (state == 2 && lastParkAnnouncement != kAnnouncedSuspended) {
    lastParkAnnouncement = kAnnouncedSuspended;
    line = suspendedStatusLine();
    word = "account_suspended";
  }
  if (!word.empty()) {
    Logger::log(Logger::INFO, "[NativeWS] not connecting: " + word, __FILE__, __LINE__);
    if (NodeEvents* w = window) w->notifyConnectionState(false, line);
  }

  if (state == 2) {
    markStage("inactive: account suspended");
    loopBeatMs.store(liveClockMs());
    const std::int64_t now = steadyMs();
    const std::int64_t since = suspendedSinceMs.load();
    // The first pass only starts the clock. If it starts at 5000, the first refresh comes once now
    // reaches 605000, ten minutes later. The clock is restarted before the refresh, so a failed
    // one also waits the full gap.
    if (since == 0) {
      suspendedSinceMs.store(now);
    } else if (now - since > kSuspendedRefreshGapMs) {
      suspendedSinceMs.store(now);
      refreshAccess();
    }
  } else if (state == 0) {
    markStage("inactive: not signed in");
    loopBeatMs.store(liveClockMs());
    // An enrolment code is tried only on a node that was never set up. After a sign-out or a
    // revocation it would sign the node in again against the owner's or the server's decision.
    if (reason == static_cast<std::int32_t>(InactiveReason::never_set_up)) tryEnrolFromSettings();
  }

  // At most kParkMs from the start of the wait, however often it is woken.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kParkMs);
  std::unique_lock<std::mutex> lk(activationWaitersMutex);
  // The check takes stateMutex while activationWaitersMutex is held, so wakeActivationWaiters must
  // not be called with stateMutex held: the two threads could block each other. A suspended node
  // does not meet the condition and sleeps out the whole time.
  activationWaiters.wait_until(lk, until, [this] { return !running.load() || activation() == 1; });
}

void PrinterNodeApp::wakeActivationWaiters() {
  // Taken and released first, so that a waiter between its check and its
  // wait is not missed.
  { std::lock_guard<std::mutex> lk(activationWaitersMutex); }
  activationWaiters.notify_all();
}

// Without a state folder the value goes to the store of SecureStore; with one it is encrypted into
// that folder's node.ini, which keeps scratch nodes apart from the real sign-in. False means that
// nothing was stored and that the value lives in memory at most.
bool PrinterNodeApp::storeSealed(const std::string& name, const std::string& value) const {
  if (stateFolder.isEmpty()) return SecureStore::storeCredential(name, value);
  const std::string ini = (stateFolder + QStringLiteral("/node.ini")).toStdString();
  if (!SecureStore::writeSecret(SecureStore::iniFileBackend(ini), SecureStore::userCrypter(), name, value)) {
    Logger::log(Logger::ERROR,
                "[SecureStore] could not store '" + name +
                    "' encrypted in the state folder. It is kept in memory for this run only and was NOT written in "
                    "plaintext",
                __FILE__, __LINE__);
    return false;
  }
  return true;
}

std::string PrinterNodeApp::loadSealed(const std::string& name, SecureStore::CredentialRead* outcome) const {
  if (stateFolder.isEmpty()) return SecureStore::loadCredential(name, outcome);
  const std::string ini = (stateFolder + QStringLiteral("/node.ini")).toStdString();
  SecureStore::ReadOutcome read = SecureStore::ReadOutcome::Absent;
  std::string value =
      SecureStore::readSecret(SecureStore::iniFileBackend(ini), SecureStore::userCrypter(), name, &read);
  if (outcome) {
    *outcome = SecureStore::credentialReadOf(read);
    // An entry that opens to empty text is no use as a credential, so it is reported as absent and
    // not as present.
    if (*outcome == SecureStore::CredentialRead::Present && value.empty())
      *outcome = SecureStore::CredentialRead::Absent;
  }
  return value;
}

void PrinterNodeApp::eraseSealed(const std::string& name) const {
  if (stateFolder.isEmpty()) {
    SecureStore::eraseCredential(name);
    return;
  }
  SecureStore::eraseSecret(SecureStore::iniFileBackend((stateFolder + QStringLiteral("/node.ini")).toStdString()),
                           name);
}

// The caller decides through stampNow whether binding is due. If it is, a stamp that differs from
// the current outlet is replaced even when it is not empty.
void PrinterNodeApp::stampIfEmpty(bool outboxStampWanted, bool stampNow) {
  if (!stampNow) return;
  std::string stamp;
  {
    std::lock_guard<std::mutex> lk(stateMutex);
    // Records found on a node that no longer serves belong to the outlet it came from, so the hint
    // stands in for the missing code. stateMutex is released before stampMutex is taken; the two
    // are not nested here.
    stamp = outletCode.empty() ? priorOutletCode : outletCode;
  }
  std::lock_guard<std::mutex> lk(stampMutex);
  std::string& remembered = outboxStampWanted ? outboxStamp : journalStamp;
  // An unchanged stamp ends here, which spares the binding file and the settings a write for each
  // new record.
  if (stamp == remembered) return;
  remembered = stamp;
  // The data's own binding first: it outlives a settings file set aside.
  bindStampFile(outboxStampWanted, stamp);
  const QString key = outboxStampWanted ? QStringLiteral("outboxShopcode") : QStringLiteral("journalShopcode");
  std::unique_ptr<QSettings> s = nodeSettings();
  if (stamp.empty())
    s->remove(key);
  else
    s->setValue(key, QString::fromStdString(stamp));
  s->sync();
}

std::string PrinterNodeApp::apiOrigin() const { return apiOriginOf(config); }
