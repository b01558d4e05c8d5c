/*
 * Checks the application's style sheet, the two images it refers to, and the helpers that restyle
 * widgets. The fixture supplies a QApplication and the organization and application names, which
 * reappear in the asset folder expected under XDG_DATA_HOME. Building the sheet also puts the
 * images in that folder, so the image test calls it first and then reads the files. Those files
 * outlive a test, and the image test ends with plain text in place of the arrow.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "window/ui_theme.h"
#include "support/qt_text.h"

namespace {

using tw_test::S;

class Theme : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt allows one application object per process. If one already exists, app stays null and the
    // fixture owns nothing; otherwise the object lives as long as this test's fixture.
    if (!QApplication::instance()) app = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setOrganizationName(S("tarnwick"));
    QCoreApplication::setApplicationName(S("tarnwick_node"));
  }
  // QApplication keeps references to argc and argv, so they are members declared before app and
  // are destroyed after it.
  int argc = 1;
  char name[11] = "theme_test";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
};

// Tells whether a file was touched: a rewrite in place moves the modification time, and a
// replacement normally changes the inode. Inode 0 stands for a file that could not be read by
// stat.
struct FileStamp {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp stampOf(const QString& path) {
  struct stat st {};
  FileStamp f;
  if (stat(QFile::encodeName(path).constData(), &st) == 0) {
    f.inode = st.st_ino;
    f.mtime = st.st_mtim;
  }
  return f;
}

TEST_F(Theme, TheSheetIsFinishedAndPointsAtItsImages) {
  const QString dir = Ui::arrowAssetDir();
  EXPECT_EQ(dir, QString::fromLocal8Bit(std::getenv("XDG_DATA_HOME")) + S("/tarnwick/tarnwick_node/ui"));
  const QString sheet = Ui::styleSheet();
  // A placeholder such as %COLOR% left unreplaced in the sheet would match here.
  EXPECT_FALSE(sheet.contains(QRegularExpression(S("%[A-Z]+%")))) << sheet.toStdString();
  EXPECT_TRUE(sheet.contains(S("url(\"") + dir + S("/arrow-down-2.png\")")));
  EXPECT_TRUE(sheet.contains(S("url(\"") + dir + S("/check-2.png\")")));
  for (const char* colour : {"#ECEEF2", "#FFFFFF", "#F4F5F8", "#BFC4D1", "#DDE0E7", "#A3A8BA", "#545A74", "#1F2547",
                             "#2C3463", "#FFF4B8", "#FFE45C", "#E5F2EA", "#1C7A4A", "#FBEEDF", "#A85300", "#FAE8E5",
                             "#BA3226"})
    EXPECT_TRUE(sheet.contains(S(colour))) << colour;
  for (const char* name : {"headerFrame", "pageHeader", "separator", "jamBanner", "reprintBanner", "pageBtn"})
    EXPECT_TRUE(sheet.contains(S("#") + S(name))) << name;
  for (const char* role : {"title", "pageTitle", "fieldLabel", "subtitle", "hint", "muted", "mono", "metric",
                           "metricLabel"})
    EXPECT_TRUE(sheet.contains(S("[role=\"") + S(role) + S("\"]"))) << role;
  for (const char* variant : {"success", "warning", "danger", "accent", "primary", "ghost", "back"})
    EXPECT_TRUE(sheet.contains(S("[variant=\"") + S(variant) + S("\"]"))) << variant;
  // The name muted exists as a role, checked above, but not as a variant.
  EXPECT_FALSE(sheet.contains(S("[variant=\"muted\"]")));
  EXPECT_FALSE(sheet.contains(S("[variant=\"secondary\"]")));
}

TEST_F(Theme, TheImagesAreDrawnOnceAndNeverRewritten) {
  (void)Ui::styleSheet();
  const QString arrow = Ui::arrowAssetDir() + S("/arrow-down-2.png");
  const QString check = Ui::arrowAssetDir() + S("/check-2.png");
  const FileStamp a = stampOf(arrow), c = stampOf(check);
  // Two missing files would both give an all-zero stamp and compare equal below, so the test stops
  // here unless the files exist.
  ASSERT_NE(a.inode, 0u);
  ASSERT_NE(c.inode, 0u);
  (void)Ui::styleSheet();
  EXPECT_TRUE(stampOf(arrow) == a);
  EXPECT_TRUE(stampOf(check) == c);

  const QImage arrowImage(arrow);
  // An image that fails to load has size 0 x 0, so this must hold before pixels are read. Column 4
  // is the centre of the nine columns 0 to 8, and the bottom corners are clear because the arrow
  // narrows downwards.
  ASSERT_EQ(arrowImage.size(), QSize(9, 6));
  EXPECT_TRUE(arrowImage.hasAlphaChannel());
  EXPECT_EQ(arrowImage.pixelColor(4, 2), QColor(S("#545A74")));
  EXPECT_EQ(arrowImage.pixelColor(0, 5).alpha(), 0);
  EXPECT_EQ(arrowImage.pixelColor(8, 5).alpha(), 0);

  const QImage checkImage(check);
  ASSERT_EQ(checkImage.size(), QSize(14, 14));
  EXPECT_EQ(checkImage.pixelColor(0, 0).alpha(), 0);
  EXPECT_EQ(checkImage.pixelColor(13, 13).alpha(), 0);
  int opaqueWhite = 0;
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 14; ++x) {
      const QColor p = checkImage.pixelColor(x, y);
      // Partly transparent pixels are skipped; only fully opaque ones must be white. The count
      // afterwards keeps a blank image from passing.
      if (p.alpha() < 255) continue;
      EXPECT_EQ(p, QColor(Qt::white)) << x << "," << y;
      ++opaqueWhite;
    }
  EXPECT_GT(opaqueWhite, 5);

  // A file already there, whatever it holds, stays as it is.
  QFile::remove(arrow);
  QFile f(arrow);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a png");
  f.close();
  (void)Ui::styleSheet();
  // The content is compared here, not a stamp, so a redrawn image would show up as different
  // bytes.
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("not a png"));
}

TEST_F(Theme, VariantsAndRepolish) {
  Ui::setVariant(nullptr, "primary");
  Ui::repolish(nullptr);
  QPushButton button;
  Ui::setVariant(&button, "primary");
  EXPECT_EQ(button.property("variant").toString(), S("primary"));
  Ui::setVariant(&button, nullptr);
  const QVariant none = button.property("variant");
  // An invalid QVariant would also turn into a null string, so the type check is what proves the
  // property still holds a QString.
  EXPECT_EQ(none.userType(), QMetaType::QString);
  EXPECT_TRUE(none.toString().isNull());
}

TEST_F(Theme, CardInsetsReachNestedCardsWithLayouts) {
  Ui::applyCardInsets(nullptr);
  QWidget root;
  auto* rootLayout = new QVBoxLayout(&root);
  // Four different margins, so that a change to any side of the root's layout is noticed.
  rootLayout->setContentsMargins(1, 2, 3, 4);
  auto* outer = new QGroupBox(S("Outer"));
  rootLayout->addWidget(outer);
  auto* outerLayout = new QVBoxLayout(outer);
  auto* inner = new QGroupBox(S("Inner"));
  outerLayout->addWidget(inner);
  auto* innerLayout = new QVBoxLayout(inner);
  innerLayout->addWidget(new QLabel(S("x")));
  // This card is a child of inner by parent only and never gets a layout. The call must pass over
  // it without creating one.
  auto* bare = new QGroupBox(S("No layout"), inner);
  innerLayout->addWidget(new QLabel(S("y")));
  const QMargins before = bare->contentsMargins();
  Ui::applyCardInsets(&root);
  // Margins run left, top, right, bottom. The outer card is a child of the root and the inner one
  // a grandchild, so both depths are covered.
  EXPECT_EQ(outerLayout->contentsMargins(), QMargins(16, 38, 16, 16));
  EXPECT_EQ(innerLayout->contentsMargins(), QMargins(16, 38, 16, 16));
  EXPECT_EQ(rootLayout->contentsMargins(), QMargins(1, 2, 3, 4));  // the root is no card
  EXPECT_EQ(bare->layout(), nullptr);
  EXPECT_EQ(bare->contentsMargins(), before);
}

// What Enter presses in a dialog looks unlike its other buttons.
TEST_F(Theme, ADialogsDefaultButtonShowsItself) {
  QWidget dialog;
  dialog.setStyleSheet(Ui::styleSheet());
  auto* v = new QVBoxLayout(&dialog);
  auto* yes = new QPushButton(S("Yes"));
  auto* no = new QPushButton(S("No"));
  v->addWidget(yes);
  v->addWidget(no);
  no->setDefault(true);
  dialog.resize(200, 120);
  dialog.ensurePolished();
  // Grabbing lays out and draws the dialog although it was never shown, so the buttons' geometry
  // is read only afterwards.
  const QImage shot = dialog.grab().toImage();
  const auto middle = [&](QPushButton* b) {
    // Samples 6 pixels in from the left edge at half height, away from the centred text. For a
    // button 30 pixels high that is the point (6, 15) inside it.
    const QPoint inside = b->geometry().topLeft() + QPoint(6, b->height() / 2);
    return shot.pixelColor(inside).name();
  };
  EXPECT_NE(middle(no), middle(yes));
}

}  // namespace
