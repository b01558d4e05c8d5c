/*
 * Sorts printer names into virtual and physical ones by their text alone, then picks a physical
 * printer from a default name and a list: the default wins if it is physical, else the first
 * usable name in list order, else an empty string.
 */
#include <gtest/gtest.h>

#include "spooler/printer_services.h"

namespace {

TEST(PrinterServices, VirtualPrintersByName) {
  for (const char* name : {"Microsoft Print to PDF", "Microsoft XPS Document Writer", "FAX", "Send To OneNote 2016",
                           "CutePDF Writer", "Foxit Reader PDF Printer", "Bullzip", "Snagit 2020", "Nitro Pro",
                           "Some Document Writer", "Virtual Printer", "Root Automated Test Queue", "xPs-out",
                           "PDF"}) {
    EXPECT_TRUE(isVirtualPrinter(QString::fromUtf8(name))) << name;
  }
  // "Pd f" stays physical because its letters do not stand together. An empty name is not virtual
  // either, so the pick below has to skip blanks by itself.
  for (const char* name : {"", "HP LaserJet P1606dn", "Epson L3150", "Canon G2010", "Brother HL-1110", "Pd f"}) {
    EXPECT_FALSE(isVirtualPrinter(QString::fromUtf8(name))) << name;
  }
}

TEST(PrinterServices, PickPhysicalPrinter) {
  const QString pdf = QStringLiteral("Microsoft Print to PDF");
  const QString hp = QStringLiteral("HP LaserJet P1606dn");
  EXPECT_EQ(pickPhysicalPrinter(pdf, {QString(), QStringLiteral("Fax"), hp}), hp);
  EXPECT_EQ(pickPhysicalPrinter(hp, {pdf}), hp);  // a physical default need not be listed
  EXPECT_EQ(pickPhysicalPrinter(QString(), {pdf, QStringLiteral("Epson"), hp}), QStringLiteral("Epson"));
  EXPECT_TRUE(pickPhysicalPrinter(pdf, {QStringLiteral("Fax"), pdf}).isEmpty());
  EXPECT_TRUE(pickPhysicalPrinter(QString(), {}).isEmpty());
}

}  // namespace
