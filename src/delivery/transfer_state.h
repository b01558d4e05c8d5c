#pragma once
// One upload in progress, kept in the node's map of uploads by its key (the
// data-channel peer id, or "ws-" and the relay transfer id).
#include <cstdint>
#include <string>
#include <vector>

struct TransferState {
  std::string token;                  // the job's token
  std::vector<unsigned char> buffer;  // the bytes so far; its capacity counts against the budget
  bool oversized = false;             // refused as too large
  bool refusedForBudget = false;      // refused because the in-flight budget could not hold it
  std::int64_t createdMs = 0;         // steady clock when the header arrived
};
