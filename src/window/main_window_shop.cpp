// The account panel (badge, prompt, Account and Shop groups), the outlet link
// with its QR code, and the counter poster. A view of the node's activation
// state, recomputed whole on every refresh.
#include "window/main_window_shop.h"

#include <QApplication>
#include <QClipboard>
#include <QColor>
#include <QDebug>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <exception>

#include <qrcodegen/qrcodegen.hpp>

#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "foundation/tw_thread.h"
#include "health/node_telemetry.h"
#include "identity/node_identity.h"
#include "net/http_fetch.h"
#include "pipeline/print_gdi.h"
#include "spooler/printer_queries.h"
#include "spooler/printer_services.h"
#include "window/gui_activity.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

// Upper bound, in pixels, of the side fitSidebar allows the code, however much room there is.
constexpr int kQrLargestSide = 250;
// A short window draws the code smaller, down to this, so the sidebar's cards
// all show without scrolling; the code keeps whole pixels per module.
constexpr int kQrSmallestSide = 96;
// Light margin on each side of the code, counted in modules. Scanners need it to find the code's
// edge, so every size calculation adds it twice.
constexpr int kQrQuietModules = 4;
// Height the outlet card needs beyond the code itself: a code 222 pixels high gives the card a
// minimum of 370.
constexpr int kQrCardExtra = 148;
// Pixels a module gets, when the sidebar has room, for a phone across the
// counter; and the printers list's least height: one row.
constexpr int kQrScanModulePx = 4;
constexpr int kPrinterListLeast = 40;
// 2 MB. handlePosterResult divides it by 1048576 for its message, so a limit that is not a whole
// number of megabytes would be shown rounded down.
constexpr std::uint64_t kPosterMaxBytes = 2097152;
constexpr int kPosterTimeoutMs = 30000;
// Put into rich text spans as it stands, so it must stay a colour that Qt's HTML accepts.
constexpr const char kSecondaryColour[] = "#545A74";

std::function<QString()> g_posterDefault;
std::function<QStringList()> g_posterPrinters;

// The poster's whole errand off the GUI thread: fetch, check, print, log and
// file the outcome. The error text is empty on success; *sent says whether
// the poster got as far as the printer.
std::string fetchAndPrintPoster(const std::string& url, const QString& printer, const QString& code, bool* sent) {
  *sent = false;
  // Blocks until the download ends, fails or times out, which is why handlePrintQr calls this
  // function from a worker.
  const HttpFetch::Result got = HttpFetch::get(url, kPosterMaxBytes, {}, kPosterTimeoutMs);
  std::string error;
  std::string word;
  if (!got.ok) {
    error = !got.error.empty() ? got.error
                               : "Could not download the poster (HTTP " + std::to_string(got.status) + ")";
    word = "poster_fetch_failed";
  } else if (!posterBodyIsPdf(got.body)) {
    // handlePosterResult compares the error with this exact text to choose its message, so the two
    // have to change together.
    error = "the server did not return a PDF";
    word = "poster_not_pdf";
  } else {
    *sent = true;
    // The body is passed as a bare pointer, so got has to outlive the call. sent is already true
    // here: a refusal by the printer must be told as a printing failure, not as a failed download.
    if (win32GdiPrintPdfBanded(printer, reinterpret_cast<const unsigned char*>(got.body.data()), got.body.size(),
                               QVector<int>{0}, QStringLiteral("tarnwick poster - ") + code, 1, false, false, {})) {
      TW_LOG(INFO, QStringLiteral("[Poster] printed the counter poster for '%1' to '%2' (%3 bytes)")
                       .arg(code, printer)
                       .arg(qulonglong(got.body.size()))
                       .toStdString());
    } else {
      error = "the printer rejected the poster";
      word = "poster_spool_failed";
    }
  }
  if (!error.empty()) TW_LOG(ERROR, "[Poster] " + error + " (" + url + ")");
  NodeTelemetry::Fields fields;
  // The outcome is reported on success and failure alike; word stays empty when the poster was
  // printed.
  fields.outcome = error.empty() ? "ok" : "fail";
  fields.choice = word;
  NodeTelemetry::report("poster_printed", fields, false);
  return error;
}

}  // namespace

// A public address wins outright, and host and port are then ignored. A slash is added before the
// code, so publicUrl is expected without one at its end.
std::string buildShopUrl(const std::string& publicUrl, const std::string& host, int port,
                         const std::string& shopcode) {
  if (!publicUrl.empty()) return publicUrl + "/" + shopcode;
  return "http://" + host + ":" + std::to_string(port) + "/" + shopcode;
}

// Looks only at the first five bytes, which is enough to refuse an error page sent with a success
// status. The size test lets a body of exactly five bytes through, and an empty one fails it.
bool posterBodyIsPdf(const std::string& body) { return body.size() > 4 && body.compare(0, 5, "%PDF-") == 0; }

// Asked afresh on each call, so a default changed since the last printer refresh counts.
// handlePrintQr takes an empty answer to mean there is no printer.
QString posterPrinterNow() {
  return pickPhysicalPrinter(g_posterDefault ? g_posterDefault() : getWin32DefaultPrinterName(),
                             g_posterPrinters ? g_posterPrinters() : getWin32AvailablePrinterNames());
}

// Passing empty functions puts the system queries back.
void setPosterPrinterSourcesForTest(std::function<QString()> defaultPrinter, std::function<QStringList()> printers) {
  g_posterDefault = std::move(defaultPrinter);
  g_posterPrinters = std::move(printers);
}

// Brings the panel into line with the node's activation state, where 1 means serving an outlet. It
// builds everything from the current state, so it can be called again at any time; sign-in and
// sign-out both end here.
void PrinterNodeMainWindow::applyActivationState() {
  GuiActivityScope activity("showing the printer's sign-in state");
  const bool serving = nodeApp && nodeApp->activation() == 1;
  if (serving) {
    config.shopcode = nodeApp->shopcode();
  } else {
    config.shopcode.clear();
    // A printer that is not serving but still holds its device credentials, as a suspended one
    // may, keeps its account name and email. They are dropped only once the credentials are gone.
    if (nodeApp && !nodeApp->hasDeviceCredentials()) {
      accountEmail.clear();
      accountShopName.clear();
    }
  }
  const QString code = QString::fromStdString(config.shopcode);
  if (outletCodeDetailLabel) outletCodeDetailLabel->setText(QStringLiteral("Outlet code <b>%1</b>").arg(code.toHtmlEscaped()));
  // Comes before the code is drawn: it shows or hides the sign-in panel, and updateQrCode looks at
  // that panel to set the card's height.
  refreshAccountBadge();
  if (serving) {
    const std::string link = buildShopUrl(config.publicUrl, config.host, config.frontendPort, config.shopcode);
    if (outletLinkLabel) outletLinkLabel->setText(QString::fromStdString(link));
    updateQrCode(link);
    if (outletCodePill) {
      // A code is letters and digits: shown as given.
      outletCodePill->setText(QStringLiteral("CODE : %1").arg(code));
      Ui::setVariant(outletCodePill, "warning");
    }
  } else {
    // fitSidebar takes an empty link to mean there is no code to draw, so a stale link must not
    // stay here.
    if (outletLinkLabel) outletLinkLabel->clear();
    if (qrLabel) qrLabel->clear();
    if (outletCodePill) outletCodePill->clear();
    // Reached on every refresh while the printer is not serving, not just at the moment of signing
    // out.
    endReprintHoldsOnSignOut();
  }
  refreshIdleCard();
}

// Shows the state as badge, button and account text. State 1 is serving and 2 is suspended;
// anything else, including no node at all, reads as not signed in.
void PrinterNodeMainWindow::refreshAccountBadge() {
  const int state = nodeApp ? nodeApp->activation() : 0;
  const bool serving = state == 1;
  const bool suspended = state == 2;
  const QString status =
      nodeApp ? QString::fromStdString(nodeApp->activationStatusLine()) : QStringLiteral("Not set up");
  if (accountBadge) {
    accountBadge->setText(serving ? accountShopName
                                  : suspended ? QStringLiteral("Suspended") : QStringLiteral("Not signed in"));
    Ui::setVariant(accountBadge, serving ? "success" : suspended ? "warning" : "muted");
    // While serving, the badge's text is the shop name. Without a name it would be an empty pill,
    // so it is hidden.
    accountBadge->setVisible(!serving || !accountShopName.isEmpty());
  }
  if (accountButton) {
    // A suspended printer still belongs to an account, so it is offered signing out, not signing
    // in.
    accountButton->setText(serving || suspended ? QStringLiteral("Sign out") : QStringLiteral("Sign in"));
    accountButton->setVisible(true);
  }
  applySignedInVisibility();
  const QString signOutHint =
      QStringLiteral("Signing out stops this printer receiving documents until someone signs in again.");
  if (accountDetailLabel) {
    QString line;
    if (!serving) {
      // The label shows rich text, so outside text is escaped first; a "<" in it would otherwise
      // be read as markup.
      line = status.toHtmlEscaped();
    } else {
      const QString email = accountEmail.toHtmlEscaped();
      const QString name = accountShopName.toHtmlEscaped();
      // Either part may be unknown, hence the four cases. Where both are known, the three-argument
      // arg() fills the placeholders in one pass, so a shop name that contains "%2" is shown as it
      // is.
      if (email.isEmpty() && name.isEmpty())
        line = QStringLiteral("This printer is signed in.");
      else if (email.isEmpty())
        line = QStringLiteral("<b>%1</b>").arg(name);
      else if (name.isEmpty())
        line = QStringLiteral("Signed in as <b>%1</b>").arg(email);
      else
        line = QStringLiteral("<b>%1</b><br><span style='color:%3;'>%2</span>")
                   .arg(name, email, QLatin1String(kSecondaryColour));
    }
    accountDetailLabel->setText(line);
  }
  if (accountHintLabel)
    accountHintLabel->setText(serving || suspended
                                  ? signOutHint
                                  : QStringLiteral("Verify the email address on your partner account with a one-time "
                                                   "code. This outlet's QR code and outlet code appear once you do."));
}

// Swaps the sign-in panel for the outlet's widgets, or back. Each widget is tested for null, so it
// also works while the window is only partly built.
void PrinterNodeMainWindow::applySignedInVisibility() {
  GuiActivityScope activity("showing or hiding the outlet panel");
  const int state = nodeApp ? nodeApp->activation() : 0;
  const bool serving = state == 1;
  const bool suspended = state == 2;
  // True whenever there is no node. The hint below relies on that: it asks nodeApp for its status
  // line only when this is false.
  const bool notSetUp = !nodeApp || (!serving && !suspended && nodeApp->inactiveReason() == 0);
  if (signInPanel) signInPanel->setVisible(!serving);
  if (!serving) {
    if (signInTitleLabel)
      signInTitleLabel->setText(notSetUp ? QStringLiteral("This printer is not set up yet")
                                         : QStringLiteral("This printer is not serving an outlet"));
    if (signInHintLabel)
      signInHintLabel->setText(notSetUp ? QStringLiteral("Sign in with the email address on your partner account. "
                                                         "This outlet's code and QR code appear here once you do.")
                                        : QString::fromStdString(nodeApp->activationStatusLine()));
    if (signInButton) {
      signInButton->setText(QStringLiteral("Sign in"));
      // Hidden while suspended, where the account button says "Sign out" and the hint gives the
      // node's status line instead.
      signInButton->setVisible(!suspended);
    }
  }
  for (QWidget* w : std::initializer_list<QWidget*>{qrLabel, outletLinkLabel, copyLinkButton, printQrButton,
                                                     outletCodePill, shopGroup})
    if (w) w->setVisible(serving);
  // With the code hidden the minimum drops to 0, so the card can shrink to the sign-in panel.
  if (qrGroup) qrGroup->setMinimumHeight(serving && qrLabel ? qrLabel->height() + kQrCardExtra : 0);
  // Last, because what is visible decides how much height the cards need and whether the code gets
  // a share.
  fitSidebar();
}

// Remembers the height the rows ask for and then lets fitSidebar cut it. Until the sidebar's
// height is known, fitSidebar does nothing and the full height stands.
void PrinterNodeMainWindow::showPrinterListHeight(int wanted) {
  printerListWanted = wanted;
  if (printerList) printerList->setFixedHeight(wanted);
  fitSidebar();
}

// Shares the sidebar's spare height between the QR code and the printer list. A negative
// sidebarHeight means no new measurement: the last one seen is used, so a change of content can
// ask for a new fit.
void PrinterNodeMainWindow::fitSidebar(int sidebarHeight) {
  if (sidebarHeight >= 0) sidebarHeightSeen = sidebarHeight;
  if (sidebarHeightSeen < 0 || !qrGroup || !qrLabel || !printerList || !outletLinkLabel) return;
  QWidget* sidebar = qrGroup->parentWidget();
  if (!sidebar || !sidebar->layout()) return;
  // What the cards need besides the two that give way: the code and the
  // printers list, which scrolls inside itself down to one row.
  const bool codeShown = qrLabel->isVisibleTo(qrGroup);
  const int listLeast = std::min(printerListWanted, kPrinterListLeast);
  // The layout's minimum already counts the list at its present height, so that is added back and
  // only the least is kept. A sidebar of 700 with a minimum of 600, a list at 136 and a least of
  // 40 leaves 700 - 600 + 136 - 40 = 196, to which the code's present height is added below.
  int pool = sidebarHeightSeen - sidebar->layout()->minimumSize().height() + printerList->height() - listLeast;
  const QString link = outletLinkLabel->text();
  int side = 0;
  if (codeShown && !link.isEmpty()) {
    // Used if the link cannot be encoded. Like the computed value, it includes the quiet margin on
    // both sides.
    int modules = 37;
    try {
      modules = qrcodegen::QrCode::encodeText(link.toUtf8().constData(), qrcodegen::QrCode::Ecc::MEDIUM).getSize() +
                2 * kQrQuietModules;
    } catch (const std::exception&) {
    }
    pool += qrLabel->height();
    // First the code as large as a phone reads from across the counter, then
    // the printers' rows, then the rest of the code.
    side = std::clamp(std::min(pool, kQrScanModulePx * modules), kQrSmallestSide, kQrLargestSide);
  }
  // With a pool of 376 and 37 modules, the code first claims 4 * 37 = 148. The list, wanting 136
  // with a least of 40, then gets its full extra 96, and the code takes the remaining 280, capped
  // at 250.
  const int listExtra = std::clamp(pool - side, 0, std::max(0, printerListWanted - listLeast));
  if (codeShown) side = std::clamp(pool - listExtra, kQrSmallestSide, kQrLargestSide);
  if (printerList->height() != listLeast + listExtra) printerList->setFixedHeight(listLeast + listExtra);
  // An unchanged limit ends here, so resizing the window does not encode and paint the same code
  // over and over.
  if (!codeShown || side == qrSideLimit) return;
  qrSideLimit = side;
  if (!link.isEmpty()) updateQrCode(link.toStdString());
}

// Takes over the account after enrolment. An empty name or email leaves the known one, in memory
// and in the store, as it was.
void PrinterNodeMainWindow::adoptEnrolledShop(const QString& shopName, const QString& email) {
  QSettings account(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tarnwick"),
                    QStringLiteral("Account"));
  node_settings::useUtf8(account);
  if (!email.isEmpty()) {
    accountEmail = email;
    account.setValue(QStringLiteral("email"), email);
  }
  if (!shopName.isEmpty()) {
    accountShopName = shopName;
    account.setValue(QStringLiteral("shopName"), shopName);
  }
  account.sync();
  // Called once the name is set, since the badge shows it, and before the log line, which falls
  // back on the outlet code this call fills in.
  applyActivationState();
  TW_LOG(INFO, QStringLiteral("[Setup] now serving as '%1'")
                   .arg(accountShopName.isEmpty() ? QString::fromStdString(config.shopcode) : accountShopName)
                   .toStdString());
}

// Asks first, with No as the default button, then leaves the decision to the node. A refusal
// changes nothing in the window and only explains what is holding the sign-out.
void PrinterNodeMainWindow::signOutPrinter() {
  if (!nodeApp) return;
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Sign out this printer"),
      QStringLiteral("Sign out? This printer stops receiving documents until someone signs in again, and its QR code "
                     "stops working."),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  std::string reason;
  PrinterNodeApp::SignOutHold hold;
  if (!nodeApp->signOut(&reason, &hold)) {
    // The window's own work is named job by job, as the pending reports are.
    const QString own = hold.kind == PrinterNodeApp::SignOutHold::Kind::Money ? moneyHoldText() : QString();
    QMessageBox::warning(this, QStringLiteral("Cannot sign out yet"),
                         own.isEmpty() ? signOutHoldText(hold, reason, serviceConnected) : own);
    return;
  }
  // Cleared here because applyActivationState drops them only when the node no longer holds
  // credentials.
  accountEmail.clear();
  accountShopName.clear();
  applyActivationState();
  TW_LOG(INFO, "[Account] signed out at this printer");
  QMessageBox::information(this, QStringLiteral("Signed out"),
                           QStringLiteral("Signed out. This printer is inactive. If this computer is leaving the "
                                          "outlet, remove it on ") +
                               QStringLiteral(TW_PARTNER_PORTAL_ADDRESS) + QStringLiteral(" → Printers."));
}

// Draws the code at the largest whole number of pixels per module that fits qrSideLimit, then
// sizes the label and the card to match. Called for a new link and by fitSidebar for a new size.
void PrinterNodeMainWindow::updateQrCode(const std::string& url) {
  GuiActivityScope activity("drawing the QR code");
  try {
    const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText(url.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    const int n = qr.getSize();
    // Whole-number division: a limit of 250 and a 29-module code give 250 / 37 = 6 pixels a module
    // and a side of 222. A fractional scale would blur the edges or make modules uneven. The floor
    // of 1 keeps a very dense code from vanishing, even if it then exceeds the limit.
    const int scale = std::max(1, qrSideLimit / (n + 2 * kQrQuietModules));
    const int side = (n + 2 * kQrQuietModules) * scale;
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor(QStringLiteral("#FFFFFF")));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(Qt::white, Qt::SolidPattern));
    painter.drawRoundedRect(QRectF(0, 0, side, side), 10, 10);
    // Off again for the modules, whose edges must stay sharp for scanning.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(QBrush(Qt::black, Qt::SolidPattern));
    const int origin = kQrQuietModules * scale;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        if (qr.getModule(x, y)) painter.fillRect(QRect(origin + x * scale, origin + y * scale, scale, scale), painter.brush());
    // The painter has to let go of the image before it is turned into a pixmap.
    painter.end();
    if (qrLabel) {
      // Exactly the image's size, so the label neither stretches nor crops the code.
      qrLabel->setFixedSize(side, side);
      qrLabel->setPixmap(QPixmap::fromImage(image));
    }
    if (outletLinkLabel) outletLinkLabel->setText(QString::fromUtf8(url.data(), int(url.size())));
    // isVisibleTo asks whether the panel would show if the card did, so the answer holds even
    // before the window is on screen.
    if (qrGroup)
      qrGroup->setMinimumHeight(signInPanel && signInPanel->isVisibleTo(qrGroup) ? 0 : side + kQrCardExtra);
  } catch (const std::exception& e) {
    // The encoder throws when the link is too long for any QR code. The label then keeps its
    // previous picture.
    qDebug() << "QR code creation failed:" << e.what();
  }
}

void PrinterNodeMainWindow::handleCopyShopUrl() {
  if (!outletLinkLabel || !copyLinkButton) return;
  QGuiApplication::clipboard()->setText(outletLinkLabel->text(), QClipboard::Clipboard);
  copyLinkButton->setText(QStringLiteral("Copied"));
  // Tied to this window, so the timer does not fire once the window is destroyed.
  QTimer::singleShot(2000, this, [this] {
    if (copyLinkButton) copyLinkButton->setText(QStringLiteral("Copy outlet link"));
  });
}

// Checks the sign-in, finds a printer and asks the user, all on the GUI thread; the download and
// printing then run on a worker, and handlePosterResult ends the errand in every case.
void PrinterNodeMainWindow::handlePrintQr() {
  GuiActivityScope activity("printing the counter poster");
  if (!nodeApp || nodeApp->activation() != 1) {
    QMessageBox::information(this, QStringLiteral("Sign in first"),
                             QStringLiteral("Sign in first. This PC gets its outlet code and QR poster when you sign "
                                            "in."));
    return;
  }
  // Read again from the node, so that the question, the link and the poster's address all use the
  // code it holds now.
  config.shopcode = nodeApp->shopcode();
  const QString code = QString::fromStdString(config.shopcode);
  const QString link =
      QString::fromStdString(buildShopUrl(config.publicUrl, config.host, config.frontendPort, config.shopcode));
  // Chosen before the question, which names it, and handed to the worker by value: the poster goes
  // to the printer the user agreed to even if the default changes meanwhile.
  const QString printer = posterPrinterNow();
  if (printer.isEmpty()) {
    QMessageBox::warning(this, QStringLiteral("No printer"),
                         QStringLiteral("No printer is set up on this PC, so the poster cannot be printed."));
    return;
  }
  // arg() with several values fills them in one pass, so a "%" in a printer's name cannot be taken
  // for a placeholder.
  const QString question =
      QStringLiteral("Print the counter poster for outlet code <b>%1</b> to <b>%2</b>?<br><br><span "
                     "style='color:%4;'>Customers scan it to reach %3</span>")
          .arg(code.toHtmlEscaped(), printer.toHtmlEscaped(), link.toHtmlEscaped(), QLatin1String(kSecondaryColour));
  if (QMessageBox::question(this, QStringLiteral("Print outlet poster"), question, QMessageBox::Yes | QMessageBox::No,
                            QMessageBox::No) != QMessageBox::Yes)
    return;
  // The API origin, never the signalling URL: a WebSocket address cannot be
  // fetched over HTTP.
  const std::string url = nodeApp->apiOrigin() + "/api/poster/" + config.shopcode;
  // Disabled until handlePosterResult runs, so a second click cannot start a second poster.
  if (printQrButton) {
    printQrButton->setEnabled(false);
    printQrButton->setText(QStringLiteral("Fetching…"));
  }
  // The worker only carries this pointer along. It is tested back on the GUI thread, where it
  // reads null once the window is gone.
  QPointer<PrinterNodeMainWindow> self(this);
  tw::thread worker([self, url, printer, code] {
    bool sent = false;
    const QString error = QString::fromStdString(fetchAndPrintPoster(url, printer, code, &sent));
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [self, printer, error, sent] {
          if (self) self->handlePosterResult(printer, error, sent);
        },
        Qt::QueuedConnection);
  });
  // No thread was started, so no result will be posted. The handler is called directly to give the
  // button back and tell the user.
  if (!worker.joinable()) {
    TW_LOG(ERROR, "[Poster] could not start the download");
    handlePosterResult(printer, QStringLiteral("the download could not start"), false);
    return;
  }
  // Nothing waits for this worker: closing the window does not have to sit out the download's time
  // limit.
  worker.detach();
}

// Puts the button back and reports the outcome. sent separates the two failures: true means the
// printer was tried, false that nothing went beyond the download.
void PrinterNodeMainWindow::handlePosterResult(const QString& printerName, const QString& error, bool sent) {
  if (!printQrButton) return;
  printQrButton->setEnabled(true);
  if (error.isEmpty()) {
    // The button is already usable again; only its text keeps the good news for 2.5 seconds.
    printQrButton->setText(QStringLiteral("Sent to printer"));
    QTimer::singleShot(2500, this, [this] {
      if (printQrButton) printQrButton->setText(QStringLiteral("Print QR poster"));
    });
    return;
  }
  printQrButton->setText(QStringLiteral("Print QR poster"));
  if (sent) {
    QMessageBox::warning(this, QStringLiteral("Could not print the poster"),
                         QStringLiteral("Printing the poster to %1 failed: %2").arg(printerName, error));
    return;
  }
  // Nothing reached the printer: the download is what failed.
  QString why = plainFetchFailure(error);
  // Two causes are recognised by their wording and given a clearer message; any other keeps what
  // plainFetchFailure made of it.
  if (error == QLatin1String("the server did not return a PDF"))
    why = QStringLiteral("what it sent was not a PDF poster");
  else if (error.contains(QLatin1String("byte limit")))
    why = QStringLiteral("the poster was larger than the %1 MB this PC takes").arg(kPosterMaxBytes / 1048576);
  QMessageBox::warning(this, QStringLiteral("Could not print the poster"),
                       QStringLiteral("The poster could not be downloaded from the tarnwick service: %1. Nothing "
                                      "was sent to %2; try again later.")
                           .arg(why, printerName));
}

// Words a refused sign-out for the user: what is still waiting, and when to try again, which
// depends on whether the service can be reached.
QString signOutHoldText(const PrinterNodeApp::SignOutHold& hold, const std::string& refusal, bool serviceReachable) {
  using Kind = PrinterNodeApp::SignOutHold::Kind;
  const QString when = serviceReachable ? QStringLiteral("; try again in a minute.")
                                        : QStringLiteral(", which cannot be reached now; try again once this "
                                                         "printer is back online.");
  switch (hold.kind) {
    case Kind::JobEvents:
      if (hold.count == 1) return QStringLiteral("1 job report is still being sent to the service") + when;
      return QStringLiteral("%1 job reports are still being sent to the service").arg(qulonglong(hold.count)) + when;
    case Kind::LedgerEntries:
      return QStringLiteral("Records of finished jobs are still being sent to the service") + when;
    // Money gets here only when the window had no text of its own for it; like None, it falls back
    // on the node's reason, or on a general line if that is empty.
    case Kind::Money:
    case Kind::None:
      break;
  }
  return refusal.empty() ? QStringLiteral("Try again shortly.") : QString::fromStdString(refusal);
}
