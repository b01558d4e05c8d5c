// The window's side of the updater: what the shop is busy with, the wiring of
// the updater's providers and of the connection state, and the checks the
// timers and the "Check for updates" button ask for.
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>

#include "foundation/logger.h"
#include "updates/auto_updater.h"
#include "window/main_window.h"

// Tells the updater how busy the shop is, connects it to the window, and runs update checks with
// or without the user watching. The updater pulls its facts through provider callbacks, while the
// connection state is pushed to it by signal. A check's answer comes back through a callback that
// either stays quiet, explains why nothing will be installed, or goes on to download and install.
// Fetch errors shown in message boxes are first turned into plain words. Since answers can arrive
// late, the callbacks test that the window and the progress dialog still exist.
NodeWorkSnapshot PrinterNodeMainWindow::updateWorkSnapshot() const {
  NodeWorkSnapshot w;
  // The busy flag and the queue length are passed on separately, so a print under way still shows
  // when the queue is empty. Two staged jobs and one pending claim give heldForPayment 3.
  w.printing = printQueue.busy;
  w.queued = static_cast<int>(printQueue.jobs.size());
  // Paid jobs whose claim got no answer live only in memory, like the staged
  // ones: an install or a rollback must not end the process over them.
  w.heldForPayment = static_cast<int>(stagedBook.jobs.size() + claimPendingBook.items.size());
  w.jamDecisions = static_cast<int>(jamHolds.holds.size());
  w.refundsPending = static_cast<int>(autoRefundAttempts.size());
  return w;
}

// Call this once per updater: a second call would add a second connection, and each connect would
// then be noted twice. The providers capture the window, so the updater must not call them after
// it is gone.
void PrinterNodeMainWindow::wireAutoUpdater() {
  if (!autoUpdater) return;
  autoUpdater->workProvider = [this] { return updateWorkSnapshot(); };
  autoUpdater->nodeActiveProvider = [this] { return nodeApp != nullptr && nodeApp->activation() == 1; };
  AutoUpdater* updater = autoUpdater;
  // The updater is the context object, so Qt drops this connection when the updater is destroyed
  // and the captured pointer is not used after that. Disconnects are ignored.
  connect(this, &PrinterNodeMainWindow::connectionStatusSignal, updater, [updater](bool connected, const QString&) {
    if (connected) updater->noteSignallingConnected();
  });
}

// Rewrites each failed call it recognises, and then any HTTP status, leaving the rest of the text
// as it was. "Check (perform failed (libcurl error 28))" becomes "Check: the service did not
// answer in time", and "server returned HTTP 503" becomes "the service answered with an error
// (HTTP 503)".
QString plainFetchFailure(const QString& text) {
  static const QRegularExpression kCall(
      QStringLiteral("\\(?\\b[A-Za-z]+ failed \\((?:libcurl|WinINet) error (-?\\d+)\\)\\)?"));
  static const QRegularExpression kStatus(QStringLiteral("\\bserver returned HTTP (\\d+)"));
  QString out = text;
  QRegularExpressionMatch m = kCall.match(out);
  while (m.hasMatch()) {
    const char* words = "the connection to the service failed";
    // Both libraries' numbers go through this one table, whose cases are libcurl codes. A number
    // that is not listed, such as WinINet's 12007, keeps the general sentence set above.
    switch (m.captured(1).toInt()) {
      case 3: words = "the service's address is not a valid web address"; break;
      case 5: case 6: words = "the service's address could not be found (check this PC's internet connection)"; break;
      case 7: words = "the service could not be reached (check this PC's internet connection)"; break;
      case 18: case 56: words = "the connection broke off while the service was answering"; break;
      case 28: words = "the service did not answer in time"; break;
      case 35: case 51: case 53: case 54: case 58: case 59: case 60: case 77: case 83: case 90: case 91:
        words = "a secure connection to the service could not be made"; break;
      case 47: words = "the service sent this PC round in redirects"; break;
      case 52: words = "the service closed the connection without an answer"; break;
      case 55: words = "the request could not be sent to the service"; break;
      default: break;
    }
    QString replacement = QString::fromLatin1(words);
    // "... (X failed (...))" reads as "...: words", not "... (words)".
    const bool bracketed = m.captured(0).startsWith(QLatin1Char('('));
    // For a bracketed match the start moves back over the spaces before it, so that the colon sits
    // directly against the preceding word.
    int at = m.capturedStart(0);
    if (bracketed) {
      while (at > 0 && out.at(at - 1) == QLatin1Char(' ')) --at;
      replacement = QStringLiteral(": ") + replacement;
    }
    out.replace(at, m.capturedEnd(0) - at, replacement);
    // The search resumes behind the inserted words, so they are not scanned again and the loop
    // ends once the remaining text holds no match.
    m = kCall.match(out, at + replacement.size());
  }
  out.replace(kStatus, QStringLiteral("the service answered with an error (HTTP \\1)"));
  return out;
}

// With silent set, the button is not touched at the start, no dialogs appear, and an available
// update is installed without a question. Otherwise every answer ends in a message box or a
// question.
void PrinterNodeMainWindow::handleCheckForUpdates(bool silent) {
  if (!autoUpdater) return;
  // Disabling the button keeps a second click from starting another check while this one runs.
  if (!silent && checkUpdatesButton) {
    checkUpdatesButton->setText(QString::fromUtf8("Checking\xE2\x80\xA6"));
    checkUpdatesButton->setEnabled(false);
  }
  // The answer may come after the window has been closed; the guarded pointer is then null and the
  // callback does nothing.
  QPointer<PrinterNodeMainWindow> self(this);
  autoUpdater->checkForUpdates(
      [self, silent](const UpdateInfo& info) {
        if (!self) return;
        PrinterNodeMainWindow* w = self.data();
        // The button is restored before any message box opens, since those boxes block here until
        // they are answered.
        if (w->checkUpdatesButton) {
          w->checkUpdatesButton->setText(QStringLiteral("Check for updates"));
          w->checkUpdatesButton->setEnabled(true);
        }
        AutoUpdater* updater = w->autoUpdater;
        if (!info.available) {
          // A silent check also keeps quiet about a failed check or a held-back update, not only
          // about being up to date.
          if (silent) return;
          // "Up to date" only when the service said so.
          if (!info.checkFailure.isEmpty())
            QMessageBox::warning(w, QStringLiteral("Could not check for updates"),
                                 QStringLiteral("Could not check for updates: %1. This PC stays on version %2; it "
                                                "checks again by itself every six hours.")
                                     .arg(plainFetchFailure(info.checkFailure), info.currentVersion));
          else if (!info.heldBack.isEmpty())
            QMessageBox::information(w, QStringLiteral("Update not installed yet"),
                                     QStringLiteral("tarnwick %1 is out but is not installed now: %2. This PC stays "
                                                    "on version %3.")
                                         .arg(info.latestVersion, info.heldBack, info.currentVersion));
          else
            QMessageBox::information(w, QStringLiteral("Up to date"),
                                     QStringLiteral("tarnwick is already on the latest version (") +
                                         info.currentVersion + QStringLiteral(")."));
          return;
        }
        if (silent) {
          TW_LOG(INFO, QStringLiteral("[AutoUpdater] %1 is available (running %2) - downloading and installing it "
                                      "without prompting")
                           .arg(info.latestVersion, info.currentVersion)
                           .toStdString());
          updater->downloadAndInstallUpdate(info.downloadUrl, info, [](qint64, qint64) {},
                                            [](bool ok, const QString&, const QString& message) {
                                              if (ok)
                                                TW_LOG(INFO, "[AutoUpdater] update authenticated and handed to the "
                                                             "installer; the node will restart into it");
                                              else
                                                TW_LOG(ERROR, "[AutoUpdater] automatic update did not install: " +
                                                                  message.toStdString());
                                            });
          return;
        }
        const QString question =
            QStringLiteral("tarnwick %1 is available.\n\nThis PC has %2.\n\nWhat's new:\n%3\n\nInstall now?")
                .arg(info.latestVersion, info.currentVersion, info.releaseNotes);
        // Closing the box without choosing counts as No, because only Yes goes on.
        if (QMessageBox::question(w, QStringLiteral("Update available"), question, QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
          return;
        auto* dialog = new QProgressDialog(QString::fromUtf8("Downloading the update\xE2\x80\xA6"), QStringLiteral("Cancel"),
                                           0, 100, w);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->show();
        // The dialog is a child of the window and is destroyed with it, while the download
        // callbacks may still come, so they hold it through a guarded pointer.
        QPointer<QProgressDialog> shown(dialog);
        updater->downloadAndInstallUpdate(
            info.downloadUrl, info,
            [shown](qint64 received, qint64 total) {
              // A total of zero or less means the size is not known, and the bar then stays where
              // it is, which also avoids dividing by zero. With 5,000,000 of 20,000,000 bytes
              // received it shows 25.
              if (shown && total > 0) shown->setValue(static_cast<int>(received * 100 / total));
            },
            [self, shown](bool ok, const QString&, const QString& message) {
              if (shown) {
                shown->close();
                shown->deleteLater();
              }
              // Success shows nothing here; only a failure needs words, and only while there is a
              // window to show them on.
              if (!ok && self)
                QMessageBox::critical(self.data(), QStringLiteral("Update failed"),
                                      QStringLiteral("Could not install the update: ") + plainFetchFailure(message));
            });
      },
      silent);
}
