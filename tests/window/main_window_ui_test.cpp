// The window's shape and widget tree as built at start-up.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QSettings>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>

#include "support/log_capture.h"
#include "support/qt_text.h"
#include "support/window_harness.h"
#include "support/window_test_access.h"

namespace {

using tw_test::S;

// frontendPort is not set, so the port in the expected outlet link is the NodeConfig default.
NodeConfig shopConfig() {
  NodeConfig c;
  c.shopcode = "SHOP42";
  c.host = "192.168.1.5";
  c.signalingUrl = "wss://svc.test/api/ws";
  return c;
}

// Covers the classes whose text the tests compare; anything else, such as a progress bar or a
// table, gives an empty string, so its row must leave text null.
QString textOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
  return QString();
}

// Starts at the parent, so a widget is not under itself, and climbs through every level to the
// window.
bool under(QWidget* w, const char* ancestorName) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (p->objectName() == QLatin1String(ancestorName)) return true;
  return false;
}

// Gives the nearest enclosing group box, or null when the widget sits in none, so callers test the
// result before reading its title.
QGroupBox* cardOf(QWidget* w) {
  for (QWidget* p = w->parentWidget(); p; p = p->parentWidget())
    if (auto* g = qobject_cast<QGroupBox*>(p)) return g;
  return nullptr;
}

TEST(MainWindowShape, TitleSizesNoStatusBarAndTheVersionEverywhere) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build(shopConfig());
  EXPECT_EQ(w.windowTitle(), S("tarnwick v0.33.1"));
  EXPECT_EQ(w.size(), QSize(1200, 800));
  EXPECT_EQ(w.minimumSize(), QSize(950, 650));
  EXPECT_EQ(w.findChild<QStatusBar*>(), nullptr);
  auto* stack = w.findChild<QStackedWidget*>(S("pageStack"));
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->count(), 3);
  EXPECT_EQ(stack->currentIndex(), 0);

  // The header title, the Diagnostics card and the About card.
  int places = 0;
  // Walks every label instead of looking names up, so a version shown in a new place fails here:
  // the label must sit in the header or one of two cards, and the total must be exactly 3.
  for (QLabel* l : w.findChildren<QLabel*>()) {
    if (!l->text().contains(S("0.33.1"))) continue;
    ++places;
    QGroupBox* c = cardOf(l);
    EXPECT_TRUE(under(l, "headerFrame") || (c && (c->title() == S("Diagnostics") || c->title() == S("About"))))
        << l->text().toStdString();
  }
  EXPECT_EQ(places, 3);
}

TEST(MainWindowShape, TheWidgetTreeAsBuilt) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build(shopConfig());
  // Expected state right after construction, signed out and with an empty queue. A null role or
  // variant means the property is unset or empty.
  struct Row {
    const char* name;
    const char* cls;
    const char* text;  // nullptr: not compared
    const char* role;
    bool pill;
    const char* variant;
    // The widget's own hidden flag, not whether it can be seen: jamReprintButton has false here
    // although jamBanner has true.
    bool hidden;
    bool disabled;
  };
  const Row rows[] = {
      {"outletCodePill", "QLabel", "CODE : SHOP42", nullptr, true, "success", true, false},  // signed out
      {"accountBadge", "QLabel", "Not signed in", nullptr, true, "muted", false, false},
      {"settingsButton", "QPushButton", "Settings", nullptr, false, "ghost", false, false},
      {"accountButton", "QPushButton", nullptr, nullptr, false, "secondary", false, false},
      {"signInPanel", "QWidget", nullptr, nullptr, false, nullptr, false, false},
      {"signInTitleLabel", "QLabel", "This printer is not set up yet", "title", false, nullptr, false, false},
      {"signInButton", "QPushButton", "Sign in", nullptr, false, "primary", false, false},
      {"qrLabel", "QLabel", nullptr, nullptr, false, nullptr, true, false},
      {"outletLinkLabel", "QLabel", "http://192.168.1.5:5173/SHOP42", "mono", false, nullptr, true, false},
      {"copyLinkButton", "QPushButton", "Copy outlet link", nullptr, false, nullptr, true, false},
      {"printQrButton", "QPushButton", "Print QR poster", nullptr, false, nullptr, true, false},
      {"printerCountLabel", "QLabel", "0 Printers Online", "subtitle", false, nullptr, false, false},
      {"statsJobsDoneLabel", "QLabel", "0", "metric", false, nullptr, false, false},
      {"statsPagesPrintedLabel", "QLabel", "0", "metric", false, nullptr, false, false},
      {"statsEarningsLabel", "QLabel", "\xE2\x82\xB9" "0.00", "metric", false, nullptr, false, false},
      {"jamBanner", "QGroupBox", "Paper jam - this job needs your decision", nullptr, false, nullptr, true, false},
      {"jamRequestPill", "QLabel", "", nullptr, true, nullptr, true, false},
      {"jamReprintButton", "QPushButton", "Reprint this job", nullptr, false, "success", false, false},
      {"jamRefundButton", "QPushButton", "Refund the customer", nullptr, false, "danger", false, false},
      {"jamKeepChargeButton", "QPushButton", "It printed - keep the charge", nullptr, false, "ghost", true, false},
      {"reprintBanner", "QGroupBox", "Reprint request - a customer reports a problem", nullptr, false, nullptr, true,
       false},
      {"reprintApproveButton", "QPushButton", "Approve and print", nullptr, false, "primary", false, false},
      {"reprintDeclineButton", "QPushButton", "Decline", nullptr, false, "ghost", false, false},
      {"remoteDecisionNotice", "QLabel", "", "hint", false, nullptr, true, false},
      {"activeJobGroup", "QGroupBox", "Printing now", nullptr, false, nullptr, false, false},
      {"activeJobTitleLabel", "QLabel", "Nothing printing", "title", false, nullptr, false, false},
      {"activeJobOrderPill", "QLabel", "", "mono", true, "accent", true, false},
      {"activeJobStatePill", "QLabel", "Ready", nullptr, true, "success", false, false},
      {"activeJobHintLabel", "QLabel", "A job starts here as soon as a customer sends one.", "hint", false, nullptr,
       false, false},
      {"activeJobProgress", "QProgressBar", nullptr, nullptr, false, nullptr, true, false},
      {"waitingTable", "QTableView", nullptr, nullptr, false, nullptr, true, false},  // the queue is empty
      {"printNowButton", "QPushButton", "Print now", nullptr, false, "primary", false, true},
      {"deleteJobButton", "QPushButton", "Delete job", nullptr, false, "danger", false, true},
      {"clearQueueButton", "QPushButton", "Clear queue", nullptr, false, nullptr, false, false},
      {"markCollectedButton", "QPushButton", "Mark collected", nullptr, false, "success", false, false},
      {"showHistoryButton", "QPushButton", "Print history", nullptr, false, nullptr, false, false},
      {"historyBackButton", "QPushButton", "\xE2\x80\xB9  Dashboard", nullptr, false, "back", false, false},
      {"clearHistoryButton", "QPushButton", "Clear history", nullptr, false, "danger", false, false},
      {"settingsBackButton", "QPushButton", "\xE2\x80\xB9  Dashboard", nullptr, false, "back", false, false},
      {"shopGroup", "QGroupBox", "Shop", nullptr, false, nullptr, true, false},
      {"outletCodeDetailLabel", "QLabel", "Outlet code <b>SHOP42</b>", nullptr, false, nullptr, false, false},
      {"fixSpoolerButton", "QPushButton", "Clear stuck print queue", nullptr, false, "warning", false, false},
      {"clearLogsButton", "QPushButton", "Clear logs", nullptr, false, "danger", false, false},
      {"autoPrintCheck", "QCheckBox", "Print each job as soon as it arrives", nullptr, false, nullptr, false, false},
      {"sponsoredPagesCheck", "QCheckBox", "Print sponsored pages between jobs", nullptr, false, nullptr, false,
       false},
      {"forceManualDuplexCheck", "QCheckBox", "Always turn pages over by hand for double-sided jobs", nullptr, false,
       nullptr, false, false},
      {"keepAwakeCheck", "QCheckBox", "Keep the printer awake (stops it sleeping between customers)", nullptr, false,
       nullptr, false, false},
      {"directPrintCheck", "QCheckBox",
       "Send jobs straight to the printer (not available on Linux: every job goes through CUPS)", nullptr, false,
       nullptr, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto* x = w.findChild<QWidget*>(S(r.name));
    ASSERT_NE(x, nullptr);
    // The exact class name is compared, so replacing a widget by a subclass with its own
    // meta-object fails too.
    EXPECT_STREQ(x->metaObject()->className(), r.cls);
    if (r.text) {
      EXPECT_EQ(textOf(x), S(r.text));
    }
    // An unset property reads as an invalid QVariant, which turns into an empty string and, for
    // pill below, into false.
    EXPECT_EQ(x->property("role").toString(), r.role ? S(r.role) : QString());
    EXPECT_EQ(x->property("pill").toBool(), r.pill);
    EXPECT_EQ(x->property("variant").toString(), r.variant ? S(r.variant) : QString());
    // isHidden rather than isVisible: this test does not show the window, and isVisible would be
    // false for every widget.
    EXPECT_EQ(x->isHidden(), r.hidden);
    EXPECT_EQ(!x->isEnabled(), r.disabled);
    // QCheckBox is a QAbstractButton too, so it is taken out by name; the pointing hand is asked
    // of the push buttons.
    if (qobject_cast<QAbstractButton*>(x) && !qobject_cast<QCheckBox*>(x)) {
      EXPECT_EQ(x->cursor().shape(), Qt::PointingHandCursor);
    }
  }

  // The account button lives in the Account card, never in the header.
  auto* account = w.findChild<QWidget*>(S("accountButton"));
  EXPECT_FALSE(under(account, "headerFrame"));
  ASSERT_NE(cardOf(account), nullptr);
  EXPECT_EQ(cardOf(account)->title(), S("Account"));

  auto* spin = w.findChild<QSpinBox*>(S("printerNumberSpin"));
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(spin->minimum(), 0);
  EXPECT_EQ(spin->maximum(), 99);
  // QSpinBox shows its special text in place of the minimum, so 0 reads as none.
  EXPECT_EQ(spin->specialValueText(), S("none"));
  // Equal minimum and maximum pin the width at 84 whatever the layout offers.
  EXPECT_EQ(spin->minimumWidth(), 84);
  EXPECT_EQ(spin->maximumWidth(), 84);

  // The printing boxes say what they do on this build: every job spools, and
  // with auto-print off new jobs are turned away.
  const QString direct = w.findChild<QCheckBox*>(S("directPrintCheck"))->toolTip();
  EXPECT_FALSE(direct.contains(S("without CUPS writing"))) << direct.toStdString();
  EXPECT_TRUE(direct.contains(S("changes nothing here"))) << direct.toStdString();
  EXPECT_TRUE(w.findChild<QCheckBox*>(S("autoPrintCheck"))->toolTip().contains(S("takes no new jobs")));

  // The five boxes at their start states (nothing stored).
  EXPECT_TRUE(w.findChild<QCheckBox*>(S("autoPrintCheck"))->isChecked());
  for (const char* off : {"sponsoredPagesCheck", "forceManualDuplexCheck", "keepAwakeCheck", "directPrintCheck"})
    EXPECT_FALSE(w.findChild<QCheckBox*>(S(off))->isChecked()) << off;

  // Compact tables show eight columns, history all eleven.
  auto shown = [&](const char* name) {
    auto* t = w.findChild<QTableView*>(S(name));
    int n = 0;
    for (int c = 0; c < t->model()->columnCount(); ++c) n += t->isColumnHidden(c) ? 0 : 1;
    return n;
  };
  EXPECT_EQ(shown("waitingTable"), 8);
  EXPECT_EQ(shown("completedTable"), 8);
  EXPECT_EQ(shown("historyTable"), 11);
}

TEST(MainWindowShape, EveryCardHasTheCardInsets) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  int cards = 0;
  QStringList titles;
  for (QGroupBox* g : w.findChildren<QGroupBox*>()) {
    if (!g->layout()) continue;
    ++cards;
    titles << g->title();
    // QMargins takes left, top, right, bottom: 38 is the top, 16 the other three.
    EXPECT_EQ(g->layout()->contentsMargins(), QMargins(16, 38, 16, 16)) << g->title().toStdString();
  }
  // A lower bound, so a new card needs no change here, while a loop that found nothing to check
  // still fails.
  EXPECT_GE(cards, 15);
  for (const char* t : {"Paper jam - this job needs your decision", "Reprint request - a customer reports a problem",
                        "Printing now", "Account", "Today"})
    EXPECT_TRUE(titles.contains(S(t))) << t;
}

TEST(MainWindowShape, OutletLinkRule) {
  struct Case {
    const char* code;
    const char* publicUrl;
    const char* host;
    int port;
    const char* link;
  };
  // The code decides first: without one the link is empty, even with a public URL. A public URL
  // then wins over host and port, which are used only when it is empty. The code is joined with a
  // slash and no part is changed.
  const Case cases[] = {
      {"", "https://p.test", "h", 5173, ""},
      {"AB12", "https://p.test/o", "h", 5173, "https://p.test/o/AB12"},
      {"AB12", " https://p.test ", "h", 5173, " https://p.test /AB12"},  // neither trimmed nor escaped
      {"AB12", "", "10.0.0.2", 5173, "http://10.0.0.2:5173/AB12"},
      {"A&B", "", "host<x>", 8080, "http://host<x>:8080/A&B"},
  };
  tw_test::WindowHarness h;
  for (const Case& c : cases) {
    NodeConfig config;
    config.shopcode = c.code;
    config.publicUrl = c.publicUrl;
    config.host = c.host;
    config.frontendPort = c.port;
    EXPECT_EQ(outletLinkFor(config), S(c.link)) << c.code << " " << c.publicUrl;
    // One harness builds a window for each case; the reference is used only until the next build.
    PrinterNodeMainWindow& w = h.build(config);
    EXPECT_EQ(w.findChild<QLabel*>(S("outletLinkLabel"))->text(), S(c.link));
  }
}

TEST(MainWindowSettings, StoredPreferencesAreShownAndNotWrittenAndTheTokenIsRemoved) {
  QApplication::setOrganizationName(S("tarnwick"));
  {
    // The inner scope destroys both QSettings objects, which writes the values out before the file
    // is read as raw bytes and the window reads them.
    QSettings prefs(S("tarnwick"), S("Preferences"));
    prefs.setValue(S("keepPrinterAwake"), true);
    prefs.setValue(S("directPrint"), true);
    QSettings account(S("tarnwick"), S("Account"));
    account.setValue(S("email"), S("owner@shop.test"));
    account.setValue(S("shopName"), S("Corner Prints"));
    account.setValue(S("token"), S("secret-token"));
  }
  const QString prefsFile = QSettings(S("tarnwick"), S("Preferences")).fileName();
  const QString accountFile = QSettings(S("tarnwick"), S("Account")).fileName();
  EXPECT_TRUE(accountFile.endsWith(S("/tarnwick/Account.conf"))) << accountFile.toStdString();
  QFile before(prefsFile);
  ASSERT_TRUE(before.open(QIODevice::ReadOnly));
  // The bytes from before the window exists: comparing values alone would miss a rewrite that
  // added keys.
  const QByteArray bytes = before.readAll();

  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  EXPECT_TRUE(w.findChild<QCheckBox*>(S("keepAwakeCheck"))->isChecked());
  EXPECT_TRUE(w.findChild<QCheckBox*>(S("directPrintCheck"))->isChecked());
  QFile after(prefsFile);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  // Ticking the boxes from stored values must not run the code that stores them; equal bytes show
  // no key was added or changed.
  EXPECT_EQ(after.readAll(), bytes);

  QSettings account(S("tarnwick"), S("Account"));
  // Building the window removes the token from the account file and leaves the other two values,
  // which are checked so that a wholesale clear would fail.
  EXPECT_FALSE(account.contains(S("token")));
  EXPECT_EQ(account.value(S("email")).toString(), S("owner@shop.test"));
  EXPECT_EQ(account.value(S("shopName")).toString(), S("Corner Prints"));

  // Toggling a box does store it.
  w.findChild<QCheckBox*>(S("directPrintCheck"))->setChecked(false);
  EXPECT_FALSE(QSettings(S("tarnwick"), S("Preferences")).value(S("directPrint")).toBool());
}

TEST(MainWindowUpdater, TheBaseIsTheApiUrlOrTheApiOriginNeverTheSignallingUrl) {
  struct Case {
    const char* api;
    const char* signalling;
    const char* base;
  };
  // With no API URL the base is taken from the signalling URL: wss becomes https, ws becomes http,
  // the port stays and the path goes. The scheme is matched in any case while the host keeps its
  // spelling. A given API URL is used whole, path included.
  const Case cases[] = {
      {"", "wss://svc.test/api/ws", "https://svc.test"},
      {"", "ws://10.0.0.9:8080/api/ws", "http://10.0.0.9:8080"},
      {"", "WSS://Svc.Test/api/ws", "https://Svc.Test"},
      {"https://api.test/v1", "wss://svc.test/api/ws", "https://api.test/v1"},
  };
  tw_test::WindowHarness h;
  for (const Case& c : cases) {
    NodeConfig config;
    config.apiUrl = c.api;
    config.signalingUrl = c.signalling;
    EXPECT_EQ(updaterBaseUrl(config), S(c.base)) << c.signalling;
    PrinterNodeMainWindow& w = h.build(config);
    ASSERT_NE(WindowTestAccess::updater(w), nullptr);
    EXPECT_EQ(WindowTestAccess::updater(w)->serverUrl, S(c.base));
    // As a child of the window the updater is deleted with it, so each build has its own.
    EXPECT_EQ(WindowTestAccess::updater(w)->parent(), &w);
  }
}

TEST(MainWindowStartup, StartupLinesAndCloseWithoutATray) {
  // Declared before the window, since the lines looked for are written while it is built.
  tw_test::LogCapture log;
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  EXPECT_EQ(log.countExact(Logger::INFO, "[AutoUpdater] automatic checks ON - at startup, then every 6 hours"), 1);
  EXPECT_EQ(log.countPrefix("[Watchdog] not armed"), 0);
  w.show();
  EXPECT_TRUE(w.close());  // no tray icon: the window really closes
}

// With no tray to keep running in, the window's close is the owner's Quit:
// the event loop ends, as Qt no longer ends it by itself.
TEST(MainWindowStartup, ClosingTheWindowWithoutATrayEndsTheEventLoop) {
  tw_test::WindowHarness h;
  PrinterNodeMainWindow& w = h.build();
  w.show();
  EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed()) << "a box closed in the tray's time would end the node";
  // Keeps a loop that does not end from hanging the tests: after 20 s it exits with 9, which the
  // check for 0 below tells from a normal quit.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(9); });
  guard.start(20000);
  // The close is queued so that it happens inside exec; a quit asked for before the loop starts
  // would be lost.
  QTimer::singleShot(0, &w, [&w] { w.close(); });
  EXPECT_EQ(QCoreApplication::exec(), 0);
  EXPECT_FALSE(w.isVisible());
}

TEST(MainWindowStartup, AdSelftestLeavesTheWatchdogUnarmed) {
  // The flag has to be in the arguments the application is started with, so this test makes its
  // own QApplication. Qt allows just one at a time, so none may be alive here, and the harness
  // comes after it.
  int argc = 2;
  char name[] = "tarnwick_tests";
  char flag[] = "--ad-selftest";
  char* argv[] = {name, flag, nullptr};
  QApplication app(argc, argv);
  tw_test::LogCapture log;
  tw_test::WindowHarness h;
  h.build();
  EXPECT_EQ(log.countExact(Logger::INFO, "[Watchdog] not armed: --ad-selftest runs no event loop, so every tick "
                                         "would report a stall that is not one"),
            1);
  h.destroy();
}

TEST(MainWindowStartup, QuitLogsTheOrderlyShutdown) {
  tw_test::LogCapture log;
  tw_test::WindowHarness h;
  h.build();
  // Queued with a zero timer because quit has no effect before exec runs; the line is then
  // expected from the shutdown at the end of the loop.
  QTimer::singleShot(0, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  EXPECT_EQ(log.countExact(Logger::WARN, "[LIFECYCLE] aboutToQuit \xE2\x80\x94 this is an ORDERLY shutdown, not a crash"),
            1);
}

}  // namespace

namespace {

// The two boxes a start puts back say so beside them; they are back after a
// new start whatever they were.
TEST(MainWindowSettings, TheBoxesEachStartPutsBackSaySoBesideThem) {
  tw_test::WindowHarness h;
  struct Case {
    const char* box;
    const char* note;
    const char* text;
    // The state a new window must show; the first window is left at the opposite.
    bool atStart;
  };
  const Case cases[] = {{"autoPrintCheck", "autoPrintResetNote", "Back on at every start", true},
                        {"forceManualDuplexCheck", "forceManualDuplexResetNote", "Back off at every start", false}};
  {
    PrinterNodeMainWindow& w = h.build();
    // Both boxes are turned to the opposite of their start state, so a value that was stored would
    // come back wrong in the second window.
    for (const Case& c : cases) w.findChild<QCheckBox*>(S(c.box))->setChecked(!c.atStart);
  }
  PrinterNodeMainWindow& w = h.build();
  // Visibility and geometry are real only once the window is shown, its page is the current one
  // and the layout has run, hence the size, page 2 and the pumped events before the checks.
  w.resize(1200, 800);
  w.show();
  w.findChild<QStackedWidget*>(S("pageStack"))->setCurrentIndex(2);
  h.pump(200);
  for (const Case& c : cases) {
    auto* box = w.findChild<QCheckBox*>(S(c.box));
    auto* note = w.findChild<QLabel*>(S(c.note));
    ASSERT_TRUE(box && note) << c.box;
    EXPECT_EQ(box->isChecked(), c.atStart) << c.box;
    EXPECT_EQ(note->text(), S(c.text));
    EXPECT_TRUE(note->isVisible()) << c.note;
    // On the box's own line, right of it.
    const QRect b(box->mapTo(&w, QPoint(0, 0)), box->size());
    const QRect n(note->mapTo(&w, QPoint(0, 0)), note->size());
    EXPECT_GE(n.left(), b.right()) << c.note;
    // Overlapping vertical spans count as the same line; equal tops would fail for widgets of
    // different heights.
    EXPECT_TRUE(n.top() < b.bottom() && b.top() < n.bottom()) << c.note;
  }
  // The boxes kept in the settings carry no such note.
  for (const char* kept : {"sponsoredPagesCheck", "keepAwakeCheck", "directPrintCheck"}) {
    // Labels under the same parent are searched. One with an object name is let through, since the
    // notes of the two boxes above have names and may share that parent.
    QWidget* box = w.findChild<QCheckBox*>(S(kept));
    for (QLabel* l : box->parentWidget()->findChildren<QLabel*>())
      EXPECT_FALSE(l->text().contains(S("every start")) && l->objectName().isEmpty()) << kept;
  }
}

}  // namespace
