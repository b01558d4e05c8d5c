// Manual duplex in the window: whether a printer turns paper itself, and the
// paper turn between the fronts and the backs (the phone's prompt, the held
// card, the staff's dialog, the print step's wait).
#include <QCheckBox>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <chrono>

#include "foundation/logger.h"
#include "health/node_telemetry.h"
#include "jobs/duplex_prompt.h"
#include "jobs/order_number.h"
#include "spooler/printer_service.h"
#include "window/callback_gate.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

// The setting outranks the hardware: when it is ticked the answer is false without asking about
// the printer or touching the cache. duplexMutex guards duplexCache, which the lookup is handed by
// pointer.
bool PrinterNodeMainWindow::detectPrinterHardwareDuplex(const QString& name) {
  if (forceManualDuplexCheck && forceManualDuplexCheck->isChecked()) {
    TW_LOG(INFO, QStringLiteral("[DuplexDetect] Force Manual Duplex is ENABLED in Settings. Deactivating hardware "
                                "auto-duplex for '%1'.")
                     .arg(name)
                     .toStdString());
    return false;
  }
  std::lock_guard<std::mutex> lk(duplexMutex);
  return printerHasHardwareDuplex(name, &duplexCache);
}

// Starts a paper turn and returns without waiting; waitPaperTurn does the waiting and
// dismissPaperTurn ends the turn. All three must be given the same token.
void PrinterNodeMainWindow::promptPaperTurn(const QString& token, const QString& printerName, int oddCount,
                                            int evenCount) {
  {
    // The token has to be registered before the phone or the dialog can answer. Otherwise a quick
    // confirmation would find no turn in progress and handleManualDuplexContinue would drop it.
    std::lock_guard<std::mutex> lk(paperTurnMutex);
    paperTurnsPrompted.insert(token);
  }
  if (nodeApp)
    nodeApp->sendWebSocketMessage(QJsonDocument(manualDuplexPromptMessage(token, printerName, oddCount, evenCount))
                                      .toJson(QJsonDocument::Compact)
                                      .toStdString());
  holdActiveJobForPaperTurn(token, true);
  // Widgets may be created on the GUI thread alone, and the print step must go on to its wait, so
  // the dialog is built in a queued call with its values copied.
  QMetaObject::invokeMethod(
      this,
      [this, token, oddCount, evenCount] {
        auto* dialog = new QDialog(this);
        dialog->setWindowTitle(tr("Turn the pages over"));
        dialog->setMinimumWidth(450);
        auto* layout = new QVBoxLayout(dialog);
        layout->setSpacing(16);
        auto* heading = new QLabel(tr("Turn the pages over"), dialog);
        heading->setProperty("role", QStringLiteral("pageTitle"));
        layout->addWidget(heading);
        auto* text = new QLabel(tr("The front sides have printed (%1 pages).").arg(oddCount) +
                                    QStringLiteral("\n\n") +
                                    tr("Take the stack out, turn it over and put it back in the paper tray. Then press "
                                       "the button below to print the back sides (%2 pages). The customer can also "
                                       "press it on their phone.")
                                        .arg(evenCount),
                                dialog);
        text->setWordWrap(true);
        layout->addWidget(text);
        auto* button = new QPushButton(tr("Pages turned over: print the back sides"), dialog);
        Ui::setVariant(button, "primary");
        layout->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, token] { handleManualDuplexContinue(token); });
        QDialog* previous = paperTurnDialogs.value(token, nullptr);
        // The new dialog takes the map entry before the old one is closed, so a repeated prompt
        // leaves one dialog for the job and the entry points at the live one.
        paperTurnDialogs.insert(token, dialog);
        if (previous) {
          previous->accept();
          previous->deleteLater();
        }
        // Not modal, so staff can keep using the window while the stack is being turned.
        dialog->setModal(false);
        dialog->show();
      },
      Qt::QueuedConnection);
}

// Blocks the calling thread until the turn is confirmed, the time runs out or the window closes,
// and returns true just for the first. Do not call it on the GUI thread: the dialog's button is
// handled there, so its press could not be seen.
bool PrinterNodeMainWindow::waitPaperTurn(const QString& token) {
  const auto start = std::chrono::steady_clock::now();
  // A fixed deadline, so being woken for another job does not extend the wait: with a limit of 60
  // s, a wake-up at 40 s leaves 20 s.
  const auto deadline = start + std::chrono::milliseconds(paperTurnWaitMs);
  bool confirmed = false;
  {
    std::unique_lock<std::mutex> lk(paperTurnMutex);
    for (;;) {
      // Looked at before sleeping, because the confirmation may have come between the prompt and
      // this call, when nobody was there to be notified. It also comes before the closing test, so
      // a turn already confirmed still counts.
      if (paperTurnsConfirmed.count(token)) {
        confirmed = true;
        break;
      }
      if (paperTurnsClosing) break;  // the window is going
      if (paperTurnChanged.wait_until(lk, deadline) == std::cv_status::timeout) {
        // A last look under the lock, for a confirmation that arrived just as the time ran out.
        confirmed = paperTurnsConfirmed.count(token) > 0;
        break;
      }
    }
    // The confirmation is used up here, so it cannot answer another wait for the same job.
    paperTurnsConfirmed.erase(token);
  }
  NodeTelemetry::reportSince("duplex_turn", confirmed ? "ok" : "timeout", start, -1);
  return confirmed;
}

void PrinterNodeMainWindow::dismissPaperTurn(const QString& token) {
  {
    // The turn is over: a late confirmation must not answer a later wait.
    std::lock_guard<std::mutex> lk(paperTurnMutex);
    paperTurnsPrompted.erase(token);
    paperTurnsConfirmed.erase(token);
  }
  if (nodeApp) {
    QJsonObject o;
    o.insert(QStringLiteral("type"), QStringLiteral("MANUAL_DUPLEX_DISMISS"));
    o.insert(QStringLiteral("token"), token);
    nodeApp->sendWebSocketMessage(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
  }
  holdActiveJobForPaperTurn(token, false);
  closePaperTurnDialog(token);
}

// Posted to the same thread as the dialog's creation, so a close requested after the prompt runs
// after the dialog exists. take() removes the entry, so a second close finds nothing and returns.
void PrinterNodeMainWindow::closePaperTurnDialog(const QString& token) {
  QMetaObject::invokeMethod(
      this,
      [this, token] {
        QDialog* dialog = paperTurnDialogs.take(token);
        if (!dialog) return;
        dialog->accept();
        dialog->deleteLater();
      },
      Qt::QueuedConnection);
}

// Takes the confirmation for a turn. It counts just while promptPaperTurn has the token
// registered, so a press after dismissPaperTurn is logged and dropped.
void PrinterNodeMainWindow::handleManualDuplexContinue(const QString& token) {
  bool accepted = false;
  {
    std::lock_guard<std::mutex> lk(paperTurnMutex);
    if (paperTurnsPrompted.count(token)) {
      paperTurnsConfirmed.insert(token);
      accepted = true;
    }
  }
  if (accepted) {
    // Waits for different jobs share this condition, so all are woken and each checks for its own
    // token.
    paperTurnChanged.notify_all();
  } else {
    TW_LOG(INFO, QStringLiteral("[ManualDuplex] job %1: a paper-turn confirmation came while no turn was awaited; "
                                "dropped")
                     .arg(jobRef(token))
                     .toStdString());
  }
  // Done for a dropped confirmation too, so no dialog stays open for a turn that is over.
  closePaperTurnDialog(token);
}

void PrinterNodeMainWindow::holdActiveJobForPaperTurn(const QString& token, bool hold) {
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [=] { holdActiveJobForPaperTurn(token, hold); }, Qt::QueuedConnection);
    return;
  }
  // Ignores a job that is no longer on the card, and a repeated call with the same value, so the
  // queue is not broadcast again for nothing.
  if (activeJob.token.isEmpty() || activeJob.token != token || activeJob.paperTurn == hold) return;
  // Set before the card is redrawn, because updateActiveJobCard reads it to choose the "turn the
  // pages over" hint.
  activeJob.paperTurn = hold;
  // The time spent turning paper is booked as a stall, so it is kept apart from the time the
  // printer was working.
  setActiveJobStalled(hold);
  const QString status = hold ? QStringLiteral("PAUSED") : QStringLiteral("PRINTING");
  updateActiveJobCard(token, activeJob.fileName, status, 0, 1, activeJob.copies);
  broadcastQueueUpdate();
}

void PrinterNodeMainWindow::wirePaperTurn(PrintPipelineDeps& d) {
  // The print step may outlive the window: each call passes the spool gate.
  const std::shared_ptr<WindowCallbackGate> gate = spoolGate;
  d.promptPaperTurn = [gate](const QString& token, const QString&, const QString& printerName, int odd, int even) {
    throughGate(gate, 0, [&](PrinterNodeMainWindow& w) {
      w.promptPaperTurn(token, printerName, odd, even);
      // The result means nothing; it gives throughGate a value for a step that has none.
      return 0;
    });
  };
  d.waitPaperTurn = [gate](const QString& token) {
    return throughGate(gate, false, [&](PrinterNodeMainWindow& w) { return w.waitPaperTurn(token); });
  };
  d.dismissPaperTurn = [gate](const QString& token) {
    throughGate(gate, 0, [&](PrinterNodeMainWindow& w) {
      w.dismissPaperTurn(token);
      return 0;
    });
  };
}
