// The account panel over each activation state, the account line, sign-out,
// the outlet link, its QR code and the copy button.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QFile>
#include <QGroupBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScrollArea>
#include <QSettings>

#include <mutex>
#include <vector>

#include "identity/node_identity.h"
#include "support/log_capture.h"
#include "support/qt_text.h"
#include "support/shop_window.h"
#include "window/main_window_shop.h"

namespace {

using tw_test::NodeState;
using tw_test::ShopWindow;
using tw_test::WindowHarness;

using tw_test::S;

// Shared by the two states that were never set up; the other states without an outlet show the
// node's status line in its place.
const char kNotSetUpBody[] =
    "Sign in with the email address on your partner account. This outlet's code and QR code appear here once you do.";

// Builds a fresh window for each row and compares the badge, buttons, texts and QR card with the
// table. The outlet's widgets are expected to be visible exactly when the state is serving.
TEST(AccountPanel, EveryActivationStateShowsItsOwnPanel) {
  struct Case {
    NodeState state;
    const char* badge;
    const char* variant;
    const char* button;
    const char* title;
    bool fixedBody;  // the never-set-up sentence, else the node's status line
    bool promptButton;
  };
  const Case cases[] = {
      {NodeState::none, "Not signed in", "muted", "Sign in", "This printer is not set up yet", true, true},
      {NodeState::neverSetUp, "Not signed in", "muted", "Sign in", "This printer is not set up yet", true, true},
      {NodeState::serving, "Corner <Prints> & Co", "success", "Sign out", nullptr, false, false},
      {NodeState::suspended, "Suspended", "warning", "Sign out", "This printer is not serving an outlet", false,
       false},
      {NodeState::signedOut, "Not signed in", "muted", "Sign in", "This printer is not serving an outlet", false,
       true},
      {NodeState::revoked, "Not signed in", "muted", "Sign in", "This printer is not serving an outlet", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tw_test::nodeStateName(c.state));
    const QString name = S("Corner <Prints> & Co");
    // The name is stored for every state, so the rows that expect "Not signed in" or "Suspended"
    // also prove that a remembered name does not reach the badge unless the outlet is served. Its
    // markup characters must appear in the badge unescaped.
    tw_test::accountSetting("shopName", &name);
    ShopWindow sw;
    NodeConfig wc;
    wc.host = "10.0.0.9";
    wc.frontendPort = 5173;
    sw.build(c.state, wc);
    const bool serving = c.state == NodeState::serving;
    EXPECT_EQ(sw.text("accountBadge"), S(c.badge));
    EXPECT_EQ(sw.find("accountBadge")->property("variant").toString(), S(c.variant));
    EXPECT_TRUE(sw.shown("accountBadge"));
    EXPECT_EQ(sw.text("accountButton"), S(c.button));
    EXPECT_TRUE(sw.shown("accountButton"));
    EXPECT_EQ(sw.shown("signInPanel"), !serving);
    // The serving row has a null title, so the title may be read only inside this branch.
    if (!serving) {
      EXPECT_EQ(sw.text("signInTitleLabel"), S(c.title));
      EXPECT_EQ(sw.text("signInHintLabel"),
                c.fixedBody ? S(kNotSetUpBody) : QString::fromStdString(sw.node->activationStatusLine()));
      EXPECT_EQ(sw.shown("signInButton"), c.promptButton);
      EXPECT_EQ(sw.text("signInButton"), S("Sign in"));
    }
    for (const char* w : {"qrLabel", "outletLinkLabel", "copyLinkButton", "printQrButton", "outletCodePill", "shopGroup"})
      EXPECT_EQ(sw.shown(w), serving) << w;
    auto* qr = sw.find<QLabel>("qrLabel");
    EXPECT_EQ(!qr->pixmap(Qt::ReturnByValue).isNull(), serving);
    // The card reserves the code's side plus 148 px, for example 222 + 148 = 370, and drops the
    // reservation to 0 when there is no code to show.
    EXPECT_EQ(sw.find<QGroupBox>("qrGroup")->minimumHeight(), serving ? qr->height() + 148 : 0);
    EXPECT_EQ(sw.text("outletCodePill"), serving ? S("CODE : k7m2p9qa") : QString());
    if (serving) {
      EXPECT_EQ(sw.find("outletCodePill")->property("variant").toString(), S("warning"));
      EXPECT_EQ(sw.text("outletLinkLabel"), S("http://10.0.0.9:5173/k7m2p9qa"));
    } else {
      EXPECT_EQ(sw.text("outletLinkLabel"), QString());
    }
    // The label keeps its fixed words and empties just the code between the tags.
    EXPECT_EQ(sw.text("outletCodeDetailLabel"), serving ? S("Outlet code <b>k7m2p9qa</b>") : S("Outlet code <b></b>"));
  }
}

// Covers the four combinations of known and unknown email and name. The badge depends on the name
// alone, so an email without a name leaves it hidden.
TEST(AccountPanel, TheAccountLineByWhatIsKnownAndEscaped) {
  struct Case {
    const char* email;
    const char* name;
    const char* line;
    bool badgeShown;
  };
  const Case cases[] = {
      {"", "", "This printer is signed in.", false},
      {"", "A&B <Prints>", "<b>A&amp;B &lt;Prints&gt;</b>", true},
      {"o<w>@x.test", "", "Signed in as <b>o&lt;w&gt;@x.test</b>", false},
      {"o@x.test", "Corner & Co",
       "<b>Corner &amp; Co</b><br><span style='color:#545A74;'>o@x.test</span>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Stored before the window is built, so the line is expected to come from the remembered
    // account.
    tw_test::storeAccount(S(c.email), S(c.name));
    ShopWindow sw;
    sw.build(NodeState::serving);
    EXPECT_EQ(sw.text("accountDetailLabel"), S(c.line));
    EXPECT_EQ(sw.shown("accountBadge"), c.badgeShown);
    EXPECT_EQ(sw.text("accountHintLabel"),
              S("Signing out stops this printer receiving documents until someone signs in again."));
  }
  // Not serving: the node's own line, escaped (it names the outlet once served).
  ShopWindow sw;
  sw.makeNode(NodeState::revoked, NodeTestAccess::nowhereConfig(), "a<b>&c");
  sw.build(NodeState::revoked);
  const QString status = QString::fromStdString(sw.node->activationStatusLine());
  // The escaping comparison below proves something only if the status line really holds markup
  // characters; without them the escaped and plain texts would be equal.
  ASSERT_TRUE(status.contains(S("a<b>&c"))) << status.toStdString();
  EXPECT_EQ(sw.text("accountDetailLabel"), status.toHtmlEscaped());
}

// An empty argument means "not given" and must leave the stored value alone. The log line then
// falls back from the given name to the stored one, and from that to the outlet code.
TEST(AccountPanel, AdoptingAShopStoresOnlyWhatIsGivenInTheNativeStore) {
  const QString oldName = S("Old Name");
  const QString oldEmail = S("old@x.test");
  tw_test::storeAccount(oldEmail, oldName);
  ShopWindow sw;
  sw.build(NodeState::serving);
  {
    tw_test::LogCapture log;
    // Both values are empty, so the name in the log can only be the stored one.
    sw.window->adoptEnrolledShop(QString(), QString());
    EXPECT_EQ(log.count("[Setup] now serving as 'Old Name'"), 1);
  }
  EXPECT_EQ(tw_test::accountSetting("shopName"), oldName);
  EXPECT_EQ(tw_test::accountSetting("email"), oldEmail);
  sw.window->adoptEnrolledShop(S("New Name"), S("new@x.test"));
  EXPECT_EQ(tw_test::accountSetting("shopName"), S("New Name"));
  EXPECT_EQ(tw_test::accountSetting("email"), S("new@x.test"));
  // The badge follows at once, in the same window, without a rebuild.
  EXPECT_EQ(sw.text("accountBadge"), S("New Name"));
  // The platform's file, not the node's state folder.
  const std::string conf = qgetenv("XDG_CONFIG_HOME").toStdString() + "/tarnwick/Account.conf";
  EXPECT_NE(tw_test::readFile(conf).find("new@x.test"), std::string::npos) << conf;

  // With nothing remembered the outlet code is the name in the log.
  const QString none;
  // Passing a pointer writes the setting, while the calls without one read it. The null string
  // here leaves no name to fall back on.
  tw_test::accountSetting("shopName", &none);
  ShopWindow fresh;
  fresh.build(NodeState::serving);
  tw_test::LogCapture log;
  fresh.window->adoptEnrolledShop(QString(), QString());
  EXPECT_EQ(log.count("[Setup] now serving as 'k7m2p9qa'"), 1);
}

// Makes three attempts on one window: one declined by the user, one held back by a journal record
// and one held back by job events. The node must still be active, with activation 1, after each.
TEST(AccountPanel, SignOutAsksThenFollowsTheNode) {
  const QString email = S("o@x.test");
  const QString name = S("Corner");
  tw_test::storeAccount(email, name);
  ShopWindow sw;
  sw.build(NodeState::serving);

  // The answer is armed before the call, because the call itself raises the box.
  auto no = WindowHarness::answerNextMessageBox(QMessageBox::No);
  sw.window->signOutPrinter();
  EXPECT_TRUE(no->shown);
  EXPECT_EQ(no->title, S("Sign out this printer"));
  EXPECT_EQ(sw.node->activation(), 1);

  // A job report waiting for the service keeps the outlet signed in.
  ASSERT_TRUE(tw_test::writeFile(jobJournalPath(sw.folder).toStdString(), "{\"token\":\"t1\"}\n"));
  // Remembered so that the refused attempt can be shown to leave the account line as it was.
  const QString lineBefore = sw.text("accountDetailLabel");
  // Two answers for two boxes: Yes to the question, then Ok to the result. Entry [0] is therefore
  // the question and entry [1] the outcome.
  auto boxes = tw_test::answerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  sw.window->signOutPrinter();
  // The outcome may arrive after signOutPrinter() has returned, so events are pumped until the
  // second box is recorded, for at most 8 seconds.
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return boxes->size() == 2; }, 8000));
  EXPECT_EQ((*boxes)[1].title, S("Cannot sign out yet"));
  // The queue is empty: the box names what is really pending.
  EXPECT_TRUE((*boxes)[1].text.startsWith(S("Records of finished jobs are still being sent to the service")))
      << (*boxes)[1].text.toStdString();
  EXPECT_EQ(sw.node->activation(), 1);
  EXPECT_EQ(sw.text("accountBadge"), S("Corner"));
  EXPECT_EQ(sw.text("accountDetailLabel"), lineBefore);

  // Job events waiting for the service: counted.
  ASSERT_TRUE(QFile::remove(jobJournalPath(sw.folder)));
  // Two reports for two different jobs give the "2 job reports" that the box must name.
  sw.node->reportJobStarted("#T-1");
  sw.node->reportJobStarted("#T-2");
  auto again = tw_test::answerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  sw.window->signOutPrinter();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return again->size() == 2; }, 8000));
  EXPECT_TRUE((*again)[1].text.startsWith(S("2 job reports are still being sent to the service")))
      << (*again)[1].text.toStdString();
  EXPECT_EQ(sw.node->activation(), 1);
}

// Needs no window, since signOutHoldText() builds its sentence from the hold, the refusal and the
// online flag passed to it. Job events are counted, with "is" for 1 and "are" for 3, and being
// offline changes the advice at the end.
TEST(AccountPanel, ASignOutHoldNamesWhatIsPending) {
  using Kind = PrinterNodeApp::SignOutHold::Kind;
  // Given to every row but expected back only for Money; the other kinds must replace it with
  // their own sentence.
  const std::string refusal = "Finish or refund the jobs in the queue first";
  const struct {
    Kind kind;
    std::size_t count;
    bool online;
    const char* text;
  } cases[] = {
      {Kind::JobEvents, 1, true, "1 job report is still being sent to the service; try again in a minute."},
      {Kind::JobEvents, 3, true, "3 job reports are still being sent to the service; try again in a minute."},
      {Kind::JobEvents, 3, false,
       "3 job reports are still being sent to the service, which cannot be reached now; try again once this printer "
       "is back online."},
      {Kind::LedgerEntries, 0, true,
       "Records of finished jobs are still being sent to the service; try again in a minute."},
      {Kind::Money, 0, true, "Finish or refund the jobs in the queue first"},
  };
  for (const auto& c : cases) {
    PrinterNodeApp::SignOutHold hold;
    hold.kind = c.kind;
    hold.count = c.count;
    EXPECT_EQ(signOutHoldText(hold, refusal, c.online), S(c.text));
  }
}

// The way through with nothing pending: the same two boxes, but the second reports success and
// activation drops from 1 to 0.
TEST(AccountPanel, ASignOutEmptiesThePanelAndKeepsTheStoredAccount) {
  const QString email = S("o@x.test");
  const QString name = S("Corner");
  tw_test::storeAccount(email, name);
  ShopWindow sw;
  sw.build(NodeState::serving);
  tw_test::LogCapture log;
  auto boxes = tw_test::answerBoxes({QMessageBox::Yes, QMessageBox::Ok});
  sw.window->signOutPrinter();
  ASSERT_TRUE(WindowHarness::pumpUntil([&] { return boxes->size() == 2; }, 8000));
  EXPECT_EQ((*boxes)[1].title, S("Signed out"));
  EXPECT_EQ((*boxes)[1].text, S("Signed out. This printer is inactive. If this computer is leaving the outlet, remove it on ") +
                            S(TW_PARTNER_PORTAL_ADDRESS) + S(" \xE2\x86\x92 Printers."));
  EXPECT_EQ(log.count("[Account] signed out at this printer"), 1);
  EXPECT_EQ(sw.node->activation(), 0);
  EXPECT_EQ(sw.text("accountBadge"), S("Not signed in"));
  // The email is still stored at this point, as the last lines show, so its absence proves that
  // the panel follows the node's state and not the stored account.
  EXPECT_FALSE(sw.text("accountDetailLabel").contains(S("o@x.test")));
  EXPECT_FALSE(sw.shown("qrLabel"));
  EXPECT_EQ(tw_test::accountSetting("email"), email);
  EXPECT_EQ(tw_test::accountSetting("shopName"), name);
}

// A public URL takes precedence, and the host and port are then left out. The parts are joined as
// given: a slash at the end of the URL stays beside the added one, and the port is printed without
// a range check.
TEST(OutletLink, BuiltFromThePublicUrlOrTheHostAndPort) {
  EXPECT_EQ(buildShopUrl("https://p/", "h", 5173, "k7m2p9qa"), "https://p//k7m2p9qa");
  EXPECT_EQ(buildShopUrl("https://p", "h", 5173, "k7m2p9qa"), "https://p/k7m2p9qa");
  EXPECT_EQ(buildShopUrl("", "H", 5173, "k7m2p9qa"), "http://H:5173/k7m2p9qa");
  EXPECT_EQ(buildShopUrl("", "H", -1, "k7m2p9qa"), "http://H:-1/k7m2p9qa");
}

// Collects Qt's debug messages for as long as an object of this type lives. The list is static
// because a Qt message handler is a plain function that has no object to store into.
struct DebugLines {
  static std::vector<QString>& lines() {
    static std::vector<QString> l;
    return l;
  }
  // Messages of other types are swallowed while this handler is installed, since nothing is passed
  // on to the previous one.
  static void handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type == QtDebugMsg) lines().push_back(msg);
  }
  DebugLines() {
    // The list outlives the object, so lines from an earlier capture have to be dropped here.
    lines().clear();
    previous = qInstallMessageHandler(&DebugLines::handler);
  }
  // Qt has one handler for the whole process, so the earlier one is put back; nested captures have
  // to end in reverse order.
  ~DebugLines() { qInstallMessageHandler(previous); }
  QtMessageHandler previous = nullptr;
};

TEST(OutletQr, TheImageIsAWholeMultipleOfTheCodeAndAtMost250) {
  ShopWindow sw;
  sw.build(NodeState::serving);
  auto* qr = sw.find<QLabel>("qrLabel");
  struct Case {
    int length;
    int side;  // 0: only the rules below
  };
  // 20 bytes: version 2 (25 modules), 40: version 3 (29), 2331: version 40 (177).
  const Case cases[] = {{40, 222}, {2331, 185}, {1, 0}, {120, 0}, {700, 0}, {1500, 0}};
  // For 40 bytes the code has 29 modules, 37 with the quiet zone on both sides. 250 / 37 gives 6
  // whole pixels per module, so the side is 37 * 6 = 222. For 2331 bytes it is 177 + 8 = 185 at
  // one pixel per module.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string link(std::size_t(c.length), 'a');
    sw.window->updateQrCode(link);
    const QPixmap shown = qr->pixmap(Qt::ReturnByValue);
    const QPixmap* p = &shown;
    ASSERT_FALSE(p->isNull());
    const int side = p->width();
    EXPECT_EQ(p->height(), side);
    EXPECT_LE(side, 250);
    if (c.side) {
      EXPECT_EQ(side, c.side);
    }
    // The quiet zone (4 modules) ends where the top-left finder starts: the
    // module's size, and from it the code's n; the scale is the largest that
    // keeps the side within 250.
    const QImage img = p->toImage();
    // Walks down the diagonal from the top-left corner while the pixels are light. The finder's
    // corner is dark, so the count stops at the quiet zone's width, which is 24 px for the 222 px
    // image.
    int quiet = 0;
    while (quiet < side && QColor(img.pixel(quiet, quiet)).lightness() > 128) ++quiet;
    ASSERT_EQ(quiet % 4, 0);
    const int scale = quiet / 4;
    ASSERT_GT(scale, 0);
    ASSERT_EQ(side % scale, 0);
    // The quiet zone takes 4 modules on each side, hence the 8. In the example 222 / 6 - 8 = 29.
    const int n = side / scale - 8;
    // QR codes run from 21 to 177 modules in steps of 4, so n - 17 divides by 4: 29 - 17 = 12 is
    // version 3. Another result would mean that the scale was measured wrongly.
    EXPECT_TRUE(n >= 21 && n <= 177 && (n - 17) % 4 == 0) << n;
    // One more pixel per module must overshoot the limit: 37 * 7 = 259 is over 250, so 6 was the
    // largest scale possible.
    EXPECT_GT((n + 8) * (scale + 1), 250);
    // A finder is 7 modules wide, so the last pixel of its top edge must still be dark. At scale 6
    // that is x = 24 + 42 - 1 = 65.
    EXPECT_EQ(QColor(img.pixel(quiet + 7 * scale - 1, quiet)).lightness() < 128, true);  // the finder's top edge
    // The label takes exactly the image's size, so the modules are neither stretched nor cut off.
    EXPECT_EQ(qr->size(), QSize(side, side));
    EXPECT_EQ(sw.text("outletLinkLabel"), QString::fromStdString(link));
    EXPECT_EQ(sw.find<QGroupBox>("qrGroup")->minimumHeight(), side + 148);
  }
}

// 4000 bytes are more than the largest QR code can hold, so encoding has to fail. The old image
// and link must then stay together, since a new link under an old code would mislead whoever scans
// it.
TEST(OutletQr, ALinkTooLongKeepsTheImageAndTheLink) {
  ShopWindow sw;
  sw.build(NodeState::serving);
  auto* qr = sw.find<QLabel>("qrLabel");
  const QImage before = qr->pixmap(Qt::ReturnByValue).toImage();
  const QString link = sw.text("outletLinkLabel");
  // Installed after the window is built, so debug output from the build does not count towards the
  // single line expected below.
  DebugLines debug;
  sw.window->updateQrCode(std::string(4000, 'a'));
  EXPECT_EQ(qr->pixmap(Qt::ReturnByValue).toImage(), before);
  EXPECT_EQ(sw.text("outletLinkLabel"), link);
  ASSERT_EQ(debug.lines().size(), 1u);
  EXPECT_TRUE(debug.lines()[0].startsWith(S("QR code creation failed:"))) << debug.lines()[0].toStdString();
  // Longer than the bare prefix, so a reason must follow it.
  EXPECT_GT(debug.lines()[0].size(), S("QR code creation failed: ").size());
}

TEST(OutletLink, CopyPutsTheLinkOnTheClipboardAndTheButtonComesBack) {
  ShopWindow sw;
  sw.build(NodeState::serving);
  auto* copy = sw.find<QPushButton>("copyLinkButton");
  copy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard), sw.text("outletLinkLabel"));
  EXPECT_EQ(copy->text(), S("Copied"));
  // Together with the wait below this brackets the delay: the button still reads "Copied" after
  // 1.5 seconds and has its own label again within about 2 seconds more.
  WindowHarness::pump(1500);
  EXPECT_EQ(copy->text(), S("Copied"));
  EXPECT_TRUE(WindowHarness::pumpUntil([&] { return copy->text() == S("Copy outlet link"); }, 2000));
}

}  // namespace

namespace {

// At the smallest window, serving an outlet: the sidebar shows the QR card,
// its buttons, the printers and the Today card without scrolling.
TEST(OutletQr, AtTheMinimumSizeTheSidebarShowsEveryCard) {
  // With a public URL set, the link is that URL, a slash and the outlet code, the same text that
  // is passed to updateQrCode() below.
  NodeConfig c;
  c.shopcode = "k7m2p9qa";
  c.publicUrl = "https://print.example";
  ShopWindow sw;
  sw.build(NodeState::serving, c);
  sw.window->updateQrCode("https://print.example/k7m2p9qa");
  auto* qr = sw.find<QLabel>("qrLabel");
  // The width before any resizing serves as the reference that the tall window must keep and the
  // small one must fall below.
  const int fullSide = qr->width();
  sw.window->resize(1200, 1000);
  sw.window->show();
  tw_test::WindowHarness::pump(300);
  EXPECT_EQ(qr->width(), fullSide) << "a tall window keeps the code's full size";
  sw.window->resize(950, 650);
  sw.window->show();
  tw_test::WindowHarness::pump(300);
  // Confirms that the window accepted the small size; a larger minimum would stop the resize short
  // and make the fit below meaningless.
  ASSERT_EQ(sw.window->size(), QSize(950, 650));
  QGroupBox* today = nullptr;
  // The Today card is picked out by its title, so renaming the card breaks this test.
  for (QGroupBox* g : sw.window->findChildren<QGroupBox*>())
    if (g->title() == QStringLiteral("Today")) today = g;
  ASSERT_NE(today, nullptr);
  auto* side = sw.find<QScrollArea>("sidebarScroll");
  ASSERT_NE(side, nullptr);
  // The viewport's own rectangle starts at (0, 0), and the widgets are mapped into the same
  // coordinates. One that lies wholly inside it can be seen without scrolling.
  const QRect view = side->viewport()->rect();
  for (QWidget* w : {static_cast<QWidget*>(today), sw.find("qrLabel"), sw.find("copyLinkButton"),
                     sw.find("printQrButton"), sw.find("printerList")}) {
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible()) << w->objectName().toStdString();
    // Position and full size together, so a widget cut off at the lower edge fails as well as one
    // that lies below it.
    const QRect r(w->mapTo(side->viewport(), QPoint(0, 0)), w->size());
    EXPECT_TRUE(view.contains(r)) << w->objectName().toStdString() << " at " << r.y() << "+" << r.height()
                                  << " of " << view.height();
  }
  // Smaller, still a code a phone reads off the screen, and whole again when
  // the window grows.
  EXPECT_LT(qr->width(), fullSide);
  EXPECT_GE(qr->width(), 2 * 33) << "modules under 2 px";
  // The image is as wide as its label, so the smaller code is shown whole instead of being clipped
  // by a label that shrank around it.
  EXPECT_EQ(qr->pixmap(Qt::ReturnByValue).width(), qr->width());
  // Growing again must bring back the first width, which shows that shrinking did not become the
  // new full size.
  sw.window->resize(1200, 1000);
  tw_test::WindowHarness::pump(300);
  EXPECT_EQ(qr->width(), fullSide);
}

}  // namespace
