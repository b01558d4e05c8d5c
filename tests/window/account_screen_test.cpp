// The account panel on a real X server: the QR code as the screen shows it
// reads back as the outlet link, and the badge carries its tint.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <cstdlib>

#include "support/qt_text.h"
#include "support/screen_pixels.h"
#include "support/shop_window.h"
#include "support/test_support.h"
#include "support/x_server.h"
#include "window/ui_theme.h"

namespace {

using tw_test::NodeState;

using tw_test::S;

TEST(AccountScreen, TheShownQrCodeReadsBackAsTheOutletLink) {
  tw_test::XServer x;
  ASSERT_TRUE(x.start()) << x.error();
  ASSERT_EQ(std::system("command -v zbarimg >/dev/null 2>&1"), 0) << "zbarimg (zbar-tools) should be installed";
  // Qt chooses its platform plugin while the application object is constructed, so both variables
  // must be set before then; the platformName check in the loop shows that they took effect.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  tw_test::ShopWindow sw;
  for (NodeState state : {NodeState::serving, NodeState::neverSetUp}) {
    SCOPED_TRACE(tw_test::nodeStateName(state));
    sw.makeNode(state);
    ASSERT_EQ(QGuiApplication::platformName(), S("xcb"));
    qApp->setStyleSheet(Ui::styleSheet());
    const QString name = S("Corner Prints");
    tw_test::accountSetting("shopName", &name);
    NodeConfig wc;
    wc.publicUrl = "https://print.example.test/o";
    sw.build(state, wc);
    sw.window->move(0, 0);
    sw.window->show();
    tw_test::settle(800);
    // Grabbing the screen takes the pixels from the X server and not from a fresh rendering of the
    // widget, hence the wait for drawing to finish first.
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    auto* qr = sw.find<QLabel>("qrLabel");
    if (state == NodeState::neverSetUp) {
      EXPECT_TRUE(sw.find("signInPanel")->isVisible());
      EXPECT_FALSE(qr->isVisible());
      // Being hidden is not enough: a node that was never set up must hold no code at all.
      EXPECT_TRUE(qr->pixmap(Qt::ReturnByValue).isNull());
      continue;
    }
    auto* badge = sw.find<QLabel>("accountBadge");
    ASSERT_TRUE(badge->isVisible());
    EXPECT_EQ(tw_test::hex(tw_test::at(shot, badge, 3, badge->height() / 2)), S("#E5F2EA"));
    ASSERT_TRUE(qr->isVisible());
    // The shot starts at the screen's origin, so the label's global position serves directly as
    // its position in the image.
    const QImage cut = shot.copy(QRect(qr->mapToGlobal(QPoint(0, 0)), qr->size()));
    const std::string file = tw_test::makeTempDir("qr_shot") + "/qr.png";
    ASSERT_TRUE(cut.save(QString::fromStdString(file)));
    const tw_test::RunResult read = tw_test::runProgram("/usr/bin/zbarimg", {"--raw", "-q", file});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    // With --raw, zbarimg prints the decoded data without its type prefix and ends it with a
    // newline.
    EXPECT_EQ(read.out, "https://print.example.test/o/k7m2p9qa\n");
  }
}

}  // namespace
