// The sign-in dialogs: e-mail and one-time code (first run), and outlet code
// with an assign code. The node's blocking calls run on workers that carry
// copies and post back through the application object; the GUI side touches
// the dialog only while its guarded pointer says it still exists.
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <string>

#include "foundation/logger.h"
#include "foundation/tw_thread.h"
#include "identity/node_identity.h"
#include "window/main_window.h"
#include "window/ui_theme.h"

namespace {

constexpr const char kFailureColour[] = "#BA3226";

// Outside text (the service's own words may be in it) goes in as text.
QString failureMarkup(const QString& sentence) {
  return QStringLiteral("<span style='color:%1'>%2</span>")
      .arg(QLatin1String(kFailureColour), sentence.toHtmlEscaped());
}

QLabel* roleLabel(const QString& text, const char* role, bool wrap = false) {
  auto* l = new QLabel(text);
  l->setProperty("role", QString::fromLatin1(role));
  l->setWordWrap(wrap);
  return l;
}

QLabel* statusLabel() {
  auto* l = new QLabel;
  l->setObjectName(QStringLiteral("signInStatus"));
  l->setTextFormat(Qt::RichText);
  l->setWordWrap(true);
  l->setMinimumHeight(34);
  return l;
}

QLineEdit* field(const char* name, const QString& placeholder) {
  auto* e = new QLineEdit;
  e->setObjectName(QString::fromLatin1(name));
  e->setPlaceholderText(placeholder);
  Ui::dimPlaceholder(e);
  return e;
}

QPushButton* button(const QString& text, const char* variant) {
  auto* b = new QPushButton(text);
  if (variant) Ui::setVariant(b, variant);
  return b;
}

template <class W>
void enableAll(QDialog* dialog) {
  for (W* w : dialog->findChildren<W*>()) w->setEnabled(true);
}

// Runs work on a detached worker; false when none could start.
bool startWorker(std::function<void()> work) {
  tw::thread worker(std::move(work));
  if (!worker.joinable()) return false;
  worker.detach();
  return true;
}

// Hands fn to the GUI thread; the application object outlives every dialog.
void postToGui(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

QString couldNotStart() { return QStringLiteral("Could not start the request. Try again."); }

// A top-level dialog is not grown for a wrapped line that gets longer; this
// makes it as tall as its wrapped texts need whenever its layout changes, so a
// status of three lines is never cut. With ownEnter, Enter in a text field
// does only what that field connects it to, never the dialog's default button
// (Qt makes the first button after the focus the default when none is set).
class DialogUpkeep : public QObject {
 public:
  DialogUpkeep(QDialog* dialog, bool ownEnter) : QObject(dialog), ownEnter_(ownEnter) {
    dialog->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* dialog = static_cast<QDialog*>(watched);
    if (event->type() == QEvent::LayoutRequest) {
      QPointer<QDialog> guard(dialog);
      // After the layout has taken the new texts in.
      QTimer::singleShot(0, dialog, [guard] {
        if (!guard) return;
        const int need = guard->heightForWidth(guard->width());
        if (need > guard->height()) guard->resize(guard->width(), need);
      });
    } else if (event->type() == QEvent::Show) {
      // Centred over a tall window it may reach under a panel: kept inside
      // the screen's free area once the window manager has placed it.
      QPointer<QDialog> guard(dialog);
      for (int ms : {0, 300})
        QTimer::singleShot(ms, dialog, [guard] {
          if (!guard || !guard->screen()) return;
          const QRect free = guard->screen()->availableGeometry();
          const QRect frame = guard->frameGeometry();
          if (free.contains(frame)) return;
          const int x = std::clamp(frame.left(), free.left(), std::max(free.left(), free.right() - frame.width() + 1));
          const int y = std::clamp(frame.top(), free.top(), std::max(free.top(), free.bottom() - frame.height() + 1));
          guard->move(guard->pos() + QPoint(x - frame.left(), y - frame.top()));
        });
    } else if (ownEnter_ && event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      if ((key == Qt::Key_Return || key == Qt::Key_Enter) && qobject_cast<QLineEdit*>(dialog->focusWidget()))
        return true;
    }
    return false;
  }

 private:
  bool ownEnter_;
};

}  // namespace

void PrinterNodeMainWindow::runFirstRunSetup() {
  if (!nodeApp) return;
  const std::string refusal = nodeApp->signInRefusal();
  if (!refusal.empty()) {
    QMessageBox::information(this, QStringLiteral("Already signed in"), QString::fromStdString(refusal));
    return;
  }
  PrinterNodeApp* node = nodeApp;
  QDialog dialog(this);
  dialog.setObjectName(QStringLiteral("firstRunDialog"));
  dialog.setWindowTitle(QStringLiteral("Set up this printer"));
  dialog.setModal(true);
  dialog.setMinimumWidth(460);
  auto* v = new QVBoxLayout(&dialog);
  v->setContentsMargins(24, 24, 24, 20);
  v->setSpacing(14);
  v->addWidget(roleLabel(QStringLiteral("Set up this printer"), "pageTitle"));
  v->addWidget(roleLabel(QStringLiteral("Sign in with the email address on your tarnwick partner account. This "
                                        "printer then comes online for customers."),
                         "muted", true));
  v->addSpacing(4);
  v->addWidget(roleLabel(QStringLiteral("Email address"), "fieldLabel"));
  auto* emailRow = new QHBoxLayout;
  emailRow->setSpacing(8);
  QLineEdit* email = field("setupEmail", QStringLiteral("owner@example.com"));
  QPushButton* send = button(QStringLiteral("Send code"), nullptr);
  emailRow->addWidget(email, 1);
  emailRow->addWidget(send, 0);
  v->addLayout(emailRow);
  v->addWidget(roleLabel(QStringLiteral("Verification code"), "fieldLabel"));
  QLineEdit* code = field("setupCode", QStringLiteral("6-digit code from the email"));
  code->setMaxLength(6);
  v->addWidget(code);
  v->addWidget(roleLabel(QStringLiteral("Outlet name (optional)"), "fieldLabel"));
  QLineEdit* name = field("setupOutletName", QStringLiteral("As customers know it"));
  v->addWidget(name);
  v->addWidget(roleLabel(QStringLiteral("Outlet code to move here (optional)"), "fieldLabel"));
  QLineEdit* takeover = field("setupTakeover", QStringLiteral("Leave empty to start a new outlet"));
  takeover->setMaxLength(64);
  takeover->setText(QString::fromStdString(node->takeoverDefault()));
  v->addWidget(takeover);
  const QString prior = QString::fromStdString(node->priorShopcode());
  QLabel* moveHint = roleLabel(
      QStringLiteral("A code moves that outlet of yours onto this computer and signs out the computer serving it now. "
                     "Its name and QR code stay the same.%1")
          .arg(prior.isEmpty() ? QString()
                               : QStringLiteral(" This computer last served outlet %1.").arg(prior.toHtmlEscaped())),
      "muted", true);
  moveHint->setTextFormat(Qt::RichText);
  v->addWidget(moveHint);
  QLabel* status = statusLabel();
  v->addWidget(status);
  QPushButton* assign = button(QStringLiteral("I have an assign code (keeps the same outlet code)"), "ghost");
  assign->setObjectName(QStringLiteral("setupAssign"));
  assign->setCursor(Qt::PointingHandCursor);
  v->addWidget(assign, 0, Qt::AlignLeft);
  auto* buttons = new QHBoxLayout;
  QPushButton* later = button(QStringLiteral("Later"), "ghost");
  QPushButton* finish = button(QStringLiteral("Finish setup"), "primary");
  // No default button: Enter sends the code from the email field and
  // finishes the setup from the others (connected below).
  buttons->addWidget(later);
  buttons->addStretch(1);
  buttons->addWidget(finish);
  v->addLayout(buttons);

  auto setBusy = [=] {
    for (QWidget* w : std::initializer_list<QWidget*>{send, finish, email, code, takeover}) w->setEnabled(false);
  };
  QPointer<QDialog> guard(&dialog);
  QPointer<QLabel> label(status);
  auto idleAgain = [guard] {
    enableAll<QPushButton>(guard);
    enableAll<QLineEdit>(guard);
  };

  new DialogUpkeep(&dialog, true);
  // No button becomes the default by having had the focus (a busy spell moves
  // the focus onto one): Enter in a field does what the field says, never
  // opens the assign code.
  for (QPushButton* b : dialog.findChildren<QPushButton*>()) b->setAutoDefault(false);
  connect(later, &QPushButton::clicked, &dialog, &QDialog::reject);
  connect(email, &QLineEdit::returnPressed, send, &QPushButton::click);
  for (QLineEdit* f : {code, name, takeover}) connect(f, &QLineEdit::returnPressed, finish, &QPushButton::click);
  QPointer<QLineEdit> codeField(code);
  QPointer<QLineEdit> emailField(email);
  connect(send, &QPushButton::clicked, &dialog, [=] {
    const QString target = email->text().trimmed();
    if (target.isEmpty()) {
      status->setText(QStringLiteral("Enter your email address first."));
      return;
    }
    setBusy();
    status->setText(QStringLiteral("Sending a code…"));
    const std::string contact = target.toStdString();
    const bool started = startWorker([node, contact, guard, label, idleAgain, codeField, emailField] {
      std::string error;
      const bool ok = node->requestPhoneOtp(contact, &error);
      const QString sentence = QString::fromStdString(ok ? std::string(kOtpRequestedHint) : error);
      postToGui([guard, label, idleAgain, ok, sentence, codeField, emailField] {
        if (!guard) return;
        if (label) label->setText(ok ? sentence.toHtmlEscaped() : failureMarkup(sentence));
        idleAgain();
        // The next thing to type: the code that was sent, or a better address.
        QLineEdit* next = ok ? codeField.data() : emailField.data();
        if (next) next->setFocus(Qt::OtherFocusReason);
      });
    });
    if (!started) {
      status->setText(failureMarkup(couldNotStart()));
      idleAgain();
      email->setFocus(Qt::OtherFocusReason);
    }
  });
  connect(finish, &QPushButton::clicked, &dialog, [=] {
    const QString login = email->text().trimmed();
    const QString oneTime = code->text().trimmed();
    const QString outletName = name->text().trimmed();
    const QString move = takeover->text().trimmed();
    if (login.isEmpty() || oneTime.isEmpty()) {
      status->setText(QStringLiteral("Enter your email address and the code we sent."));
      return;
    }
    setBusy();
    status->setText(QStringLiteral("Setting up…"));
    const bool started = startWorker([this, node, login, oneTime, outletName, move, guard, label, idleAgain,
                                      codeField] {
      QString error;
      QString shopName;
      QString reason;
      int httpStatus = 0;
      const bool ok = node->claimWithPhone(login, oneTime, outletName, move, &error, &shopName, &reason, &httpStatus);
      if (!ok && error.isEmpty())
        error = QString::fromStdString(claimRefusalHint(reason.toStdString(), httpStatus, std::string()));
      // The service's hint only says what to do next; the owner is first told
      // that the code they typed was turned down.
      if (!ok && reason == QLatin1String("bad_code") && httpStatus >= 400 && httpStatus <= 499)
        error = QStringLiteral("That code was not accepted. ") + error;
      postToGui([this, guard, label, idleAgain, ok, error, shopName, login, codeField] {
        if (!guard) return;
        if (ok) {
          adoptEnrolledShop(shopName, login);
          guard->accept();
          return;
        }
        if (label) label->setText(failureMarkup(error));
        idleAgain();
        // The code is what to type again, whatever took the focus while the
        // fields were disabled.
        if (codeField) {
          codeField->setFocus(Qt::OtherFocusReason);
          codeField->selectAll();
        }
      });
    });
    if (!started) {
      status->setText(failureMarkup(couldNotStart()));
      idleAgain();
    }
  });
  connect(assign, &QPushButton::clicked, &dialog, [this, guard] {
    if (runEnrolmentCodeDialog(guard) && guard) guard->accept();
  });

  const int result = dialog.exec();
  if (result == QDialog::Accepted) {
    QMessageBox::information(this, QStringLiteral("Printer is set up"),
                             QStringLiteral("This printer is set up. Its outlet code is %1.\n\nCustomers scan the QR "
                                            "code, or type the outlet code, to send documents.")
                                 .arg(QString::fromStdString(node->shopcode())));
  } else if (nodeApp && nodeApp->activation() != 1) {
    notifyConnectionState(false, nodeApp->activationStatusLine());
  }
}

bool PrinterNodeMainWindow::runEnrolmentCodeDialog(QWidget* parent) {
  if (!nodeApp) return false;
  PrinterNodeApp* node = nodeApp;
  QDialog dialog(parent);
  dialog.setObjectName(QStringLiteral("assignCodeDialog"));
  dialog.setWindowTitle(QStringLiteral("Assign code"));
  dialog.setModal(true);
  dialog.setMinimumWidth(420);
  auto* v = new QVBoxLayout(&dialog);
  v->setContentsMargins(24, 24, 24, 20);
  v->setSpacing(10);
  v->addWidget(roleLabel(QStringLiteral("Enter your outlet code and the assign code you were given. The outlet keeps "
                                        "the same outlet code."),
                         "muted", true));
  v->addWidget(roleLabel(QStringLiteral("Outlet code"), "fieldLabel"));
  QLineEdit* outlet = field("assignOutlet", QStringLiteral("Outlet code"));
  v->addWidget(outlet);
  v->addWidget(roleLabel(QStringLiteral("Assign code"), "fieldLabel"));
  QLineEdit* assignCode = field("assignCode", QStringLiteral("Assign code"));
  v->addWidget(assignCode);
  QLabel* status = statusLabel();
  v->addWidget(status);
  auto* buttons = new QHBoxLayout;
  QPushButton* cancel = button(QStringLiteral("Cancel"), "ghost");
  QPushButton* signIn = button(QStringLiteral("Sign in"), "primary");
  signIn->setDefault(true);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(signIn);
  v->addLayout(buttons);

  QPointer<QDialog> guard(&dialog);
  QPointer<QLabel> label(status);
  new DialogUpkeep(&dialog, false);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  connect(signIn, &QPushButton::clicked, &dialog, [=] {
    const std::string outletCode = outlet->text().trimmed().toStdString();
    const std::string enrolCode = assignCode->text().trimmed().toStdString();
    if (outletCode.empty() || enrolCode.empty()) {
      status->setText(QStringLiteral("Enter the outlet code and the assign code."));
      return;
    }
    for (QPushButton* b : guard->findChildren<QPushButton*>()) b->setEnabled(false);
    status->setText(QStringLiteral("Signing in…"));
    const bool started = startWorker([this, node, outletCode, enrolCode, guard, label] {
      std::string error;
      const bool ok = node->enrolWithCode(outletCode, enrolCode, &error);
      if (!ok && error.empty()) error = enrolRefusalHint(0, std::string());
      const QString sentence = QString::fromStdString(error);
      postToGui([this, guard, label, ok, sentence] {
        if (!guard) return;
        if (ok) {
          adoptEnrolledShop(QString(), QString());
          guard->accept();
          return;
        }
        if (label) label->setText(failureMarkup(sentence));
        enableAll<QPushButton>(guard);
      });
    });
    if (!started) {
      status->setText(failureMarkup(couldNotStart()));
      enableAll<QPushButton>(guard);
    }
  });
  return dialog.exec() == QDialog::Accepted;
}
