// The window's widget tree: built once by the constructor, pages switched,
// never rebuilt. Looks come from the style sheet through object names and the
// "role", "pill" and "variant" properties.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QHelpEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolTip>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <functional>

#include "foundation/logger.h"
#include "foundation/node_settings.h"
#include "window/job_history.h"
#include "window/main_window.h"
#include "window/ui_tables.h"
#include "window/ui_theme.h"

namespace {

// A null role leaves the property unset, so the label keeps the plain look. The role is read as
// Latin-1, so names stay in that range.
QLabel* roleLabel(const QString& text, const char* role, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  if (role) l->setProperty("role", QString::fromLatin1(role));
  return l;
}

// For text of unknown length: wrapping makes the label grow in height where it would otherwise
// force its column wider.
QLabel* wrappedLabel(const QString& text, const char* role) {
  QLabel* l = roleLabel(text, role);
  l->setWordWrap(true);
  return l;
}

// A null variant leaves the colour open, for pills whose state is known only later, such as the
// account badge and the jam request pill.
QLabel* pillLabel(const QString& text, const char* variant) {
  auto* l = new QLabel(text);
  l->setProperty("pill", true);
  if (variant) Ui::setVariant(l, variant);
  return l;
}

// The button has no parent yet; the layout it is added to gives it one. Until then nobody owns it,
// so each button made here must be placed.
QPushButton* button(const QString& text, const char* variant = nullptr, const QString& tip = QString()) {
  auto* b = new QPushButton(text);
  if (variant) Ui::setVariant(b, variant);
  if (!tip.isEmpty()) b->setToolTip(tip);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

// Returns the box and hands its inner layout back through the pointer, which must not be null. A
// negative spacing keeps the style's default; 0 is a real value and packs the rows tight.
QGroupBox* card(const QString& title, QVBoxLayout** layout, int spacing = -1) {
  auto* g = new QGroupBox(title);
  *layout = new QVBoxLayout(g);
  if (spacing >= 0) (*layout)->setSpacing(spacing);
  return g;
}

QGroupBox* banner(const QString& title, const char* name, QVBoxLayout** layout) {
  QGroupBox* g = card(title, layout, 8);
  g->setObjectName(QString::fromLatin1(name));
  // A fixed height policy holds the banner to the height its content asks for, so spare room on
  // the page goes to the job tables.
  g->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // Banners start hidden and take no room in the page until other code shows them.
  g->hide();
  return g;
}

// Only the outer widget is returned. The value label is reachable through its object name, so the
// code that updates the figure depends on that name staying the same.
QWidget* metricCard(const char* value, const char* caption, const char* objectName) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  QLabel* valueLabel = roleLabel(QString::fromUtf8(value), "metric");
  valueLabel->setObjectName(QString::fromLatin1(objectName));
  v->addWidget(valueLabel);
  v->addWidget(roleLabel(QString::fromUtf8(caption), "metricLabel"));
  return w;
}

// "‹  Dashboard" over the page's title row.
QFrame* pageHeader(QPushButton* back, QHBoxLayout* row) {
  auto* f = new QFrame;
  f->setObjectName(QStringLiteral("pageHeader"));
  auto* v = new QVBoxLayout(f);
  v->setContentsMargins(0, 0, 0, 4);
  v->setSpacing(2);
  v->addWidget(back, 0, Qt::AlignLeft);
  // The caller may have filled the row before it belonged to a widget; adding it here makes its
  // widgets children of this frame.
  v->addLayout(row);
  return f;
}

// Hands back the label it was given, so it can wrap a constructor call. The text can be marked
// with the mouse and copied, but not edited.
QLabel* selectable(QLabel* l) {
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return l;
}

// A control on a scrolled page that turns with the wheel only once the owner
// has clicked or tabbed into it; a wheel passing over it scrolls the page.
template <class Control>
class PageWheelControl : public Control {
 public:
  // Combo and spin boxes normally accept focus from the wheel itself. StrongFocus allows Tab and
  // click only; without it the first wheel turn would give focus and change a value nobody meant
  // to touch.
  PageWheelControl() { this->setFocusPolicy(Qt::StrongFocus); }

 protected:
  // Without focus the event is ignored, so Qt passes it to the parent widgets; with focus the
  // control's own handling runs as usual.
  void wheelEvent(QWheelEvent* e) override {
    if (!this->hasFocus()) {
      e->ignore();  // handed on to the page's scroll area
      return;
    }
    Control::wheelEvent(e);
  }
};

// One line of outside text (a customer's file name) that never widens the
// window: what does not fit ends in "…" at a character boundary, and the tool
// tip then shows the whole of it. Drawn as plain text whatever it holds.
class ElidingLabel : public QLabel {
 public:
  // Plain text also matters to the drawing below: paintEvent draws the raw string, so markup would
  // appear as its characters in either case.
  explicit ElidingLabel(const QString& text) : QLabel(text) { setTextFormat(Qt::PlainText); }
  // A label on one line normally demands the width of its whole text. The cap lets it shrink: if
  // the text needs 400 pixels and the short sample word 60, the minimum is 60, while a text of 30
  // keeps its 30.
  QSize minimumSizeHint() const override {
    QSize s = QLabel::minimumSizeHint();
    s.setWidth(std::min(s.width(), fontMetrics().horizontalAdvance(QStringLiteral("Nothing…"))));
    return s;
  }

 protected:
  // Replaces QLabel's drawing entirely. The shortening is done at each paint and text() keeps the
  // full string, so widening the window brings the hidden part back.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QRect box = contentsRect();
    painter.drawText(box, int(alignment()) | Qt::TextSingleLine,
                     fontMetrics().elidedText(text(), Qt::ElideRight, box.width()));
  }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::ToolTip) {
      // Compares the same text and the same width as paintEvent uses, so the tip appears when the
      // label is cut and stays away when the whole name is already readable.
      if (fontMetrics().horizontalAdvance(text()) > contentsRect().width())
        QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), text(), this);
      else
        QToolTip::hideText();
      // Marks the event as handled, so QLabel does not go on to show a tool tip of its own.
      return true;
    }
    return QLabel::event(e);
  }
};

// In pixels. The waiting table, its empty-queue line and the finished table share this minimum, so
// they have to be changed together.
constexpr int kJobTableLeast = 90;

// Calls back with the watched widget's height whenever it is resized.
class HeightWatch : public QObject {
 public:
  // The watched widget becomes the parent, so the watcher is deleted with it and the caller need
  // not keep the pointer. Whatever the callback captures must live as long as the widget.
  HeightWatch(QWidget* watched, std::function<void(int)> onHeight)
      : QObject(watched), onHeight_(std::move(onHeight)) {
    watched->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    // Takes the new height from the event. It fires for changes of width too, so the callback may
    // see the same height twice.
    if (event->type() == QEvent::Resize) onHeight_(static_cast<QResizeEvent*>(event)->size().height());
    // Watching only: false lets the widget handle its own event.
    return false;
  }

 private:
  std::function<void(int)> onHeight_;
};

// Enter and Return press the focused button, as Space does; the main window is
// no dialog, so Qt gives its buttons no default.
class EnterPressesButtons : public QObject {
 public:
  using QObject::QObject;
  // Returning false leaves the key to its normal handling; only a plain Enter or Return on an
  // enabled button is consumed.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // The Enter key of the number pad carries the keypad modifier, which is masked out first.
    // Ctrl, Shift or Alt with Enter still differs from no modifier and is passed on.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* b = qobject_cast<QAbstractButton*>(watched);
    if (!b || !b->isEnabled()) return false;
    // Shows the button pressed for a moment and then clicks it, so slots connected to clicked run
    // exactly as they do for the mouse.
    b->animateClick();
    return true;
  }
};

}  // namespace

// Order matters here: the header makes the account button that the settings page places, the pages
// make the models, and names, key filter and signals come last because they need finished widgets.
void PrinterNodeMainWindow::setupUi() {
  auto* central = new QWidget(this);
  auto* root = new QVBoxLayout(central);
  root->setContentsMargins(16, 16, 16, 16);
  root->setSpacing(12);
  // Goes in first, at stretch 0, so the header keeps its own height and the splitter below takes
  // the rest.
  root->addWidget(buildHeaderFrame(), 0);

  auto* splitter = new QSplitter(Qt::Horizontal);
  root->addWidget(splitter, 1);

  auto* sideScroll = new QScrollArea;
  sideScroll->setObjectName(QStringLiteral("sidebarScroll"));
  // The sidebar follows the width of the viewport instead of keeping its own size.
  sideScroll->setWidgetResizable(true);
  sideScroll->setFrameShape(QFrame::NoFrame);
  sideScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Sideways scrolling is off, so a viewport narrower than the sidebar would cut it. 318 against
  // the sidebar's minimum of 300 leaves 18 pixels for the vertical scroll bar.
  sideScroll->setMinimumWidth(318);
  QWidget* sidebar = buildSidebar();
  sidebar->setMinimumWidth(300);
  sideScroll->setWidget(sidebar);
  // Watches the viewport and not the sidebar, because the sidebar's height depends on what it
  // holds while the viewport's height is the room there really is. The viewport owns the watcher.
  new HeightWatch(sideScroll->viewport(), [this](int height) { fitSidebar(height); });
  splitter->addWidget(sideScroll);

  auto* right = new QWidget;
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  rightLayout->setSpacing(8);
  pageStack = new QStackedWidget;
  rightLayout->addWidget(pageStack);
  splitter->addWidget(right);

  buildDashboardPage();
  buildHistoryPage();
  buildSettingsPage();
  // The order of these three calls sets the page numbers: dashboard 0, history 1, settings 2. The
  // handleShow methods at the end use those numbers, so a new page belongs after them.
  pageStack->addWidget(dashboardPage);
  pageStack->addWidget(historyPage);
  pageStack->addWidget(settingsPage);
  pageStack->setCurrentIndex(0);
  // Possible only now, since the page builders create the models. All three ask jobRowNote, so a
  // job carries the same note in whichever table it is listed.
  for (PrintJobModel* m : {waitingModel, completedModel, historyModel})
    m->setNoteSource([this](const PrintJobRecord& r) { return jobRowNote(r); });

  // With stretch 0 against 1, the width gained by enlarging the window goes to the pages and the
  // sidebar keeps its own.
  splitter->setStretchFactor(0, 0);
  splitter->setStretchFactor(1, 1);
  // The starting split; Qt scales the two figures to the width there is, and the owner can drag
  // the divider afterwards.
  splitter->setSizes({340, 1000});
  setCentralWidget(central);

  // Every kept widget answers to its member's name (the banners and the
  // remote-decision notice already carry the sheet's names, the same).
  const std::pair<const char*, QWidget*> kept[] = {
      {"signInPanel", signInPanel},
      {"signInTitleLabel", signInTitleLabel},
      {"signInHintLabel", signInHintLabel},
      {"signInButton", signInButton},
      {"shopGroup", shopGroup},
      {"accountBadge", accountBadge},
      {"accountDetailLabel", accountDetailLabel},
      {"accountHintLabel", accountHintLabel},
      {"accountButton", accountButton},
      {"outletCodeDetailLabel", outletCodeDetailLabel},
      {"outletCodePill", outletCodePill},
      {"settingsButton", settingsButton},
      {"checkUpdatesButton", checkUpdatesButton},
      {"openLogButton", openLogButton},
      {"clearLogsButton", clearLogsButton},
      {"fixSpoolerButton", fixSpoolerButton},
      {"autoPrintCheck", autoPrintCheck},
      {"sponsoredPagesCheck", sponsoredPagesCheck},
      {"forceManualDuplexCheck", forceManualDuplexCheck},
      {"keepAwakeCheck", keepAwakeCheck},
      {"directPrintCheck", directPrintCheck},
      {"qrGroup", qrGroup},
      {"qrLabel", qrLabel},
      {"outletLinkLabel", outletLinkLabel},
      {"copyLinkButton", copyLinkButton},
      {"printQrButton", printQrButton},
      {"markCollectedButton", markCollectedButton},
      {"printerList", printerList},
      {"printerCountLabel", printerCountLabel},
      {"printerNumberCombo", printerNumberCombo},
      {"printerNumberSpin", printerNumberSpin},
      {"printerNumberStatusLabel", printerNumberStatusLabel},
      {"pageStack", pageStack},
      {"dashboardPage", dashboardPage},
      {"historyPage", historyPage},
      {"settingsPage", settingsPage},
      {"jamTitleLabel", jamTitleLabel},
      {"jamHintLabel", jamHintLabel},
      {"jamRequestPill", jamRequestPill},
      {"jamReprintButton", jamReprintButton},
      {"jamRefundButton", jamRefundButton},
      {"jamKeepChargeButton", jamKeepChargeButton},
      {"reprintTitleLabel", reprintTitleLabel},
      {"reprintHintLabel", reprintHintLabel},
      {"reprintApproveButton", reprintApproveButton},
      {"reprintDeclineButton", reprintDeclineButton},
      {"activeJobGroup", activeJobGroup},
      {"activeJobTitleLabel", activeJobTitleLabel},
      {"activeJobOrderPill", activeJobOrderPill},
      {"activeJobStatePill", activeJobStatePill},
      {"activeJobHintLabel", activeJobHintLabel},
      {"activeJobProgress", activeJobProgress},
      {"waitingGroup", waitingGroup},
      {"waitingTable", waitingTable},
      {"printNowButton", printNowButton},
      {"deleteJobButton", deleteJobButton},
      {"clearQueueButton", clearQueueButton},
      {"completedGroup", completedGroup},
      {"completedTable", completedTable},
      {"showHistoryButton", showHistoryButton},
      {"historyBackButton", historyBackButton},
      {"historySearchEdit", historySearchEdit},
      {"historyTable", historyTable},
      {"settingsBackButton", settingsBackButton},
      {"clearHistoryButton", clearHistoryButton}};
  // The null test lets a member that was not built stay in the list. The list replaces object
  // names given earlier, so an entry must not contradict a name the style sheet relies on.
  for (const auto& k : kept)
    if (k.second) k.second->setObjectName(QString::fromLatin1(k.first));

  // One filter object serves all the buttons, since it gets the watched button with each event.
  auto* enter = new EnterPressesButtons(this);
  // Finds only buttons already below this window, so it has to follow setCentralWidget and the
  // building of the pages. A button created later needs the filter installed separately.
  for (QPushButton* b : findChildren<QPushButton*>()) b->installEventFilter(enter);

  // statusBar() would create one; the window has none.
  setStatusBar(nullptr);
  // Connected once the whole tree stands, so no signal raised while building reaches a slot that
  // expects a widget still to come.
  connectUiSignals();
  Ui::applyCardInsets(this);
  applySignedInVisibility();
}

// Besides the header row this loads the saved account name and shop, because the account badge in
// the header is filled from the start.
QWidget* PrinterNodeMainWindow::buildHeaderFrame() {
  auto* frame = new QFrame;
  frame->setObjectName(QStringLiteral("headerFrame"));
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(16, 10, 16, 10);
  v->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  v->addLayout(row);

  QPixmap logo;
  // The built-in resource is tried first, then two paths relative to the working directory. The
  // search ends at the first file that exists, even if it cannot be read as an image.
  for (const char* path : {":/assets/logo.png", "logo.png", "assets/logo.png"}) {
    if (!QFile::exists(QString::fromLatin1(path))) continue;
    logo.load(QString::fromLatin1(path));
    break;
  }
  // A missing or unreadable logo leaves out both the label and its gap, so the title moves to the
  // left edge.
  if (!logo.isNull()) {
    auto* logoLabel = new QLabel;
    logoLabel->setFixedSize(28, 28);
    // Keeps the proportions inside the 28 by 28 square: a logo twice as wide as high is drawn 28
    // by 14.
    logoLabel->setPixmap(logo.scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    row->addWidget(logoLabel);
    row->addSpacing(8);
  }

  QLabel* title = roleLabel(QStringLiteral("<b>tarnwick</b> <span style='font-size: 12px; font-weight: normal; "
                                           "color: %1;'>&nbsp;v%2</span>")
                                .arg(QStringLiteral("#545A74"), nodeVersionText()),
                            "title");
  title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  row->addWidget(title);
  row->addStretch();

  const QString code = QString::fromStdString(config.shopcode);
  // With no outlet code the pill starts empty, so the prefix never stands alone. This is only the
  // first text: handleConnectionStatus replaces it with the code or with "Offline".
  outletCodePill = pillLabel(code.isEmpty() ? QString() : QStringLiteral("CODE : %1").arg(code), "success");
  row->addWidget(outletCodePill);
  row->addSpacing(12);
  accountBadge = pillLabel(QString(), nullptr);
  row->addWidget(accountBadge);
  row->addSpacing(12);
  settingsButton = button(QStringLiteral("Settings"), "ghost");
  row->addWidget(settingsButton);

  // Never placed in the header: the settings page's Account card takes it.
  accountButton = button(QString(), "ghost");

  // The platform's own store, also when the node keeps its settings in a
  // state folder.
  QSettings account(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("tarnwick"),
                    QStringLiteral("Account"));
  // Comes before the first read, so names outside ASCII are taken with the right encoding.
  node_settings::useUtf8(account);
  // A missing entry reads as an empty string, so on a PC where nobody has signed in both fields
  // are simply empty.
  accountEmail = account.value(QStringLiteral("email")).toString();
  accountShopName = account.value(QStringLiteral("shopName")).toString();
  // The token lives in the secure store, never here.
  account.remove(QStringLiteral("token"));
  // Called once the two account fields are loaded. The labels of the settings page do not exist at
  // this point, which is why buildSettingsPage calls it again.
  refreshAccountBadge();
  return frame;
}

// Everything stacks from the top: the QR card, the printers, today's figures. The caller puts the
// result in a scroll area, so it may grow taller than the window.
QWidget* PrinterNodeMainWindow::buildSidebar() {
  auto* side = new QWidget;
  auto* v = new QVBoxLayout(side);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);

  QVBoxLayout* qr = nullptr;
  // The card holds both the sign-in panel and the QR code with its link and buttons. Which of them
  // shows is not decided here; setupUi calls applySignedInVisibility when all is built.
  qrGroup = card(QStringLiteral("Customer QR code"), &qr, 10);
  qrLabel = new QLabel;
  qrLabel->setAlignment(Qt::AlignCenter);
  qrLabel->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  qr->addWidget(qrLabel, 0, Qt::AlignHCenter);

  signInPanel = new QWidget;
  auto* sp = new QVBoxLayout(signInPanel);
  sp->setContentsMargins(12, 18, 12, 18);
  sp->setSpacing(10);
  signInTitleLabel = wrappedLabel(QStringLiteral("Sign in to open this outlet"), "title");
  signInTitleLabel->setAlignment(Qt::AlignCenter);
  signInHintLabel = wrappedLabel(
      QStringLiteral("The outlet code and QR code appear here once this PC is signed in with your partner account."),
      "hint");
  signInHintLabel->setAlignment(Qt::AlignCenter);
  signInButton = button(QStringLiteral("Sign in"), "primary");
  sp->addWidget(signInTitleLabel);
  sp->addWidget(signInHintLabel);
  sp->addWidget(signInButton, 0, Qt::AlignHCenter);
  // Leads to the same first-run setup as the tray's "Set Up Printer" entry.
  connect(signInButton, &QPushButton::clicked, this, &PrinterNodeMainWindow::runFirstRunSetup);
  qr->addWidget(signInPanel);

  // The link is worked out from the configuration at build time, so a later change of outlet has
  // to set this label again.
  outletLinkLabel = selectable(wrappedLabel(outletLinkFor(config), "mono"));
  qr->addWidget(outletLinkLabel);
  auto* linkRow = new QHBoxLayout;
  linkRow->setContentsMargins(0, 0, 0, 0);
  linkRow->setSpacing(8);
  copyLinkButton = button(QStringLiteral("Copy outlet link"));
  printQrButton = button(QStringLiteral("Print QR poster"), nullptr,
                         QStringLiteral("Print the outlet's QR code poster for the counter so customers can scan it"));
  // The stretch gives the copy button all spare width, while the poster button stays as wide as
  // its text.
  linkRow->addWidget(copyLinkButton, 1);
  linkRow->addWidget(printQrButton);
  qr->addLayout(linkRow);
  v->addWidget(qrGroup);

  QVBoxLayout* pl = nullptr;
  QGroupBox* printers = card(QStringLiteral("Printers"), &pl);
  printerCountLabel = roleLabel(QStringLiteral("0 Printers Online"), "subtitle");
  pl->addWidget(printerCountLabel);
  printerList = new QListWidget;
  printerList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  printerList->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  printerList->setTextElideMode(Qt::ElideRight);
  printerList->setMouseTracking(true);
  // Lets the list measure one row and use that height for the rest, so the delegate must give all
  // rows the same height.
  printerList->setUniformItemSizes(true);
  printerList->setFixedHeight(72);
  // The list does not take ownership of its delegate; the parent passed here is what deletes it.
  printerList->setItemDelegate(new PrinterRowDelegate(printerList));
  pl->addWidget(printerList);
  auto* refreshRow = new QHBoxLayout;
  QPushButton* refresh = button(QStringLiteral("Refresh"));
  // The same refresh that runs after a print queue repair.
  connect(refresh, &QPushButton::clicked, this, &PrinterNodeMainWindow::handleRefreshPrinters);
  refreshRow->addWidget(refresh);
  pl->addLayout(refreshRow);
  v->addWidget(printers);

  auto* today = new QGroupBox(QStringLiteral("Today"));
  auto* tl = new QHBoxLayout(today);
  // Equal stretch of 1 on all three, so the figures share the width in thirds however long a
  // number grows.
  tl->addWidget(metricCard("0", "Jobs", "statsJobsDoneLabel"), 1);
  tl->addWidget(metricCard("0", "Pages", "statsPagesPrintedLabel"), 1);
  // The literal is in two pieces because a hex escape swallows all hex digits that follow it;
  // joined up, the zeros of the amount would become part of the last escape.
  tl->addWidget(metricCard("\xE2\x82\xB9" "0.00", "Earned", "statsEarningsLabel"), 1);
  v->addWidget(today);
  // Takes the leftover height, so the cards stay packed at the top instead of spreading apart.
  v->addStretch();
  return side;
}

// The order down the page is the order of urgency: decisions first, then the notice, the running
// job, the waiting queue and the finished jobs. Hidden parts leave no gap, so on a quiet day the
// running job is at the top.
void PrinterNodeMainWindow::buildDashboardPage() {
  dashboardPage = new QWidget;
  auto* v = new QVBoxLayout(dashboardPage);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);

  QVBoxLayout* jl = nullptr;
  // Built with empty labels and hidden; the code that reports a jam fills in title and hint before
  // showing it.
  jamBanner = banner(QStringLiteral("Paper jam - this job needs your decision"), "jamBanner", &jl);
  jamTitleLabel = wrappedLabel(QString(), "title");
  jamHintLabel = wrappedLabel(QString(), "hint");
  jamRequestPill = pillLabel(QString(), nullptr);
  jamRequestPill->hide();
  jl->addWidget(jamTitleLabel);
  jl->addWidget(jamHintLabel);
  jl->addWidget(jamRequestPill, 0, Qt::AlignLeft);
  auto* jamRow = new QHBoxLayout;
  jamReprintButton = button(QStringLiteral("Reprint this job"), "success",
                            QStringLiteral("Clear the jam first, then press this. The same document prints again, and "
                                           "the customer is not charged again."));
  jamRefundButton = button(QStringLiteral("Refund the customer"), "danger",
                           QStringLiteral("Give the money back. The job is closed and the outlet earns nothing for it."));
  jamKeepChargeButton = button(
      QStringLiteral("It printed - keep the charge"), "ghost",
      QStringLiteral("The pages did come out. Closes the job as printed and keeps the charge -- for a job paid online "
                     "whose printer did not confirm it, this is what stops the automatic refund when the window "
                     "closes. A paid paper jam keeps its charge anyway if nobody chooses; this just closes it now."));
  // Hidden on its own, apart from the banner, so showing the banner does not bring it along. While
  // it is hidden the other two buttons share the row in halves.
  jamKeepChargeButton->hide();
  jamRow->addWidget(jamReprintButton, 1);
  jamRow->addWidget(jamRefundButton, 1);
  jamRow->addWidget(jamKeepChargeButton, 1);
  jl->addLayout(jamRow);
  v->addWidget(jamBanner);

  QVBoxLayout* rl = nullptr;
  reprintBanner = banner(QStringLiteral("Reprint request - a customer reports a problem"), "reprintBanner", &rl);
  reprintTitleLabel = wrappedLabel(QString(), "title");
  // Fixed to plain text, so a string that happens to look like markup is shown as written and
  // cannot alter the layout. The hint below and the remote notice do the same.
  reprintTitleLabel->setTextFormat(Qt::PlainText);
  reprintHintLabel = wrappedLabel(QString(), "hint");
  reprintHintLabel->setTextFormat(Qt::PlainText);
  rl->addWidget(reprintTitleLabel);
  rl->addWidget(reprintHintLabel);
  auto* reprintRow = new QHBoxLayout;
  reprintApproveButton = button(QStringLiteral("Approve and print"), "primary",
                                QStringLiteral("Print these pages now, ahead of the queue, with the customer's "
                                               "original copies, colour and sides. Nothing is charged."));
  reprintDeclineButton = button(QStringLiteral("Decline"), "ghost",
                                QStringLiteral("Say no. Nothing prints, and the customer's phone says the outlet "
                                               "declined; they can ask again."));
  reprintRow->addWidget(reprintApproveButton, 1);
  reprintRow->addWidget(reprintDeclineButton, 1);
  rl->addLayout(reprintRow);
  v->addWidget(reprintBanner);
  // Started only now that the reprint banner, its labels and its buttons exist.
  startReprintSweep();

  remoteNoticeLabel = wrappedLabel(QString(), "hint");
  remoteNoticeLabel->setObjectName(QStringLiteral("remoteDecisionNotice"));
  remoteNoticeLabel->setTextFormat(Qt::PlainText);
  // The notice lies outside the two banners, so it can show while neither of them is open.
  remoteNoticeLabel->hide();
  v->addWidget(remoteNoticeLabel);

  QVBoxLayout* al = nullptr;
  activeJobGroup = card(QStringLiteral("Printing now"), &al, 8);
  activeJobGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* a1 = new QHBoxLayout;
  // A file name can be very long. This label cuts it to fit, so the two pills beside it keep their
  // room.
  activeJobTitleLabel = new ElidingLabel(QStringLiteral("Nothing printing"));
  activeJobTitleLabel->setProperty("role", QStringLiteral("title"));
  activeJobOrderPill = pillLabel(QString(), "accent");
  // The pill property and this role are separate, so the style sheet can give the shape by one and
  // the typeface by the other.
  activeJobOrderPill->setProperty("role", QStringLiteral("mono"));
  activeJobOrderPill->hide();
  activeJobStatePill = pillLabel(QStringLiteral("Ready"), "success");
  a1->addWidget(activeJobTitleLabel, 1);
  a1->addWidget(activeJobOrderPill);
  a1->addWidget(activeJobStatePill);
  al->addLayout(a1);
  auto* a2 = new QHBoxLayout;
  activeJobHintLabel = roleLabel(QStringLiteral("A job appears here as soon as a customer sends one."), "hint");
  // A long reason wraps rather than widening the window past its screen.
  activeJobHintLabel->setWordWrap(true);
  activeJobProgress = new QProgressBar;
  // Progress is a percentage; code that reports pages has to convert, so 3 of 12 pages is 25.
  activeJobProgress->setRange(0, 100);
  activeJobProgress->setValue(0);
  activeJobProgress->setTextVisible(true);
  activeJobProgress->setFixedHeight(16);
  // Shown only during a job. While it is hidden the hint has the full width of the card.
  activeJobProgress->hide();
  // Beside the bar the hint keeps half the card, so a short line stays one
  // line instead of a thin column.
  a2->addWidget(activeJobHintLabel, 1);
  a2->addWidget(activeJobProgress, 1);
  al->addLayout(a2);
  v->addWidget(activeJobGroup);

  QVBoxLayout* wl = nullptr;
  waitingGroup = card(QStringLiteral("Waiting to print"), &wl);
  // Owned by the window and not by the table, since a view does not take over the model it is
  // given.
  waitingModel = new PrintJobModel(this);
  waitingTable = new QTableView;
  waitingTable->setModel(waitingModel);
  // The header and two rows at the least: the tables are what gives way when
  // a notice or the card takes height at the window's minimum size.
  waitingTable->setMinimumHeight(kJobTableLeast);
  configureJobTable(waitingTable, true);
  waitingTable->setContextMenuPolicy(Qt::CustomContextMenu);
  // The custom policy above makes the table emit this signal in place of opening a menu itself.
  // The position it carries is relative to the table's viewport.
  connect(waitingTable, &QWidget::customContextMenuRequested, this, &PrinterNodeMainWindow::handleWaitingContextMenu);
  wl->addWidget(waitingTable);
  QLabel* empty = roleLabel(
      QStringLiteral("No documents are waiting.\nDocuments customers upload from the outlet page appear here."),
      "hint");
  empty->setAlignment(Qt::AlignCenter);
  // As tall as the table's minimum, so swapping one for the other does not change how far the card
  // can shrink.
  empty->setMinimumHeight(kJobTableLeast);
  wl->addWidget(empty);
  // Exactly one of the table and the empty-queue line shows.
  auto applyWaitingRule = [this, empty] {
    const bool any = waitingModel->rowCount() > 0;
    waitingTable->setVisible(any);
    empty->setVisible(!any);
  };
  // The model signals below report changes only, so the first state has to be applied by hand;
  // without this call table and line would both show until the first job came.
  applyWaitingRule();
  // Rows can change in three ways, and a reset announces neither insertions nor removals, so each
  // of the three signals needs its own connection.
  connect(waitingModel, &QAbstractItemModel::rowsInserted, this, applyWaitingRule);
  connect(waitingModel, &QAbstractItemModel::rowsRemoved, this, applyWaitingRule);
  connect(waitingModel, &QAbstractItemModel::modelReset, this, applyWaitingRule);
  auto* wr = new QHBoxLayout;
  printNowButton = button(QStringLiteral("Print now"), "primary");
  // A new table has no selection, so there is no job to act on yet; the delete button starts
  // disabled for the same reason. Clearing the queue needs no selection and stays enabled.
  printNowButton->setEnabled(false);
  deleteJobButton = button(QStringLiteral("Delete job"), "danger");
  deleteJobButton->setEnabled(false);
  clearQueueButton = button(QStringLiteral("Clear queue"));
  wr->addWidget(printNowButton);
  wr->addWidget(deleteJobButton);
  wr->addStretch();
  wr->addWidget(clearQueueButton);
  wl->addLayout(wr);
  // The weights 3 here and 2 on the finished card divide the height left over by the parts above:
  // of 500 pixels the queue gets about 300 and the finished jobs about 200, minimum heights
  // permitting.
  v->addWidget(waitingGroup, 3);

  QVBoxLayout* cl = nullptr;
  completedGroup = card(QStringLiteral("Finished recently"), &cl);
  completedModel = new PrintJobModel(this);
  // The job that just finished is the one the owner looks for.
  completedModel->setNewestFirst(true);
  completedTable = new QTableView;
  completedTable->setModel(completedModel);
  completedTable->setMinimumHeight(kJobTableLeast);
  configureJobTable(completedTable, true);
  completedTable->setContextMenuPolicy(Qt::CustomContextMenu);
  // The lambda adds the table to the position, because the history table uses the same settle menu
  // and the position means nothing without knowing which table it is in.
  connect(completedTable, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { showSettleMenu(completedTable, pos); });
  cl->addWidget(completedTable);
  auto* cr = new QHBoxLayout;
  cr->addStretch();
  markCollectedButton = button(QStringLiteral("Mark collected"), "success",
                               QStringLiteral("Select a finished job, then press this once the customer has picked up "
                                              "their papers"));
  showHistoryButton = button(QStringLiteral("Print history"));
  // Connected right here and not with the later signals, so it must not be connected a second time
  // elsewhere or one click would run it twice.
  connect(markCollectedButton, &QPushButton::clicked, this, &PrinterNodeMainWindow::handleMarkCollected);
  cr->addWidget(markCollectedButton);
  cr->addWidget(showHistoryButton);
  cl->addLayout(cr);
  v->addWidget(completedGroup, 2);
}

// The page is a header row with the search field over one table that takes the rest of the height.
// The model is filled by other code; only the filter stands between it and the view.
void PrinterNodeMainWindow::buildHistoryPage() {
  historyPage = new QWidget;
  auto* v = new QVBoxLayout(historyPage);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  // Given as UTF-8 bytes and decoded as such; reading the literal as Latin-1 would turn the arrow
  // into several stray characters.
  historyBackButton = button(QString::fromUtf8("\xE2\x80\xB9  Dashboard"), "back");
  auto* row = new QHBoxLayout;
  row->addWidget(roleLabel(QStringLiteral("Print history"), "pageTitle"));
  row->addStretch();
  historySearchEdit = new QLineEdit;
  historySearchEdit->setPlaceholderText(QStringLiteral("Search by file name or token"));
  Ui::dimPlaceholder(historySearchEdit);
  historySearchEdit->setFixedWidth(240);
  row->addWidget(historySearchEdit);
  row->addSpacing(8);
  clearHistoryButton = button(QStringLiteral("Clear history"), "danger");
  row->addWidget(clearHistoryButton);
  // The row is complete by now; pageHeader puts the back button above it and takes over its
  // widgets.
  v->addWidget(pageHeader(historyBackButton, row));
  historyModel = new PrintJobModel(this);
  historyTable = new QTableView;
  // The search filters the view only: lookups and figures read the whole model.
  historyFilter = new HistorySearchFilter(this);
  historyFilter->setSourceModel(historyModel);
  // Rows in the view are rows of the filter. With a search active, view row 0 may be row 7 of the
  // model, so a clicked index has to be mapped to the source before it is used on historyModel.
  historyTable->setModel(historyFilter);
  // Passes false where the two dashboard tables pass true, so the three tables must not be assumed
  // to be set up alike.
  configureJobTable(historyTable, false);
  historyTable->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(historyTable, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& pos) { showSettleMenu(historyTable, pos); });
  v->addWidget(historyTable, 1);
}

void PrinterNodeMainWindow::buildSettingsPage() {
  settingsPage = new QWidget;
  auto* v = new QVBoxLayout(settingsPage);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(12);
  settingsBackButton = button(QString::fromUtf8("\xE2\x80\xB9  Dashboard"), "back");
  auto* titleRow = new QHBoxLayout;
  titleRow->addWidget(roleLabel(QStringLiteral("Settings"), "pageTitle"));
  // Added outside the scroll area, so the title and the way back stay in place while the cards
  // scroll.
  v->addWidget(pageHeader(settingsBackButton, titleRow));

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget;
  auto* cards = new QVBoxLayout(content);
  // The 8 pixels on the right keep the cards clear of the vertical scroll bar.
  cards->setContentsMargins(0, 0, 8, 0);
  cards->setSpacing(14);
  // The layout is already on the content widget, as the scroll area needs. Cards added later still
  // count, because the area resizes its content.
  scroll->setWidget(content);
  v->addWidget(scroll, 1);

  // One pointer serves all the cards: each call to card() aims it at the new card's layout, so a
  // line that uses it lands in the card made last. Moving a line past the next card() call moves
  // its widget as well.
  QVBoxLayout* l = nullptr;
  shopGroup = card(QStringLiteral("Shop"), &l);
  // The bold tag makes the label read its text as HTML, so the configured code is escaped; a plain
  // ampersand or angle bracket in it then shows as that character.
  outletCodeDetailLabel = selectable(new QLabel(
      QStringLiteral("Outlet code <b>%1</b>").arg(QString::fromStdString(config.shopcode).toHtmlEscaped())));
  l->addWidget(outletCodeDetailLabel);
  cards->addWidget(shopGroup);

  QGroupBox* account = card(QStringLiteral("Account"), &l);
  accountDetailLabel = wrappedLabel(QString(), "muted");
  l->addWidget(accountDetailLabel);
  // The button was made as a header button with another look, so it is restyled before it gets its
  // place in this card.
  Ui::setVariant(accountButton, "secondary");
  l->addWidget(accountButton, 0, Qt::AlignLeft);
  accountHintLabel = wrappedLabel(QString(), "hint");
  l->addWidget(accountHintLabel);
  cards->addWidget(account);
  // The second call, after the one in the header: only now are there a detail label and a hint to
  // fill.
  refreshAccountBadge();

  QGroupBox* diagnostics = card(QStringLiteral("Diagnostics"), &l);
  // The line breaks are HTML, so address and server are escaped. All three values go into one
  // arg() call, which fills them in a single pass: a percent sign with a digit inside a value is
  // not taken for a placeholder.
  l->addWidget(selectable(wrappedLabel(QStringLiteral("Version %1<br>Local address %2<br>Connection server %3")
                                           .arg(nodeVersionText(),
                                                QString::fromStdString(config.host).toHtmlEscaped(),
                                                QString::fromStdString(config.signalingUrl).toHtmlEscaped()),
                                       "hint")));
  cards->addWidget(diagnostics);

  QGroupBox* numbers = card(QStringLiteral("Printer numbers"), &l);
  l->addWidget(wrappedLabel(
      QStringLiteral("Give each printer the number written on it in the outlet. The number shows against that printer "
                     "in the sidebar, so \"collect from 2\" means the same thing on screen and at the counter."),
      "hint"));
  auto* nr = new QHBoxLayout;
  QLabel* printerCaption = roleLabel(QStringLiteral("Printer"), "subtitle");
  printerCaption->setMinimumWidth(60);
  nr->addWidget(printerCaption);
  // The settings page scrolls, so the plain combo box could change the chosen printer when the
  // wheel merely passes over it.
  printerNumberCombo = new PageWheelControl<QComboBox>;
  // The width is worked out from 24 characters instead of the longest entry, so a long printer
  // name cannot push the number field out of the card.
  printerNumberCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  printerNumberCombo->setMinimumContentsLength(24);
  printerNumberCombo->setCursor(Qt::PointingHandCursor);
  nr->addWidget(printerNumberCombo, 1);
  nr->addWidget(roleLabel(QStringLiteral("Number"), "subtitle"));
  printerNumberSpin = new PageWheelControl<QSpinBox>;
  printerNumberSpin->setRange(0, 99);
  // Shown in place of the lowest value, so 0 reads as "none" and means the printer has no number;
  // real numbers run from 1 to 99.
  printerNumberSpin->setSpecialValueText(QStringLiteral("none"));
  printerNumberSpin->setButtonSymbols(QAbstractSpinBox::NoButtons);
  printerNumberSpin->setAlignment(Qt::AlignCenter);
  printerNumberSpin->setFixedWidth(84);
  // Choosing a printer shows its number, and changing the number stores it. Both signals also fire
  // when code changes the value, so filling the combo box or setting the spin box runs these slots
  // too.
  connect(printerNumberCombo, &QComboBox::currentTextChanged, this, &PrinterNodeMainWindow::showPrinterNumberOf);
  // The spin box reports while the owner is still typing: entering 12 over "none" calls the slot
  // with 1 and then with 12.
  connect(printerNumberSpin, QOverload<int>::of(&QSpinBox::valueChanged), this,
          &PrinterNodeMainWindow::storePrinterNumber);
  nr->addWidget(printerNumberSpin);
  l->addLayout(nr);
  printerNumberStatusLabel = selectable(roleLabel(QString(), "muted"));
  printerNumberStatusLabel->setTextFormat(Qt::RichText);
  l->addWidget(printerNumberStatusLabel);
  cards->addWidget(numbers);

  QGroupBox* printing = card(QStringLiteral("Printing"), &l);
  // The same organisation and application name as in keepAwakeGiveUp, so a feature that switched
  // itself off is found switched off here at the next start.
  QSettings prefs(QStringLiteral("tarnwick"), QStringLiteral("Preferences"));
  autoPrintCheck = new QCheckBox(QStringLiteral("Print each job as soon as it arrives"));
  autoPrintCheck->setToolTip(QStringLiteral(
      "When off, this outlet takes no new jobs: a customer who sends one is told nothing was printed\nand to send "
      "it again later. Jobs already waiting still print."));
  // Set outright and not read from the preferences, in line with the note beside the box.
  autoPrintCheck->setChecked(true);
  sponsoredPagesCheck = new QCheckBox(QStringLiteral("Print sponsored pages between jobs"));
  sponsoredPagesCheck->setToolTip(
      QStringLiteral("Off by default. When on, an occasional sponsored page is printed between customers' documents "
                     "and the outlet earns a share of it."));
  forceManualDuplexCheck = new QCheckBox(QStringLiteral("Always turn pages over by hand for double-sided jobs"));
  forceManualDuplexCheck->setToolTip(
      QStringLiteral("When checked, double-sided jobs will always pause for manual paper flipping, deactivating "
                     "automatic hardware duplexing."));
  forceManualDuplexCheck->setChecked(false);
  keepAwakeCheck = new QCheckBox(QStringLiteral("Keep the printer awake (stops it sleeping between customers)"));
  keepAwakeCheck->setToolTip(QStringLiteral(
      "Sends the printer a job that prints nothing every few minutes, so it never drops\ninto power-save and the "
      "first page after a quiet spell comes out immediately.\n\nLeave this OFF if your printer does not understand "
      "PJL (most office lasers do) --\non one that does not, each pulse would print a line of text instead of "
      "nothing.\nTry it for ten minutes and check no blank pages appear."));
  // CUPS always writes a print file, so the choice cannot act here: the box
  // keeps the stored choice and says so instead of promising it.
  directPrintCheck = new QCheckBox(
      QStringLiteral("Send jobs straight to the printer (not available on Linux: every job goes through CUPS)"));
  directPrintCheck->setToolTip(QStringLiteral(
      "On Linux every job goes through the CUPS print queue, which always writes a print file first,\nso this "
      "option changes nothing here: jobs print the same way whether it is ticked or not."));
  directPrintCheck->setEnabled(false);
  // Each box gets its state before its connection: building writes no setting.
  sponsoredPagesCheck->setChecked(adsEnabled());
  // Goes through setAdsEnabled, the counterpart of the adsEnabled() read just above, so where the
  // choice is kept is decided in one place.
  connect(sponsoredPagesCheck, &QCheckBox::toggled, this, [this](bool on) { setAdsEnabled(on); });
  const bool keepAwake = prefs.value(QStringLiteral("keepPrinterAwake"), false).toBool();
  // Set before the connection, so ticking the box here does not run handleKeepAwakeToggled; that
  // is why the timer has to be started separately below.
  keepAwakeCheck->setChecked(keepAwake);
  connect(keepAwakeCheck, &QCheckBox::toggled, this, &PrinterNodeMainWindow::handleKeepAwakeToggled);
  // Sends the first pulse while the window is still being built. Should that pulse give up, its
  // request waits in the event queue and finds the box in place.
  if (keepAwake) setKeepPrinterAwake(true);
  // A disabled box can still be ticked by code; disabling stops only the owner's clicks, so the
  // connection below stays quiet unless the program changes the box.
  directPrintCheck->setChecked(prefs.value(QStringLiteral("directPrint"), false).toBool());
  connect(directPrintCheck, &QCheckBox::toggled, this, &PrinterNodeMainWindow::handleDirectPrintToggled);
  // Two boxes are not kept across a restart: each start puts them back, and
  // the note beside them says so.
  struct ResetNote {
    QCheckBox* box;
    const char* name;
    const char* text;
  };
  // The object names given here are how the two notes can be found later, since no member keeps
  // them.
  const ResetNote resetAtStart[] = {{autoPrintCheck, "autoPrintResetNote", "Back on at every start"},
                                    {forceManualDuplexCheck, "forceManualDuplexResetNote", "Back off at every start"}};
  // The order in this list is the order on the card. A new option has to be added here as well, or
  // its box is never placed in the layout.
  for (QCheckBox* box : {autoPrintCheck, sponsoredPagesCheck, forceManualDuplexCheck, keepAwakeCheck, directPrintCheck}) {
    const ResetNote* note = nullptr;
    // Matches by pointer, so a box listed in the table gets its note wherever it stands in the
    // order.
    for (const ResetNote& r : resetAtStart)
      if (r.box == box) note = &r;
    // Boxes without a note go straight into the card; the other two get a row of their own with
    // the note beside them.
    if (!note) {
      l->addWidget(box);
      continue;
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(box);
    QLabel* noteLabel = roleLabel(QString::fromLatin1(note->text), "muted");
    noteLabel->setObjectName(QString::fromLatin1(note->name));
    row->addWidget(noteLabel);
    // Keeps the note close to its box; without it the two would spread over the width of the card.
    row->addStretch(1);
    l->addLayout(row);
  }
  l->addWidget(wrappedLabel(
      QStringLiteral("These apply to every job this outlet prints. Hover any option for what it does."), "hint"));
  cards->addWidget(printing);

  QGroupBox* maintenance = card(QStringLiteral("Maintenance"), &l);
  auto* mr = new QHBoxLayout;
  checkUpdatesButton = button(QStringLiteral("Check for updates"));
  openLogButton = button(QStringLiteral("Open log file"));
  clearLogsButton = button(QStringLiteral("Clear logs"), "danger");
  mr->addWidget(checkUpdatesButton);
  mr->addWidget(openLogButton);
  // Sets the destructive button apart at the right edge, away from the two harmless ones.
  mr->addStretch();
  mr->addWidget(clearLogsButton);
  l->addLayout(mr);
  l->addWidget(wrappedLabel(
      QStringLiteral("Updates are checked automatically at startup and every six hours, and are verified against our "
                     "signing key before they install. The log is what to send if a print goes wrong."),
      "hint"));
  cards->addWidget(maintenance);

  QGroupBox* trouble = card(QStringLiteral("Troubleshooting"), &l);
  // Only built here. The repair itself asks for confirmation first, so a stray click changes
  // nothing.
  fixSpoolerButton = button(QStringLiteral("Clear stuck print queue"), "warning",
                            QStringLiteral("Clears stuck print files and restarts the CUPS printing service"));
  l->addWidget(fixSpoolerButton, 0, Qt::AlignLeft);
  l->addWidget(wrappedLabel(QStringLiteral("Fixes stuck print jobs by stopping the CUPS printing service, removing "
                                           "their stuck files, and starting the service again."),
                            "hint"));
  cards->addWidget(trouble);

  QGroupBox* about = card(QStringLiteral("About"), &l);
  // The values are taken once, while the page is built; a change to the configuration afterwards
  // does not reach these rows.
  const std::pair<const char*, QString> rows[] = {
      {"Version", nodeVersionText()},
      {"Signaling", QString::fromStdString(config.signalingUrl)},
      {"Log file", Logger::getLogFilePath()},
  };
  for (const auto& r : rows) {
    auto* h = new QHBoxLayout;
    QLabel* caption = roleLabel(QString::fromLatin1(r.first), "subtitle");
    // The same minimum for each caption, so the values line up in a column although each row is a
    // layout of its own.
    caption->setMinimumWidth(130);
    h->addWidget(caption, 0);
    // Wrapped and selectable: a long server address or log path stays within the card where it can
    // and can be copied from it.
    QLabel* value = selectable(wrappedLabel(r.second, "mono"));
    h->addWidget(value, 1);
    l->addLayout(h);
  }
  cards->addWidget(about);
  // Takes the height left under the last card, so on a tall window the cards keep their natural
  // size.
  cards->addStretch();
}

// The null test covers calls that arrive before setupUi has made the stack; they do nothing. Index
// 0 is the first page added there.
void PrinterNodeMainWindow::handleShowDashboard() {
  if (pageStack) pageStack->setCurrentIndex(0);
}
// Index 1, the second page added in setupUi. Switching keeps the page as it was left, so a search
// typed earlier is still in force.
void PrinterNodeMainWindow::handleShowHistory() {
  if (pageStack) pageStack->setCurrentIndex(1);
}
// Index 2, the third page added. The page is not rebuilt on opening, so its fields show what they
// were last given.
void PrinterNodeMainWindow::handleShowSettings() {
  if (pageStack) pageStack->setCurrentIndex(2);
}
