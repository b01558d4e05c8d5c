/*
 * Checks three diagnostic outputs against their exact text. The thread probe runs as a separate
 * program and is judged by its exit code and the report file it leaves. The DEVMODE size lines are
 * produced from a fake printer source and read back through a log capture. The terminal QR code is
 * printed to a file and decoded again, cell by cell, against the modules of the code it came from.
 */
#include <gtest/gtest.h>

#include <QMap>
#include <cstdio>
#include <qrcodegen/qrcodegen.hpp>
#include <regex>
#include <string>
#include <unistd.h>

#include "foundation/housekeeping.h"
#include "foundation/qrcode.h"
#include "foundation/thread_probe.h"
#include "platform/shell_folders.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace {

TEST(ThreadProbe, RunModeWritesTheReport) {
  const std::string folder = platform::appDataDir() + "/tarnwick";
  // The folder has to exist beforehand, since the probe does not create it; the next test shows
  // what happens without it.
  ASSERT_TRUE(platform::makePath(folder));
  const std::string report = folder + "/thread_probe.txt";
  ASSERT_TRUE(tw_test::writeFile(report, "an old report that must be replaced\r\n"));
  const tw_test::RunResult r = tw_test::runProgram(TW_NODE_EXE, {"--thread-probe"}, {}, 120000);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string text = tw_test::readFile(report);
  EXPECT_EQ(text.rfind("==== thread-creation bench ====\r\nA: NOT resolved\r\nB: starting loader churn\r\n", 0), 0u)
      << text;
  EXPECT_EQ(text.find("old report"), std::string::npos);
  // The dot does not match a CR or LF, so a match stays inside one line even though the search
  // runs over the whole text.
  const std::regex result(
      "B: RESULT (.+) -> (\\d+) stalls / 120 trials \\((\\d+) recovered, (\\d+) found suspended\\), worst start "
      "latency (\\d+) ms\r\n");
  int results = 0;
  bool sawStd = false;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), result); it != std::sregex_iterator(); ++it) {
    ++results;
    if ((*it)[1].str().rfind("std::thread", 0) == 0) sawStd = true;
  }
  // Two ways of starting threads must report a result, and at least one of them has a name that
  // begins with "std::thread".
  EXPECT_EQ(results, 2) << text;
  EXPECT_TRUE(sawStd) << text;
  const std::string tail = "==== bench done ====\r\n";
  // Guards the subtraction below, which would wrap around if the text were shorter than the tail.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // Every line ends with CR LF.
  for (std::size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1)) ASSERT_EQ(text[p - 1], '\r');
  // Nothing else is created before the application exists: no log.
  EXPECT_FALSE(tw_test::fileExists(folder + "/tarnwick_app.log"));
}

TEST(ThreadProbe, MissingFolderDropsTheReportButRuns) {
  // No tarnwick folder under the application-data folder: the probe is not
  // allowed to create it and still finishes.
  const tw_test::RunResult r = tw_test::runProgram(TW_NODE_EXE, {"--thread-probe"}, {}, 120000);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(tw_test::fileExists(platform::appDataDir() + "/tarnwick/thread_probe.txt"));
}

// Serves printer facts from memory and counts the printers held open, so a test can set up drivers
// and failures that a real system would hardly offer.
class FakeFacts : public DevModeFactsSource {
 public:
  // The tests fill this by position: opens, openError, driver, dmSize, dmDriverExtra. Changing the
  // order of the fields would change the meaning of their rows.
  struct Printer {
    bool opens = true;
    unsigned long openError = 0;
    long driver = 0;
    unsigned long dmSize = 0, dmDriverExtra = 0;
  };
  bool listFails = false;
  unsigned long listError = 0;
  QStringList order;
  QMap<QString, Printer> printers;
  // Goes up on a successful open and down on a close. A printer left open ends above 0, and
  // closing one that failed to open ends below it.
  int open = 0;

  // A QMap sorts by key, so a separate list keeps the printers in the order they were added, which
  // is the order expected in the log.
  void add(const QString& name, Printer p) {
    order << name;
    printers[name] = p;
  }
  bool listPrinters(QStringList* names, unsigned long* error) override {
    if (listFails) {
      *error = listError;
      return false;
    }
    *names = order;
    return true;
  }
  bool openPrinter(const QString& name, unsigned long* error) override {
    if (!printers[name].opens) {
      *error = printers[name].openError;
      return false;
    }
    ++open;
    return true;
  }
  long driverSettingsBytes(const QString& name) override { return printers[name].driver; }
  // The stored size is the sum of both parts: 220 and 980 make the 1200 bytes of "Laser".
  unsigned long storedDefaultBytes(const QString& name) override {
    return printers[name].dmSize + printers[name].dmDriverExtra;
  }
  void closePrinter(const QString&) override { --open; }
};

// The overflow note appears when the driver needs more than is stored: 1200 against 220 gives 980.
// Equal sizes get none, and neither does a driver that answers -1, which must not be compared as a
// large unsigned number.
TEST(DevModeSizes, LinesOverFakeFacts) {
  FakeFacts facts;
  facts.add("Laser", {true, 0, 1200, 220, 980});
  facts.add("Old driver", {true, 0, 1200, 220, 0});
  facts.add("No default", {true, 0, 1500, 0, 0});
  facts.add("Gone", {false, 1801, 0, 0, 0});
  facts.add("Broken driver", {true, 0, -1, 220, 0});
  facts.add("Zero driver", {true, 0, 0, 0, 0});
  tw_test::LogCapture log;
  logDevModeSizes(facts);
  const auto lines = log.lines();
  const std::vector<std::pair<Logger::Level, std::string>> want = {
      {Logger::INFO, "[GDI-Print] DEVMODE sizes for 'Laser': driver needs 1200 bytes, stored default is 1200 bytes"},
      {Logger::INFO,
       "[GDI-Print] DEVMODE sizes for 'Old driver': driver needs 1200 bytes, stored default is 220 bytes  <-- pre-0.3.48 "
       "overflowed by 980 bytes per print"},
      {Logger::INFO,
       "[GDI-Print] DEVMODE sizes for 'No default': driver needs 1500 bytes, stored default is 0 bytes  <-- pre-0.3.48 "
       "overflowed by 1500 bytes per print"},
      {Logger::WARN, "[GDI-Print] cannot open 'Gone' to read DEVMODE sizes (1801)"},
      {Logger::INFO, "[GDI-Print] DEVMODE sizes for 'Broken driver': driver needs -1 bytes, stored default is 220 bytes"},
      {Logger::INFO, "[GDI-Print] DEVMODE sizes for 'Zero driver': driver needs 0 bytes, stored default is 0 bytes"},
  };
  // Compares level, text and order together, so a missing or an extra line fails as well.
  EXPECT_EQ(lines, want);
  EXPECT_EQ(facts.open, 0);  // every opened printer was closed
}

// An empty list and a failed listing must give different warnings. Each block has a capture of its
// own, so lines from one case cannot show up in the next.
TEST(DevModeSizes, NoPrintersOrFailedListing) {
  {
    FakeFacts none;
    tw_test::LogCapture log;
    logDevModeSizes(none);
    const std::vector<std::pair<Logger::Level, std::string>> want = {
        {Logger::WARN, "[GDI-Print] no printers to report DEVMODE sizes for"}};
    EXPECT_EQ(log.lines(), want);
  }
  {
    FakeFacts failing;
    failing.listFails = true;
    failing.listError = 1722;
    tw_test::LogCapture log;
    logDevModeSizes(failing);
    const std::vector<std::pair<Logger::Level, std::string>> want = {
        {Logger::WARN, "[GDI-Print] EnumPrintersW failed (1722)"}};
    EXPECT_EQ(log.lines(), want);
  }
  {
    // This system's own layer keeps no driver settings blocks.
    tw_test::LogCapture log;
    logDevModeSizes();
    const std::vector<std::pair<Logger::Level, std::string>> want = {
        {Logger::WARN, "[GDI-Print] no printers to report DEVMODE sizes for"}};
    EXPECT_EQ(log.lines(), want);
  }
}

TEST(TerminalQr, HalfBlockRowsWithQuietZone) {
  const qrcodegen::QrCode qr = qrcodegen::QrCode::encodeText("https://example.invalid/o/AB12", qrcodegen::QrCode::Ecc::LOW);
  const int size = qr.getSize();
  const std::string path = tw_test::makeTempDir("qr") + "/qr.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  printTerminalQR(qr, f);
  std::fclose(f);
  const std::string text = tw_test::readFile(path);
  // The escape codes set black on bright white and then reset it, so dark modules come out dark
  // whatever the terminal's own colours are.
  const std::string start = "\x1b[107;30m", end = "\x1b[0m";
  std::vector<std::string> lines;
  // Text after the last line break would not be collected, so each printed row has to end in one.
  for (std::size_t p = 0, q; (q = text.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(text.substr(p, q - p));
  // Four quiet modules on each side add 8, and one text line shows two module rows, rounded up. A
  // code of 25 modules has 33 rows and needs 17 lines.
  ASSERT_EQ(static_cast<int>(lines.size()), (size + 8 + 1) / 2);
  for (std::size_t row = 0; row < lines.size(); ++row) {
    const std::string& l = lines[row];
    ASSERT_EQ(l.rfind(start, 0), 0u);
    ASSERT_EQ(l.substr(l.size() - end.size()), end);
    // Decode the cells back into module pairs and compare with the code.
    std::string body = l.substr(start.size(), l.size() - start.size() - end.size());
    // Columns start in the quiet zone, at -4. Each cell moves x by one, while i moves by one byte
    // for a blank and by three for a block character in UTF-8.
    int x = -4;
    for (std::size_t i = 0; i < body.size(); ++x) {
      bool top = false, bottom = false;
      if (body[i] == ' ') {
        i += 1;
      } else {
        const std::string cell = body.substr(i, 3);
        // The full block fills both halves and the upper half block just this one; the lower half
        // block is matched on the next line.
        top = cell == "\xe2\x96\x88" || cell == "\xe2\x96\x80";
        bottom = cell == "\xe2\x96\x88" || cell == "\xe2\x96\x84";
        i += 3;
      }
      const int y = -4 + static_cast<int>(row) * 2;
      // getModule answers false outside the code, so this comparison also asks for a blank quiet
      // zone and a blank lower half on the last line.
      ASSERT_EQ(top, qr.getModule(x, y)) << x << "," << y;
      ASSERT_EQ(bottom, qr.getModule(x, y + 1)) << x << "," << y + 1;
    }
    // Reaching size + 4 shows that the line spans the full width, with the quiet zone on the
    // right.
    EXPECT_EQ(x, size + 4);
  }
  // The quiet zone: the first two lines are blank.
  EXPECT_EQ(lines[0], start + std::string(size + 8, ' ') + end);
}

}  // namespace
