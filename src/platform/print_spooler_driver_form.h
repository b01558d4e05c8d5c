#pragma once
// What a queue's driver takes, as CUPS says it: the filter lines of its PPD
// (*cupsFilter2 "source destination cost program", *cupsFilter "source cost
// program"), and for raster the page header its PPD's defaults and the job's
// settings make. A queue's name says nothing of it.
//
// A driver that takes CUPS raster gets CUPS raster; one that takes PWG raster
// (a driverless printer's queue lists it) gets PWG raster; a printer that
// takes PDF itself, a queue without a PPD (raw) and anything else get the PDF,
// which CUPS converts as before.
#include <cups/raster.h>

#include <string>
#include <vector>

#include "platform/print_spooler_printers.h"
#include "platform/print_spooler_raw_job.h"

namespace spool {

enum class DriverForm { Pdf, CupsRaster, PwgRaster };

// The MIME type a job of that form is sent as.
const char* driverFormType(DriverForm form);

// The form for a PPD's filter lines (the quoted values, without quotes);
// cupsFilter2 lines have four words, cupsFilter lines three.
DriverForm driverFormOfFilters(const std::vector<std::string>& filterLines);

// A raster job's page: the header every page is written with, and where its
// bitmap begins on the sheet, in its pixels from the sheet's top-left corner.
struct DriverInput {
  DriverForm form = DriverForm::Pdf;
  cups_page_header2_t header{};
  int originX = 0;
  int originY = 0;
  std::string why;  // how the form was chosen, for the log
};

// What the queue takes for a job of these settings drawn at dpi on the given
// paper. A queue whose PPD cannot be read, or whose raster this node cannot
// write (not 8 bits a colour, not grey or RGB, copies the driver would not
// make), takes the PDF. False only when the queue cannot be asked at all.
bool queueDriverInput(const std::string& queue, const DocOptions& options, int dpi, const PageSetup& paper,
                      DriverInput* out);

}  // namespace spool
