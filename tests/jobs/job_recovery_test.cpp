/*
 * Checks the small rules that decide what becomes of a job: the bounded book of delivery states,
 * the state given to a job after a restart, digest and proof checks, and the cleaning of requested
 * printer names. Apart from the book, which is filled step by step so that each check depends on
 * the calls before it, the functions are called directly with literal values.
 */
#include <gtest/gtest.h>

#include "jobs/job_recovery.h"
#include "printers/printer_choice.h"

TEST(JobRecovery, SelfTestPasses) { EXPECT_EQ(runJobRecoverySelfTest(), 0); }

TEST(JobRecovery, BooksKeepPlacesAndBounds) {
  DeliveryBook book;
  // Sets 2005 tokens in a book that holds 2000, so t0 to t4 are pushed out and t5 becomes the
  // oldest.
  for (int i = 0; i <= 2004; ++i) book.set("t" + std::to_string(i), DeliveryHeld);
  EXPECT_EQ(book.get("t0"), DeliveryUnknown);
  EXPECT_EQ(book.get("t2004"), DeliveryHeld);
  // Updating a known token keeps its place: t5 (oldest now) is still evicted first.
  book.set("t5", DeliveryDone);
  book.set("new", DeliveryHeld);
  EXPECT_EQ(book.get("t5"), DeliveryUnknown);
  EXPECT_EQ(book.get("t6"), DeliveryHeld);
  book.set("d", DeliveryDone);
  // Only a held delivery can be released; one already done keeps its state.
  EXPECT_FALSE(book.releaseIfHeld("d", DeliveryFailed));
  EXPECT_EQ(book.get("d"), DeliveryDone);
  // Setting a digest for a token the book does not know adds no entry.
  book.setDigest("ghost", "x");
  EXPECT_EQ(book.digestOf("ghost"), "");

  PrintJobRecord r;
  // Case and outer spaces are ignored, as " collected " shows, and a status with no rule of its
  // own, even an empty one, counts as failed.
  const std::pair<const char*, DeliveryState> restart[] = {
      {"QUEUED", DeliveryLost},    {"COMPLETED", DeliveryDone},    {" collected ", DeliveryDone},
      {"FAILED", DeliveryFailed},  {"PAPER_OUT", DeliveryFailed},  {"PRINTING", DeliveryFailed},
      {"", DeliveryFailed},        {"AWAITING_PAYMENT", DeliveryFailed}};
  for (auto& c : restart) {
    r.status = c.first;
    EXPECT_EQ(DeliveryBook::stateAfterRestart(r), c.second) << c.first;
  }
}

TEST(JobRecovery, DigestsAndLabels) {
  EXPECT_EQ(documentSha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An empty result means refusal: here the first argument is too short, and in the next line the
  // second is no digest.
  EXPECT_EQ(intakeDigest("abcde", documentSha256Hex("abc")), "");
  EXPECT_EQ(intakeDigest(std::string(32, 'a'), "zz"), "");
  EXPECT_EQ(std::string(job_labels::kJobControl).size(), 25u);
  EXPECT_EQ(std::string(job_labels::kReprintDocument).size(), 25u);
  EXPECT_TRUE(isHexOfLength("", 0));
  EXPECT_FALSE(isHexOfLength("0g", 2));
  // The two texts differ in letter case alone, and that still does not match.
  EXPECT_EQ(judgeJobControl(ControlSource::CustomerPhone, std::string(64, 'A'), std::string(64, 'a')),
            ControlVerdict::ProofMismatch);
}

TEST(PrinterChoice, SanitizeRequestedPrinterName) {
  const QChar fffd(0xFFFD);
  EXPECT_EQ(sanitizeRequestedPrinterName(""), "");
  EXPECT_EQ(sanitizeRequestedPrinterName("   "), "");
  EXPECT_EQ(sanitizeRequestedPrinterName("  HP Laser \t"), "HP Laser");
  // Unwanted characters are replaced with U+FFFD, not removed, so a damaged name cannot turn into
  // the name of another printer.
  const QString cr = sanitizeRequestedPrinterName("HP\nLaser");
  EXPECT_TRUE(cr.contains(fffd));
  EXPECT_FALSE(cr.contains('\n'));
  EXPECT_TRUE(sanitizeRequestedPrinterName(QString("HP Laser") + QChar(0x202E)).contains(fffd));
  // A name that is cut ends in the same mark, while one of exactly 256 units passes unchanged.
  const QString longName = sanitizeRequestedPrinterName(QString(306, 'A'));
  EXPECT_LE(longName.size(), 256);
  EXPECT_TRUE(longName.endsWith(fffd));
  EXPECT_NE(longName, QString(255, 'A'));
  EXPECT_EQ(sanitizeRequestedPrinterName(QString(256, 'B')), QString(256, 'B'));
  const QString emoji = QString("Printer ") + QString::fromUcs4(U"\U0001F5A8");
  EXPECT_EQ(sanitizeRequestedPrinterName(emoji), emoji);
  const QString lone = sanitizeRequestedPrinterName(QString("x") + QChar(0xD800));
  EXPECT_NE(lone, "x");
  EXPECT_FALSE(isAcceptablePrinterName(lone));
  // The last sample is 257 units long, with a surrogate pair across the limit. Cleaning a cleaned
  // name must change nothing.
  for (const QString& s : {QString("HP Laser"), QString("a") + QChar(1) + "b", QString(400, 'z'), QString(fffd),
                           QString(255, 'q') + QString::fromUcs4(U"\U0001F5A8")}) {
    const QString once = sanitizeRequestedPrinterName(s);
    EXPECT_EQ(sanitizeRequestedPrinterName(once), once);
    EXPECT_LE(once.size(), 256);
    EXPECT_FALSE(once.isEmpty());
  }
}
