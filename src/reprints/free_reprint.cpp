#include "reprints/free_reprint.h"

const char* reprintStateWire(ReprintState state) {
  switch (state) {
    case ReprintState::Pending: return "pending";
    case ReprintState::Approved: return "approved";
    case ReprintState::Printing: return "printing";
    case ReprintState::Printed: return "printed";
    case ReprintState::Failed: return "failed";
    case ReprintState::Declined: return "declined";
    case ReprintState::Expired: return "expired";
    default: return "refused";
  }
}
