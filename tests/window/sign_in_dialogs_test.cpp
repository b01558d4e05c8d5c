// The sign-in dialogs against the stand-in service's account routes: what
// each refuses before a request, how the node's answers come back, and what a
// dialog closed mid-request leaves alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "identity/node_identity.h"
#include "support/qt_text.h"
#include "support/shop_window.h"
#include "support/stand_in.h"

namespace {

using tw_test::NodeState;
using tw_test::ShopWindow;
using tw_test::WindowHarness;

using tw_test::S;

// Runs the first-run and assign-code dialogs in their real modal loops, with a local test service
// giving prepared answers to the node's requests. A test builds the node and window, prepares the
// answers and any message box reply, and then passes a body to withFirstRun(), which runs it while
// the dialog is open. The body fills fields, clicks buttons and pumps the event loop until the
// controls are enabled again. What happened is read from the status label, the requests the
// service recorded, the stored account settings and the node. The preparation must come first,
// because opening a dialog or a message box blocks the caller until it closes.
const char kSignedIn[] =
    "{\"device_id\":\"dev-d\",\"refresh_token\":\"rt-d\",\"access_token\":\"at-d\",\"shopcode\":\"%1\","
    "\"shop_name\":\"Corner Prints\",\"identity\":\"registered\"}";

// Puts the outlet code in place of %1; the other values of the answer are the same for each
// sign-in, so the shop name is Corner Prints throughout.
std::string signedInAs(const char* outlet) { return QString::fromLatin1(kSignedIn).arg(S(outlet)).toStdString(); }

// Returns null while another modal widget is on top, such as a message box, so it can be polled
// until the named dialog is the active one.
QDialog* openDialog(const char* name) {
  auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  return d && d->objectName() == QLatin1String(name) ? d : nullptr;
}

// Matches the whole caption, so a changed button text makes this return null. The search goes
// through all descendants, including a dialog opened with this one as its parent.
QPushButton* buttonOf(QDialog* d, const char* text) {
  for (QPushButton* b : d->findChildren<QPushButton*>())
    if (b->text() == S(text)) return b;
  return nullptr;
}

QLabel* statusOf(QDialog* d) { return d->findChild<QLabel*>(S("signInStatus")); }

// The service is declared before the window and so outlives it: members are destroyed in reverse
// order, and the node can still reach the service while it is taken down.
struct SignInDialogs : ::testing::Test {
  tw_test::StandIn svc;
  ShopWindow sw;
  void SetUp() override { ASSERT_TRUE(svc.start()) << svc.error(); }

  NodeConfig serviceConfig() {
    NodeConfig c;
    // The signaling address points to port 1 and not at the test service, so the service sees just
    // the HTTP requests.
    c.signalingUrl = "ws://127.0.0.1:1/api/ws";
    c.apiUrl = svc.baseUrl();
    return c;
  }
  // The order matters: the window is built for a node that exists, and the node is given the
  // window last. The outlet code defaults to the one that the takeover field is expected to offer.
  void build(NodeState state, const std::string& outlet = "k7m2p9qa") {
    sw.makeNode(state, serviceConfig(), outlet);
    sw.build(state);
    sw.node->setMainWindow(sw.window);
  }
  // Counts from the start of the test, as each test has a service of its own. The path must match
  // in full.
  std::size_t requestsTo(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : svc.requests())
      if (r.path == path) ++n;
    return n;
  }
  // Opens the first-run dialog and runs body inside its modal loop once it
  // shows; the dialog is closed with "Later" afterwards unless body closed it.
  void withFirstRun(const std::function<void(QDialog*)>& body) {
    bool ran = false;
    // runFirstRunSetup() does not return while its dialog is open, so the body is queued first and
    // runs inside that dialog's event loop. The captured locals stay valid because this frame
    // waits below.
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(WindowHarness::pumpUntil([] { return openDialog("firstRunDialog") != nullptr; }, 5000));
      QDialog* d = openDialog("firstRunDialog");
      // The body may close the dialog, and the dialog may then be deleted; the guarded pointer
      // turns null instead of dangling.
      QPointer<QDialog> guard(d);
      body(d);
      ran = true;
      // A failed ASSERT in the body leaves the body alone, so this still runs and closes the
      // dialog. Without it the modal loop would not end and the test would hang.
      if (guard && guard->isVisible()) buttonOf(guard, "Later")->click();
    });
    sw.window->runFirstRunSetup();
    // Catches a setup that returned without showing its dialog, in which case none of the checks
    // in the body were made.
    EXPECT_TRUE(ran);
  }
  static void fill(QDialog* d, const char* name, const char* text) {
    d->findChild<QLineEdit*>(S(name))->setText(S(text));
  }
  // Tells whether a request is over: a running one disables some of the fields and buttons, and a
  // single disabled one is enough for false. The controls are already disabled when click()
  // returns, so waiting for idle right after a click does wait for the answer.
  static bool idle(QDialog* d) {
    for (QWidget* w : d->findChildren<QLineEdit*>())
      if (!w->isEnabled()) return false;
    for (QWidget* w : d->findChildren<QPushButton*>())
      if (!w->isEnabled()) return false;
    return true;
  }
};

TEST_F(SignInDialogs, WhileServingOnlyTheRefusalIsShown) {
  build(NodeState::serving);
  // The reply has to be arranged before the call, because the message box blocks until it is
  // answered.
  auto box = WindowHarness::answerNextMessageBox(QMessageBox::Ok);
  sw.window->runFirstRunSetup();
  EXPECT_TRUE(box->shown);
  EXPECT_EQ(box->title, S("Already signed in"));
  EXPECT_EQ(box->text, S("This printer is already signed in. Sign out first."));
}

// A revoked node still has its outlet code, so the takeover field comes filled with it. The clicks
// are made with a field missing, and the count at the end shows that nothing was sent.
TEST_F(SignInDialogs, TheFieldsAndWhatIsRefusedBeforeARequest) {
  build(NodeState::revoked, "k7m2p9qa");
  withFirstRun([&](QDialog* d) {
    auto* code = d->findChild<QLineEdit*>(S("setupCode"));
    // setText() keeps to the field's maximum length, so eight characters go in and the first six
    // remain.
    code->setText(S("ab12cd34"));
    EXPECT_EQ(code->text(), S("ab12cd"));
    auto* takeover = d->findChild<QLineEdit*>(S("setupTakeover"));
    EXPECT_EQ(takeover->maxLength(), 64);
    EXPECT_EQ(takeover->text(), QString::fromStdString(sw.node->takeoverDefault()));
    EXPECT_EQ(takeover->text(), S("k7m2p9qa"));
    EXPECT_EQ(d->findChild<QLineEdit*>(S("setupEmail"))->placeholderText(), S("owner@example.com"));

    buttonOf(d, "Send code")->click();
    EXPECT_EQ(statusOf(d)->text(), S("Enter your email address first."));
    fill(d, "setupEmail", "owner@example.com");
    // The email address is now filled in, so the missing code alone must cause the refusal.
    code->clear();
    buttonOf(d, "Finish setup")->click();
    EXPECT_EQ(statusOf(d)->text(), S("Enter your email address and the code we sent."));
    EXPECT_TRUE(idle(d));
  });
  EXPECT_EQ(requestsTo("/api/node/auth/claim") + requestsTo("/api/node/auth/request-otp"), 0u);
}

TEST_F(SignInDialogs, AnswersComeBackAsTextNeverAsMarkup) {
  build(NodeState::neverSetUp);
  // The error text has tags and an ampersand of its own. They must reach the label escaped, inside
  // the one span that the dialog adds for the colour.
  svc.answer(tw_test::Answer::withStatus("/api/node/auth/request-otp", 429, "{\"error\":\"<b>Slow</b> & down\"}"));
  svc.answer(tw_test::Answer::withStatus("/api/node/auth/claim", 401,
                                         "{\"reason\":\"bad_code\",\"error\":\"Code <i>expired</i>\"}"));
  withFirstRun([&](QDialog* d) {
    // The spaces around the address are there on purpose: the request body is searched below for
    // the address directly between quotes, which a leftover space would break.
    fill(d, "setupEmail", "  owner@example.com ");
    buttonOf(d, "Send code")->click();
    // Busy: the request's own controls, not the outlet name or "Later".
    EXPECT_FALSE(buttonOf(d, "Send code")->isEnabled());
    EXPECT_FALSE(buttonOf(d, "Finish setup")->isEnabled());
    EXPECT_FALSE(d->findChild<QLineEdit*>(S("setupEmail"))->isEnabled());
    EXPECT_FALSE(d->findChild<QLineEdit*>(S("setupTakeover"))->isEnabled());
    EXPECT_TRUE(d->findChild<QLineEdit*>(S("setupOutletName"))->isEnabled());
    EXPECT_TRUE(buttonOf(d, "Later")->isEnabled());
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return idle(d); }, 10000));
    EXPECT_EQ(statusOf(d)->text(), S("<span style='color:#BA3226'>&lt;b&gt;Slow&lt;/b&gt; &amp; down</span>"));

    fill(d, "setupCode", "123456");
    buttonOf(d, "Finish setup")->click();
    EXPECT_EQ(statusOf(d)->text(), S("Setting up\xE2\x80\xA6"));
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return idle(d); }, 10000));
    // The whole sentence is escaped after it is put together, so the service's text inside the
    // hint cannot bring in markup.
    const QString sentence = S("That code was not accepted. ") +
                             QString::fromStdString(claimRefusalHint("bad_code", 401, "Code <i>expired</i>"));
    EXPECT_EQ(statusOf(d)->text(), S("<span style='color:#BA3226'>") + sentence.toHtmlEscaped() + S("</span>"));
  });
  const auto otp = svc.requests();
  bool trimmed = false;
  for (const auto& r : otp)
    if (r.path == "/api/node/auth/request-otp") trimmed = r.body.find("\"owner@example.com\"") != std::string::npos;
  EXPECT_TRUE(trimmed);
  // A refused code leaves the node without an activation; an accepted one makes this 1, as the
  // late-answer test shows.
  EXPECT_EQ(sw.node->activation(), 0);
}

TEST_F(SignInDialogs, AWrongCodeSaysItWasNotAccepted) {
  build(NodeState::neverSetUp);
  // There is no error text in this answer, so the sentence shown has to come from the reason
  // alone.
  svc.answer(tw_test::Answer::withStatus("/api/node/auth/claim", 401, "{\"reason\":\"bad_code\"}"));
  withFirstRun([&](QDialog* d) {
    fill(d, "setupEmail", "owner@example.com");
    fill(d, "setupCode", "123456");
    buttonOf(d, "Finish setup")->click();
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return idle(d); }, 10000));
    EXPECT_EQ(statusOf(d)->text(),
              S("<span style='color:#BA3226'>That code was not accepted. Ask for a new code and try again.</span>"));
  });
  EXPECT_EQ(sw.node->activation(), 0);
}

TEST_F(SignInDialogs, ASentCodeSaysWhereToLook) {
  build(NodeState::neverSetUp);
  svc.answer(tw_test::Answer::ok("/api/node/auth/request-otp", "{}"));
  withFirstRun([&](QDialog* d) {
    fill(d, "setupEmail", "owner@example.com");
    buttonOf(d, "Send code")->click();
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return idle(d); }, 10000));
    // The hint after a success is escaped too, but it has no coloured span around it.
    EXPECT_EQ(statusOf(d)->text(), QString::fromUtf8(kOtpRequestedHint).toHtmlEscaped());
  });
}

// Enter sends the code from the email field and finishes the setup from the
// others; after the code is sent, and after a refused code, the code field
// has the focus, and the whole hint shows.
TEST_F(SignInDialogs, EnterSendsFromTheEmailAndFinishesFromTheOthers) {
  build(NodeState::neverSetUp);
  svc.answer(tw_test::Answer::ok("/api/node/auth/request-otp", "{}"));
  svc.answer(tw_test::Answer::withStatus("/api/node/auth/claim", 401, "{\"reason\":\"bad_code\"}"));
  // Sends press and release straight to the widget, so the test does not depend on the window
  // having the keyboard. The pump afterwards lets queued work from the key run.
  auto enter = [](QWidget* w) {
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(w, &up);
    WindowHarness::pump(50);
  };
  withFirstRun([&](QDialog* d) {
    auto* email = d->findChild<QLineEdit*>(S("setupEmail"));
    auto* code = d->findChild<QLineEdit*>(S("setupCode"));
    fill(d, "setupEmail", "owner@example.com");
    // The code is filled in although the email field is tested first. With an empty code a wrongly
    // started setup would be refused before its request, and the claim count would stay 0 and hide
    // it.
    fill(d, "setupCode", "123456");
    email->setFocus();
    enter(email);
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return idle(d) && requestsTo("/api/node/auth/request-otp") == 1; },
                                         10000));
    // Time for a wrongly sent claim to arrive before it is counted.
    WindowHarness::pump(200);
    EXPECT_EQ(requestsTo("/api/node/auth/claim"), 0u) << "Enter in the email field finished the setup";
    EXPECT_EQ(statusOf(d)->text(), QString::fromUtf8(kOtpRequestedHint).toHtmlEscaped());
    // The dialog's own focusWidget() is asked, which gives an answer even when the dialog is not
    // the active window.
    EXPECT_EQ(d->focusWidget(), code);
    QLabel* status = statusOf(d);
    // A wrapped label needs more height the narrower it is, so its height is compared with what
    // the text needs at the present width.
    EXPECT_GE(status->height(), status->heightForWidth(status->width())) << "the hint is cut";
    EXPECT_GE(d->height(), d->heightForWidth(d->width()));

    // Enter finishes from the other fields too; a refused code has the focus
    // back, for the owner to type it again, whichever field had it.
    std::size_t claims = 0;
    // Each round must add exactly one claim: the counts are 1, 2 and 3. The one prepared refusal
    // answers all three.
    for (const char* from : {"setupOutletName", "setupTakeover", "setupCode"}) {
      SCOPED_TRACE(from);
      auto* field = d->findChild<QLineEdit*>(S(from));
      ASSERT_NE(field, nullptr);
      field->setFocus();
      enter(field);
      ++claims;
      ASSERT_TRUE(
          WindowHarness::pumpUntil([&] { return idle(d) && requestsTo("/api/node/auth/claim") == claims; }, 10000));
      WindowHarness::pump(50);
      EXPECT_TRUE(statusOf(d)->text().contains(S("not accepted"))) << statusOf(d)->text().toStdString();
      EXPECT_EQ(d->focusWidget(), code) << "the focus is on " << d->focusWidget()->objectName().toStdString();
    }
    EXPECT_EQ(requestsTo("/api/node/auth/request-otp"), 1u);
  });
}

TEST_F(SignInDialogs, ASignInClosesTheDialogStoresTheAccountAndSaysTheCode) {
  build(NodeState::neverSetUp);
  svc.answer(tw_test::Answer::ok("/api/node/auth/claim", signedInAs("q9w8e7r6")));
  // The box comes after the dialog has closed, so the reply is arranged in advance with time
  // enough for the request.
  auto done = WindowHarness::answerNextMessageBox(QMessageBox::Ok, 15000);
  withFirstRun([&](QDialog* d) {
    fill(d, "setupEmail", "owner@example.com");
    fill(d, "setupCode", "123456");
    // An accepted sign-in closes the dialog from inside, so it may be gone while the loop below
    // still asks for it.
    QPointer<QDialog> guard(d);
    buttonOf(d, "Finish setup")->click();
    ASSERT_TRUE(WindowHarness::pumpUntil([&] { return !guard || !guard->isVisible(); }, 10000));
  });
  EXPECT_TRUE(done->shown);
  EXPECT_EQ(done->title, S("Printer is set up"));
  EXPECT_TRUE(done->text.startsWith(S("This printer is set up. Its outlet code is q9w8e7r6.")));
  EXPECT_EQ(tw_test::accountSetting("email"), S("owner@example.com"));
  EXPECT_EQ(tw_test::accountSetting("shopName"), S("Corner Prints"));
  EXPECT_EQ(sw.text("accountBadge"), S("Corner Prints"));
  EXPECT_EQ(sw.text("outletCodePill"), S("CODE : q9w8e7r6"));
}

TEST_F(SignInDialogs, AnAnswerAfterTheDialogClosedChangesOnlyTheNode) {
  build(NodeState::neverSetUp);
  tw_test::Answer slow = tw_test::Answer::ok("/api/node/auth/claim", signedInAs("late0001"));
  // The body ends right after the click and "Later" closes the dialog, so the delay of 1200 ms
  // puts the answer after the closing.
  slow.delayMs = 1200;
  svc.answer(slow);
  std::vector<std::pair<bool, QString>> connection;
  QObject::connect(sw.window, &PrinterNodeMainWindow::connectionStatusSignal,
                   [&](bool up, const QString& text) { connection.emplace_back(up, text); });
  // Taken before the sign-in, since the node's status line may change once the answer arrives.
  const QString idleLine = QString::fromStdString(sw.node->activationStatusLine());
  withFirstRun([&](QDialog* d) {
    fill(d, "setupEmail", "late@example.com");
    fill(d, "setupCode", "123456");
    buttonOf(d, "Finish setup")->click();
  });
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return sw.node->activation() == 1; }, 10000));
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return sw.text("outletCodePill") == S("CODE : late0001"); }, 5000));
  // The node and the outlet code are already updated; this gives the closed dialog's handling time
  // to store something or open a box before the checks that it did neither.
  WindowHarness::pump(300);
  EXPECT_EQ(tw_test::accountSetting("email"), QString());
  EXPECT_EQ(tw_test::accountSetting("shopName"), QString());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // "Later" on a PC never set up: the connection indicator names why.
  ASSERT_FALSE(connection.empty());
  EXPECT_FALSE(connection.front().first);
  // The first signal is checked and not the last, because the late sign-in may send more.
  EXPECT_EQ(connection.front().second, idleLine);
}

TEST_F(SignInDialogs, AnAssignCodeClosesBothDialogs) {
  build(NodeState::neverSetUp);
  svc.answer(tw_test::Answer::withStatus("/api/node/enroll", 403, "{\"reason\":\"bad_code\"}"));
  auto done = WindowHarness::answerNextMessageBox(QMessageBox::Ok, 20000);
  withFirstRun([&](QDialog* first) {
    QPointer<QDialog> firstGuard(first);
    // Clicking the assign-code button opens a second modal loop and does not return until it ends,
    // so the work on the inner dialog is queued before that click.
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(WindowHarness::pumpUntil([] { return openDialog("assignCodeDialog") != nullptr; }, 5000));
      QDialog* d = openDialog("assignCodeDialog");
      EXPECT_EQ(d->parentWidget(), first);
      buttonOf(d, "Sign in")->click();
      EXPECT_EQ(statusOf(d)->text(), S("Enter the outlet code and the assign code."));
      fill(d, "assignOutlet", " Z9Y8X7W6 ");
      fill(d, "assignCode", "AC-1");
      buttonOf(d, "Sign in")->click();
      // While this dialog waits, its Cancel button is off and its code field stays on. The
      // first-run dialog differs: there "Later" can be used during a request.
      EXPECT_FALSE(buttonOf(d, "Cancel")->isEnabled());
      EXPECT_TRUE(d->findChild<QLineEdit*>(S("assignCode"))->isEnabled());
      ASSERT_TRUE(WindowHarness::pumpUntil([&] { return buttonOf(d, "Sign in")->isEnabled(); }, 10000));
      EXPECT_EQ(statusOf(d)->text(), S("<span style='color:#BA3226'>") +
                                         QString::fromStdString(enrolRefusalHint(403, "bad_code")).toHtmlEscaped() +
                                         S("</span>"));
      // The refusal is still prepared for the same route, so it is removed before the accepting
      // answer is added.
      svc.clearAnswers();
      svc.answer(tw_test::Answer::ok("/api/node/enroll", signedInAs("z9y8x7w6")));
      QPointer<QDialog> guard(d);
      buttonOf(d, "Sign in")->click();
      EXPECT_TRUE(WindowHarness::pumpUntil([&] { return !guard || !guard->isVisible(); }, 10000));
    });
    buttonOf(first, "I have an assign code (keeps the same outlet code)")->click();
    // By now the inner loop has ended, and the sign-in must have closed the outer dialog too.
    // withFirstRun() then finds nothing left to close.
    EXPECT_TRUE(!firstGuard || !firstGuard->isVisible());
  });
  EXPECT_TRUE(done->shown);
  EXPECT_EQ(done->title, S("Printer is set up"));
  EXPECT_TRUE(done->text.contains(S("Its outlet code is z9y8x7w6.")));
  // No email address was entered on this way in, so none may be stored.
  EXPECT_EQ(tw_test::accountSetting("email"), QString());
}

}  // namespace
