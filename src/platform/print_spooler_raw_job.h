#pragma once
// A document written into a print-spooler queue: start, write, end (or abort).
// The bytes reach the printer only after the end: CUPS does not stream, so the
// time until endDocPrinter is the job's spooling phase.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/print_spooler_cups.h"

namespace spool {

struct DocOptions {
  // "RAW" (bytes for the device, passed through untouched) or a document
  // format such as "application/pdf" that the queue converts.
  std::string datatype = "RAW";
  int copies = 1;          // below 1 counts as 1
  bool collate = false;    // with copies: whole sets
  int duplex = 0;          // 0 the queue's default, 1 one-sided, 2 long edge, 3 short edge
  bool grayscale = false;  // ask for monochrome
  int dpi = 0;             // 0 the queue's default, else printer-resolution
};

// Starts a document on the queue; returns its job id, 0 on failure (a queue
// that rejects jobs, a bad datatype). One document per handle at a time.
uint32_t startDocPrinter(PrinterHandle* handle, const std::string& docName, const DocOptions& options = DocOptions());
// Writes bytes of the open document; *written receives what was taken.
bool writePrinter(PrinterHandle* handle, const void* data, size_t size, size_t* written);
// Finishes the document: the queue starts printing it.
bool endDocPrinter(PrinterHandle* handle);
// Drops the open document: the job is cancelled and removed, nothing prints.
bool abortDocPrinter(PrinterHandle* handle);

}  // namespace spool
