/*
 * Turns CUPS's record of one job into a fate and a sentence for the log. The job is looked up on
 * the print server by its id together with our document name for the token. The answer starts out
 * as unknown, so the early returns only have to supply the words.
 */
#include "spooler/restart_close_out.h"

#include "jobs/order_number.h"
#include "platform/print_spooler_port.h"
#include "spooler/spooler_books.h"

CupsJobAnswer askCupsHowJobEnded(uint32_t cupsJobId, const std::string& token) {
  CupsJobAnswer answer;
  if (cupsJobId == 0) {
    answer.said = "no CUPS job was seen for it";
    return answer;
  }
  spool::SpoolerPort& port = spool::spoolerPort();
  spool::SpoolerPort::PrinterPtr server = port.openPrintServer();
  spool::JobEnding e;
  if (!server || !port.jobEnding(server.get(), nullptr, cupsJobId, std::string(kOurDocPrefix) + jobRef(token), {}, &e)) {
    const spool::SpoolerError why = port.lastError();
    // Both failures leave the fate unknown; only the words differ between a CUPS that gave no
    // answer and one that has no such job.
    const std::string head = !server || spool::spoolerErrorIsNoAnswer(why.code) ? "CUPS could not be asked about its job "
                                                                               : "CUPS has no record of its job ";
    answer.said = head + std::to_string(cupsJobId) + (why.text.empty() ? std::string() : " (" + why.text + ")");
    return answer;
  }
  answer.printer = e.printerName;
  answer.said = "CUPS says its job " + std::to_string(cupsJobId) + " " + spool::jobEndingWord(e.cupsState) +
                (e.text.empty() ? std::string() : " (\"" + e.text + "\")");
  if (spool::jobEndedPrinted(e)) {
    answer.fate = CupsJobFate::printed;
  } else if (spool::jobEndedUnprinted(e)) {
    answer.fate = CupsJobFate::not_printed;
  } else {
    // Neither printed nor ended unprinted means the job is not over, so the ending sentence built
    // above is replaced.
    answer.fate = CupsJobFate::still_there;
    answer.said = "CUPS still holds its job " + std::to_string(cupsJobId);
  }
  return answer;
}
