#pragma once
// A CUPS job outlives the node: what CUPS did with a job that was printing
// when the node last stopped, asked at the next start by the CUPS job id kept
// with the job.
#include <cstdint>
#include <string>

enum class CupsJobFate : int32_t {
  printed = 0,      // CUPS completed it
  not_printed = 1,  // CUPS canceled or aborted it
  still_there = 2,  // CUPS still holds it, not ended: it is followed on
  unknown = 3,      // CUPS cannot account for it, or could not be asked
};

struct CupsJobAnswer {
  CupsJobFate fate = CupsJobFate::unknown;
  std::string said;     // what CUPS said, for the log line
  std::string printer;  // the job's queue, when CUPS named it
};

// Asks CUPS about the token's job by its CUPS id; a record of another name is
// another job (ids start again after CUPS lost its state). Id 0 is unknown at
// once.
CupsJobAnswer askCupsHowJobEnded(uint32_t cupsJobId, const std::string& token);
