// Whether the node takes a complete upload on: the digest check, the delivery
// book's verdict, the phone's acknowledgement and the hand-off to the window.
#include <QJsonObject>
#include <memory>

#include "core/node_events.h"
#include "core/printer_node_app.h"
#include "foundation/line_limit.h"
#include "foundation/logger.h"
#include "jobs/order_number.h"

namespace {

// The refusals this file raises, word and sentence in one place.
struct Refusal {
  // word travels as the message's "refusal" member and is what code compares; reason is the
  // sentence sent beside it.
  const char* word;
  const char* reason;
};
constexpr Refusal kDamaged{"corrupt", "The document arrived damaged. It will be sent again."};
constexpr Refusal kAlreadyFinished{"already_finished", "This document has already been handled by the outlet."};
constexpr Refusal kNoRecord{"no_record", "The outlet could not confirm this is the document it received before."};
constexpr Refusal kUnverifiable{"unverifiable",
                                "The outlet could not check this document right now. It will be tried again."};
constexpr Refusal kUnencrypted{"unencrypted",
                               "This upload was not encrypted, so the outlet refused it. Reload the page and try again."};

// The control binding of the upload's job secret; empty for a malformed one.
std::string bindingOf(const TransferState& state) { return jobControlBinding(jobControlAuth(state.jobSecret)); }

}  // namespace

// Judges one complete upload and ends in exactly one of four ways: handed to the reprint path,
// accepted and queued, answered without queueing, or passed to a worker that asks the service. The
// verdict comes from classifyArrival, fed with the book's earlier state, the resend flag, the
// digest match and whether the secret is usable.
void PrinterNodeApp::acceptDelivery(TransferState state) {
  struct WipeOnExit {
    // Holds a reference, so it clears whatever buffer state still has at any return or exception.
    // After a move into the resend check, the bytes belong to that method's copy, which has its
    // own wipe.
    TransferState& s;
    ~WipeOnExit() { wipeBuffer(s.buffer); }
  } wipe{state};

  // Free reprints are judged by their own path, never by the delivery book.
  if (state.freeReprint) {
    acceptReprintDelivery(std::move(state));
    return;
  }

  // fromRawData makes a view of the buffer and copies nothing, so no second copy of the document
  // is left to wipe.
  const std::string computed =
      documentSha256Hex(QByteArray::fromRawData(reinterpret_cast<const char*>(state.buffer.data()),
                                                static_cast<int>(state.buffer.size())));
  // An upload that declares no digest counts as matching. A declared one is lowered first, so
  // upper-case hex does not make an intact document look damaged.
  const bool matches = state.sha256.empty() || QString::fromStdString(state.sha256).toLower().toStdString() == computed;
  const bool canVerify = isHexOfLength(state.jobSecret, 32);
  // Without a secret of 32 hex digits intake stays empty, and the steps below then leave out the
  // proof, the document check and the intake record.
  const std::string intake = canVerify ? intakeDigest(state.jobSecret, computed) : std::string();
  const std::string token = state.token;

  auto refuse = [&](const Refusal& r) { sendDeliveryRefusal(token, r.word, r.reason); };

  // Read before anything writes to the book, because the resend check marks the job Held and needs
  // the earlier state to go back to.
  const DeliveryState prior = deliveryBook.get(token);
  switch (classifyArrival(prior, state.resend, matches, canVerify)) {
    case ArrivalClass::Accept:
      // The job is marked Held and its digest stored before the window gets the document.
      // bindJobControl must also run before bindDocCheck, which writes only when the stored
      // binding is already this upload's own.
      deliveryBook.set(token, DeliveryHeld);
      deliveryBook.setDigest(token, intake);
      bindJobControl(state);
      bindDocCheck(state, intake);
      sendVerifiedAck(token, intake);
      if (canVerify) recordIntake(token, intake);
      noteReceivedPending(state, intake);
      handOffToQueue(state, intake);
      return;
    case ArrivalClass::AlreadyHeld: {
      const std::string held = deliveryBook.digestOf(token);
      if (sameHeldCopy(held, intake)) {
        TW_LOG_LIMITED(INFO, "[Recovery] job " + jobRef(token) + " arrived again while already held; re-acknowledged");
        sendVerifiedAck(token, intake);
      } else {
        TW_LOG_LIMITED(WARN, "[Recovery] job " + jobRef(token) +
                         " arrived again with a DIFFERENT digest from the copy held; the held copy is kept, and a "
                         "payment made for the other one will be refused");
        // The proof names the copy the node really holds, not the bytes just dropped.
        sendVerifiedAck(token, held);
      }
      return;
    }
    case ArrivalClass::AlreadyFinished:
      refuse(kAlreadyFinished);
      return;
    case ArrivalClass::Corrupt:
      refuse(kDamaged);
      return;
    case ArrivalClass::NoRecord:
      refuse(kNoRecord);
      return;
    case ArrivalClass::VerifyWithServer:
      verifyResendInBackground(std::move(state), intake, prior);
      return;
  }
}

// Takes over the upload and asks the service on a worker thread, so the caller does not wait.
// Success runs nearly the same steps as a first acceptance; failure restores the earlier book
// state and sends a refusal.
void PrinterNodeApp::verifyResendInBackground(TransferState state, const std::string& intake, int prior) {
  const std::string token = state.token;
  // A further copy arriving while the service is asked is re-acknowledged,
  // not handed on twice.
  deliveryBook.set(token, DeliveryHeld);
  // The worker's copy is wiped however it ends, also when no worker starts.
  std::shared_ptr<TransferState> copy(new TransferState(std::move(state)), [](TransferState* s) {
    wipeBuffer(s->buffer);
    delete s;
  });
  // The worker may run after this call has returned, so the lambda captures intake by value and
  // shares ownership of the upload through copy.
  const bool started = startWorker(
      [this, copy, intake, prior] {
        const std::string& token = copy->token;
        std::string word;
        // word is used only after a false result, where it says why the check failed.
        if (verifyResend(token, intake, word)) {
          TW_LOG_LIMITED(INFO, "[Recovery] job " + jobRef(token) + " resent and verified; queued again");
          deliveryBook.setDigest(token, intake);
          bindJobControl(*copy);
          bindDocCheck(*copy, intake);
          sendVerifiedAck(token, intake);
          // The service has the job already: no intake record.
          noteReceivedPending(*copy, intake);
          handOffToQueue(*copy, intake);
          return;
        }
        // Back to what it was, so that the next resend is checked again.
        deliveryBook.set(token, static_cast<DeliveryState>(prior));
        // The word goes out unchanged, but there are only two sentences: the one that promises
        // another try for "unverifiable", and the no-record one for any other word.
        sendDeliveryRefusal(token, word, word == kUnverifiable.word ? kUnverifiable.reason : kNoRecord.reason);
      },
      "tw-verify-resend");
  // No worker means nobody else will undo the Held mark, and later copies would be treated as
  // already held.
  if (!started) deliveryBook.set(token, static_cast<DeliveryState>(prior));
}

// Logs the refusal and tells the phone. target is optional: empty or "unknown" leaves the member
// out of the message.
void PrinterNodeApp::sendDeliveryRefusal(const std::string& token, const std::string& refusal,
                                         const std::string& reason, const std::string& target) {
  TW_LOG_LIMITED(WARN, "[Recovery] refused document for job " + jobRef(token) + ": " + refusal);
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("DELIVERY_FAILED"));
  o.insert(QStringLiteral("originalType"), QStringLiteral("PRINT_JOB"));
  o.insert(QStringLiteral("token"), QString::fromStdString(token));
  o.insert(QStringLiteral("refusal"), QString::fromStdString(refusal));
  o.insert(QStringLiteral("reason"), QString::fromStdString(reason));
  if (!target.empty() && target != "unknown") o.insert(QStringLiteral("target"), QString::fromStdString(target));
  sendWebSocketMessage(compactJson(o));
}

// Has the same message shape as sendDeliveryRefusal, but the token may be missing here too, in
// which case the member is left out and not sent empty.
void PrinterNodeApp::sendUnencryptedRefusal(const std::string& token, const std::string& target) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("DELIVERY_FAILED"));
  o.insert(QStringLiteral("originalType"), QStringLiteral("PRINT_JOB"));
  if (!token.empty()) o.insert(QStringLiteral("token"), QString::fromStdString(token));
  o.insert(QStringLiteral("refusal"), QString::fromLatin1(kUnencrypted.word));
  o.insert(QStringLiteral("reason"), QString::fromLatin1(kUnencrypted.reason));
  if (!target.empty() && target != "unknown") o.insert(QStringLiteral("target"), QString::fromStdString(target));
  sendWebSocketMessage(compactJson(o));
}

void PrinterNodeApp::sendVerifiedAck(const std::string& token, const std::string& proof) {
  QJsonObject o;
  o.insert(QStringLiteral("type"), QStringLiteral("DOC_ACK"));
  o.insert(QStringLiteral("token"), QString::fromStdString(token));
  // An empty proof is left out, so an upload without a usable secret is acknowledged by token
  // alone.
  if (!proof.empty()) o.insert(QStringLiteral("proof"), QString::fromStdString(proof));
  sendWebSocketMessage(compactJson(o));
}

void PrinterNodeApp::bindJobControl(const TransferState& state) {
  const std::string binding = bindingOf(state);
  if (binding.empty()) return;
  // The first binding stays in force: bind reports false for a different one, and the upload goes
  // on without control of the job.
  if (!jobControlBook().bind(state.token, binding))
    TW_LOG_LIMITED(WARN, "[Control] a document arrived under a job already bound to another phone; the original binding is kept");
}

void PrinterNodeApp::bindDocCheck(const TransferState& state, const std::string& intakeDigest) {
  const std::string binding = bindingOf(state);
  if (binding.empty() || intakeDigest.empty()) return;
  // Without this comparison, an upload under a token bound to another phone could replace the
  // document check that later reprints of that job are judged by.
  if (jobControlBook().get(state.token) != binding) return;
  jobDocCheckBook().bind(state.token, reprintDocCheck(intakeDigest));
}

void PrinterNodeApp::handOffToQueue(TransferState& state, const std::string& intakeDigest) {
  // The buffer is not needed after the hand-off: the window takes it.
  if (NodeEvents* w = window)
    w->takeFileReceived(state.token, state.fileName, state.buffer, state.amount, state.printSettings, state.owner,
                        intakeDigest, state.staged);
}
