/*
 * Compares argument words exactly, case included, and passes over null entries.
 */
#include "foundation/command_line.h"

#include <cstring>

bool hasArg(int argc, char** argv, const char* word, int from) {
  for (int i = from; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], word) == 0) return true;
  }
  return false;
}
