#pragma once
// Follows the node's print jobs through the system print queue. Not part of
// this build yet: the node creates an empty tracker and shares it with the
// print pipeline.
class PrintSpooler {
 public:
  PrintSpooler() = default;
  PrintSpooler(const PrintSpooler&) = delete;
  PrintSpooler& operator=(const PrintSpooler&) = delete;
};
