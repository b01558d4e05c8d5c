// The theme on a real X server: what the sheet promises is what the screen shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QMainWindow>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QTableView>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "support/qt_text.h"
#include "support/screen_app.h"
#include "support/screen_pixels.h"
#include "support/x_server.h"
#include "window/print_job_model.h"
#include "window/ui_theme.h"

namespace {

using tw_test::S;

using tw_test::at;
using tw_test::hex;
using tw_test::settle;

// Counts the pixels of exactly that colour in a rectangle of the screen shot.
int countColour(const QImage& shot, const QRect& area, const QColor& colour) {
  int n = 0;
  // Clipping keeps pixelColor inside the image. An area wholly off the screen clips to an empty
  // rectangle, so the loops never run and the count is 0.
  const QRect r = area.intersected(shot.rect());
  // QRect's bottom() and right() are the last row and column inside the rectangle, hence <= here.
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (shot.pixelColor(x, y).rgb() == colour.rgb()) ++n;
  return n;
}

// The shots are grabs of the whole screen, so a widget's global coordinates serve as pixel
// positions in them. The widget has to be shown and laid out first, or its position means nothing.
QRect onScreen(const QWidget* w, const QRect& local) { return QRect(w->mapToGlobal(local.topLeft()), local.size()); }
QRect onScreen(const QWidget* w) { return onScreen(w, w->rect()); }

TEST(ThemeScreen, TheSheetPaintsWhatItPromises) {
  tw_test::XServer x;
  // The server has to run and both variables have to be set before the QApplication below, whose
  // constructor loads the platform plugin and connects to the display.
  ASSERT_TRUE(x.start()) << x.error();
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  // QApplication keeps a reference to argc and uses argv for its whole life, so all three are
  // locals that outlive it.
  int argc = 1;
  char name[] = "theme_screen_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::platformName(), S("xcb"));
  QCoreApplication::setOrganizationName(S("tarnwick"));
  QCoreApplication::setApplicationName(S("tarnwick_node"));
  app.setStyleSheet(Ui::styleSheet());
  // The window below covers x 40 to 1439 and y 40 to 839, so the pointer rests outside it.
  QCursor::setPos(1590, 990);  // no hover looks

  QMainWindow window;
  auto* central = new QWidget;
  auto* page = new QVBoxLayout(central);
  page->setContentsMargins(24, 24, 24, 24);
  auto* card = new QGroupBox(S("Card"));
  page->addWidget(card);
  auto* cardLayout = new QVBoxLayout(card);

  auto* buttons = new QHBoxLayout;
  auto* primary = new QPushButton(S("Print now"));
  auto* danger = new QPushButton(S("Refund"));
  Ui::setVariant(danger, "danger");
  auto* plainButton = new QPushButton(S("Details"));
  buttons->addWidget(primary);
  buttons->addWidget(danger);
  buttons->addWidget(plainButton);
  buttons->addStretch();
  cardLayout->addLayout(buttons);

  auto* tags = new QHBoxLayout;
  // A null variant leaves the property unset, which gives the bare pill look the muted tag is
  // compared with further down. The layout's parent widget ends up owning the label.
  auto tag = [&](const char* variant) {
    auto* label = new QLabel(S("Tag"));
    label->setProperty("pill", true);
    if (variant) Ui::setVariant(label, variant);
    tags->addWidget(label);
    return label;
  };
  QLabel* plainTag = tag(nullptr);
  tag("success");
  QLabel* dangerTag = tag("danger");
  tag("warning");
  tag("accent");
  QLabel* mutedTag = tag("muted");
  tags->addStretch();
  cardLayout->addLayout(tags);

  auto* box = new QCheckBox(S("Print automatically"));
  box->setChecked(true);
  cardLayout->addWidget(box);
  auto* combo = new QComboBox;
  combo->addItems({S("Automatic printer"), S("Laser A")});
  combo->setMinimumWidth(240);
  cardLayout->addWidget(combo, 0, Qt::AlignLeft);

  PrintJobModel jobs;
  PrintJobRecord failed;
  failed.token = S("#TRK-1");
  failed.fileName = S("invoice.pdf");
  failed.status = S("FAILED");
  jobs.addOrUpdateJob(failed);
  auto* table = new QTableView;
  table->setModel(&jobs);
  // Keeps the keyboard focus off the table, so no focus look is painted over the cells whose
  // pixels are counted.
  table->setFocusPolicy(Qt::NoFocus);
  table->setColumnWidth(PrintJobModel::StatusColumn, 160);
  cardLayout->addWidget(table);

  window.setCentralWidget(central);
  Ui::applyCardInsets(&window);
  window.setGeometry(40, 40, 1400, 800);
  window.show();
  // windowHandle() is null until the native window exists, so it is tested first. The wait ends on
  // exposure or after 10 s, and the assertion after it tells the two apart.
  QElapsedTimer wait;
  wait.start();
  while (!(window.windowHandle() && window.windowHandle()->isExposed()) && wait.elapsed() < 10000) settle(20);
  ASSERT_TRUE(window.windowHandle()->isExposed());
  settle(300);
  // Straight after the variant changes, without the sheet being set again.
  Ui::setVariant(primary, "primary");
  // The repaint has to reach the screen before the grab, or the button would still show its old
  // look.
  settle(300);

  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  // The picture is kept so that a failed colour check, which prints this path, can be looked at.
  const std::string png = std::string(TW_BINARY_DIR) + "/Testing/Temporary/ThemeScreen.png";
  shot.save(QString::fromStdString(png));
  std::cout << "screen shot: " << png << std::endl;

  // The point 8, 8 lies within the page's 24 px margin, so it shows the page's background and not
  // the card.
  EXPECT_EQ(hex(at(shot, central, 8, 8)), S("#ECEEF2")) << png;
  EXPECT_EQ(hex(at(shot, card, card->width() - 6, card->height() / 2)), S("#FFFFFF")) << png;
  EXPECT_EQ(hex(at(shot, primary, 4, primary->height() / 2)), S("#1F2547")) << png;
  EXPECT_EQ(hex(at(shot, plainButton, 4, plainButton->height() / 2)), S("#FFFFFF")) << png;
  // Column 0 is the button's outermost edge, so this reads the border; the samples 3 or 4 px in
  // read a fill, left of the text.
  EXPECT_EQ(hex(at(shot, danger, 0, danger->height() / 2)), S("#BA3226")) << png;
  EXPECT_EQ(hex(at(shot, dangerTag, 3, dangerTag->height() / 2)), S("#FAE8E5")) << png;
  EXPECT_EQ(hex(at(shot, plainTag, 3, plainTag->height() / 2)), S("#F4F5F8")) << png;

  // Both tags carry the same text, so with equal sizes the two cut-outs must match pixel for
  // pixel.
  ASSERT_EQ(mutedTag->size(), plainTag->size());
  EXPECT_EQ(shot.copy(onScreen(mutedTag)), shot.copy(onScreen(plainTag))) << png;

  // The strip at the right end that holds the arrow: in a combo 240 px wide it is x 218 to 239.
  // Only exact matches count, so blended edge pixels add nothing and the threshold is low.
  const QRect arrowArea = onScreen(combo, QRect(combo->width() - 22, 0, 22, combo->height()));
  EXPECT_GT(countColour(shot, arrowArea, QColor(S("#545A74"))), 3) << png;

  QStyleOptionButton option;
  option.initFrom(box);
  // initFrom copies the general widget state but not whether the box is checked, so that is added
  // by hand.
  option.state |= QStyle::State_On;
  const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
  // One pixel comes off each side to leave the indicator's border out, so the dark pixels counted
  // are its fill and the white ones its tick.
  const QRect inside = onScreen(box, indicator.adjusted(1, 1, -1, -1));
  EXPECT_GT(countColour(shot, inside, QColor(S("#1F2547"))), 20) << png;
  EXPECT_GT(countColour(shot, inside, QColor(S("#FFFFFF"))), 3) << png;

  // visualRect answers in the viewport's coordinates. Mapping it through the table itself would be
  // off by the headers.
  const QRect status = table->visualRect(jobs.index(0, PrintJobModel::StatusColumn));
  EXPECT_GT(countColour(shot, onScreen(table->viewport(), status), QColor(S("#BA3226"))), 3) << png;
  // The same row's document cell must hold no red at all: the failure colours the status, not the
  // whole row.
  const QRect document = table->visualRect(jobs.index(0, PrintJobModel::DocumentColumn));
  EXPECT_EQ(countColour(shot, onScreen(table->viewport(), document), QColor(S("#BA3226"))), 0) << png;

  window.close();
  settle(50);
}

// HSL lightness, from 0 for black to 255 for white.
int lightness(const QColor& c) { return c.toHsl().lightness(); }

// The darkest ink in a rectangle of the shot.
int darkest(const QImage& shot, const QRect& area) {
  // An area off the screen leaves this at 255, which fails the upper limits checked below instead
  // of passing as ink.
  int low = 255;
  const QRect r = area.intersected(shot.rect());
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x) low = std::min(low, lightness(shot.pixelColor(x, y)));
  return low;
}

// A field's placeholder is lighter than what is typed in the field next to
// it, also after the field is polished again; the progress bar's percentage
// stands out from its filled part past halfway.
TEST(ThemeScreen, PlaceholdersAreLighterThanTypedTextAndThePercentReadsOnTheBar) {
  tw_test::ScreenApp screen("theme_screen_test");
  ASSERT_TRUE(screen.startServer()) << screen.error();
  screen.open();
  QCursor::setPos(1590, 990);

  QMainWindow window;
  auto* central = new QWidget;
  auto* page = new QVBoxLayout(central);
  page->setContentsMargins(24, 24, 24, 24);
  auto* hinted = new QLineEdit;
  hinted->setPlaceholderText(S("owner@example.com"));
  Ui::dimPlaceholder(hinted);
  auto* typed = new QLineEdit;
  typed->setText(S("owner@example.com"));
  // The typed field gets the same call, so the comparison also shows that dimming leaves real text
  // dark.
  Ui::dimPlaceholder(typed);
  auto* bar = new QProgressBar;
  bar->setRange(0, 100);
  bar->setValue(90);
  bar->setFixedHeight(16);
  for (QWidget* w : {static_cast<QWidget*>(hinted), static_cast<QWidget*>(typed), static_cast<QWidget*>(bar)})
    page->addWidget(w);
  window.setCentralWidget(central);
  window.setGeometry(40, 40, 500, 300);
  window.show();
  QElapsedTimer wait;
  wait.start();
  while (!(window.windowHandle() && window.windowHandle()->isExposed()) && wait.elapsed() < 10000) settle(20);
  settle(300);
  // A repolish gives the field the sheet's palette again.
  Ui::repolish(hinted);
  settle(300);

  const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  // Starts 12 px in and stays 4 px clear of the top and bottom, so a field's dark border is not
  // taken for ink.
  const QRect textArea(12, 4, 120, hinted->height() - 8);
  const int placeholderInk = darkest(shot, onScreen(hinted, textArea));
  const int typedInk = darkest(shot, onScreen(typed, textArea));
  // The limits work together: with typed ink at 40, the placeholder's must lie between 101 and
  // 199, clearly paler than typing yet still visible.
  EXPECT_LT(typedInk, 60) << "no typed text seen";
  EXPECT_GT(placeholderInk, typedInk + 60) << "the placeholder looks typed in";
  EXPECT_LT(placeholderInk, 200) << "no placeholder seen";

  // The percentage sits in the middle, on the filled part at 90 %.
  const QColor fill = at(shot, bar, 3, bar->height() / 2);
  const QRect middle = onScreen(bar, QRect(bar->width() / 2 - 20, 2, 40, bar->height() - 4));
  int standOut = 0;
  for (int y = middle.top(); y <= middle.bottom(); ++y)
    for (int xx = middle.left(); xx <= middle.right(); ++xx)
      standOut += std::abs(lightness(shot.pixelColor(xx, y)) - lightness(fill)) > 100;
  EXPECT_GT(standOut, 10) << "the percentage does not show on the filled bar (fill " << hex(fill).toStdString() << ")";
  window.close();
  settle(50);
}

}  // namespace
