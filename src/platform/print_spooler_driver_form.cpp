#include "platform/print_spooler_driver_form.h"

#include <cups/ppd.h>
#include <unistd.h>

#include <cmath>
#include <sstream>

#include "platform/cups_raster_writer.h"
#include "platform/print_spooler_cups_internal.h"

// The PPD interface is the only place CUPS keeps a driver's filters and its
// raster defaults; it is marked deprecated, not gone.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace spool {

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string sidesOf(int duplex) {
  if (duplex == 2) return "two-sided-long-edge";
  if (duplex == 3) return "two-sided-short-edge";
  return "one-sided";
}

// The page header of the PPD's defaults with the job's settings marked;
// false when the PPD makes none.
bool interpret(ppd_file_t* ppd, cups_page_header2_t* h) {
  *h = cups_page_header2_t();
  return cupsRasterInterpretPPD(h, ppd, 0, nullptr, nullptr) == 0;
}

// For a grey job, the PPD's colour model whose raster is grey, when the
// job's settings did not already pick one; else the header stays colour and
// its pixels are written grey.
void pickGreyModel(ppd_file_t* ppd, cups_page_header2_t* h) {
  if (platform::rasterGreySpace(h->cupsColorSpace)) return;
  ppd_option_t* model = ppdFindOption(ppd, "ColorModel");
  if (!model) return;
  const std::string chosen = model->defchoice;
  for (int i = 0; i < model->num_choices; ++i) {
    ppdMarkOption(ppd, "ColorModel", model->choices[i].choice);
    cups_page_header2_t grey;
    if (interpret(ppd, &grey) && platform::rasterGreySpace(grey.cupsColorSpace) && platform::rasterWritable(grey)) {
      *h = grey;
      return;
    }
  }
  ppdMarkOption(ppd, "ColorModel", chosen.c_str());
}

// The header's bitmap at the job's resolution: the PPD's imageable area.
void placeAt(int dpi, cups_page_header2_t* h, DriverInput* out) {
  const double left = h->cupsImagingBBox[0], bottom = h->cupsImagingBBox[1];
  const double right = h->cupsImagingBBox[2], top = h->cupsImagingBBox[3];
  h->HWResolution[0] = h->HWResolution[1] = unsigned(dpi);
  h->cupsWidth = unsigned(std::lround((right - left) * dpi / 72.0));
  h->cupsHeight = unsigned(std::lround((top - bottom) * dpi / 72.0));
  h->cupsBytesPerLine = (h->cupsWidth * h->cupsBitsPerPixel + 7) / 8;
  out->originX = int(std::lround(left * dpi / 72.0));
  out->originY = int(std::lround((h->cupsPageSize[1] - top) * dpi / 72.0));
}

bool cupsRasterInput(ppd_file_t* ppd, const DocOptions& options, int dpi, DriverInput* out) {
  ppdMarkDefaults(ppd);
  cups_option_t* opts = nullptr;
  int n = 0;
  if (options.duplex >= 1 && options.duplex <= 3) n = cupsAddOption("sides", sidesOf(options.duplex).c_str(), n, &opts);
  n = cupsAddOption("print-color-mode", options.grayscale ? "monochrome" : "color", n, &opts);
  cupsMarkOptions(ppd, n, opts);
  cupsFreeOptions(n, opts);
  // The PPD's own choice of this resolution, when it has one: its other
  // settings may go with it.
  if (ppd_option_t* res = ppdFindOption(ppd, "Resolution")) {
    const std::string want = std::to_string(dpi) + "dpi", want2 = std::to_string(dpi) + "x" + want;
    for (int i = 0; i < res->num_choices; ++i)
      if (want == res->choices[i].choice || want2 == res->choices[i].choice)
        ppdMarkOption(ppd, "Resolution", res->choices[i].choice);
  }
  cups_page_header2_t h;
  if (!interpret(ppd, &h)) {
    out->why = "the PPD makes no raster header";
    return false;
  }
  if (options.grayscale) pickGreyModel(ppd, &h);
  placeAt(dpi, &h, out);
  h.NumCopies = 1;
  h.Duplex = options.duplex == 2 || options.duplex == 3 ? CUPS_TRUE : CUPS_FALSE;
  h.Tumble = options.duplex == 3 ? CUPS_TRUE : CUPS_FALSE;
  if (!platform::rasterWritable(h)) {
    out->why = "its raster (colour space " + std::to_string(int(h.cupsColorSpace)) + ", " +
               std::to_string(h.cupsBitsPerColor) + " bits) is not one this node writes";
    return false;
  }
  out->header = h;
  return true;
}

// The raster types the printer lists (pwg-raster-document-type-supported);
// empty when it lists none.
std::vector<std::string> pwgTypes(http_t* http, const std::string& queue) {
  std::vector<std::string> types;
  ipp_t* req = detail::newPrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, detail::printerUriFor(queue));
  ippAddString(req, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "pwg-raster-document-type-supported");
  if (ipp_t* resp = detail::doRequest(http, req, "/")) {
    if (ipp_attribute_t* a = ippFindAttribute(resp, "pwg-raster-document-type-supported", IPP_TAG_KEYWORD))
      for (int i = 0; i < ippGetCount(a); ++i)
        if (const char* s = ippGetString(a, i, nullptr)) types.push_back(s);
    ippDelete(resp);
  }
  return types;
}

bool pwgRasterInput(http_t* http, const std::string& queue, const DocOptions& options, int dpi,
                    const PageSetup& paper, DriverInput* out) {
  pwg_media_t* media = pwgMediaForSize(paper.widthHmm, paper.heightHmm);
  if (!media) {
    out->why = "its paper has no PWG size";
    return false;
  }
  const std::vector<std::string> types = pwgTypes(http, queue);
  auto listed = [&](const char* t) {
    for (const std::string& s : types)
      if (s == t) return true;
    return false;
  };
  const char* type = nullptr;
  if (options.grayscale && (types.empty() || listed("sgray_8"))) type = "sgray_8";
  else if (types.empty() || listed("srgb_8")) type = "srgb_8";
  else if (listed("sgray_8")) type = "sgray_8";
  if (!type) {
    out->why = "it lists no 8-bit sRGB or sGray raster";
    return false;
  }
  cups_page_header2_t h;
  if (!cupsRasterInitPWGHeader(&h, media, type, dpi, dpi, sidesOf(options.duplex).c_str(), nullptr)) {
    out->why = "no PWG raster header for its paper";
    return false;
  }
  out->originX = out->originY = 0;
  out->header = h;
  return true;
}

}  // namespace

const char* driverFormType(DriverForm form) {
  switch (form) {
    case DriverForm::CupsRaster:
      return "application/vnd.cups-raster";
    case DriverForm::PwgRaster:
      return "image/pwg-raster";
    case DriverForm::Pdf:
      break;
  }
  return "application/pdf";
}

DriverForm driverFormOfFilters(const std::vector<std::string>& filterLines) {
  bool cups = false, pwg = false, pdfItself = false;
  for (const std::string& line : filterLines) {
    const std::vector<std::string> w = words(line);
    if (w.size() != 3 && w.size() != 4) continue;
    const std::string& source = w[0];
    const std::string& program = w.back();
    if (source == "application/vnd.cups-raster") cups = true;
    if (source == "image/pwg-raster") pwg = true;
    // The printer itself takes the PDF: it passes to the device untouched.
    if (source == "application/pdf" && program == "-") pdfItself = true;
  }
  if (pdfItself) return DriverForm::Pdf;
  if (cups) return DriverForm::CupsRaster;
  if (pwg) return DriverForm::PwgRaster;
  return DriverForm::Pdf;
}

bool queueDriverInput(const std::string& queue, const DocOptions& options, int dpi, const PageSetup& paper,
                      DriverInput* out) {
  *out = DriverInput();
  http_t* http = detail::connectServer();
  if (!http) return false;
  char path[1024] = "";
  time_t modified = 0;
  const http_status_t got = cupsGetPPD3(http, queue.c_str(), &modified, path, sizeof path);
  if (got != HTTP_STATUS_OK) {
    httpClose(http);
    if (path[0]) unlink(path);
    // A raw queue has no PPD: its device takes what it is given.
    out->why = "the queue has no PPD";
    detail::clearError();
    return true;
  }
  ppd_file_t* ppd = ppdOpenFile(path);
  unlink(path);
  if (!ppd) {
    httpClose(http);
    out->why = "its PPD does not read";
    return true;
  }
  std::vector<std::string> lines;
  for (ppd_attr_t* a = ppdFindAttr(ppd, "cupsFilter2", nullptr); a; a = ppdFindNextAttr(ppd, "cupsFilter2", nullptr))
    if (a->value) lines.push_back(a->value);
  for (int i = 0; i < ppd->num_filters; ++i) lines.push_back(ppd->filters[i]);
  const DriverForm form = driverFormOfFilters(lines);
  bool raster = false;
  if (form == DriverForm::Pdf) {
    out->why = "its driver takes PDF";
  } else if (options.copies > 1) {
    // Copies of a raster job would fall to the driver, which may not make
    // them; CUPS makes them of a PDF.
    out->why = "copies";
  } else if (form == DriverForm::CupsRaster) {
    raster = cupsRasterInput(ppd, options, dpi, out);
  } else {
    raster = pwgRasterInput(http, queue, options, dpi, paper, out);
  }
  ppdClose(ppd);
  httpClose(http);
  if (raster) {
    out->form = form;
    out->why = std::string("its driver takes ") + driverFormType(form);
  }
  detail::clearError();
  return true;
}

}  // namespace spool
