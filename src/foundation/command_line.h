#pragma once
// The command-line word scan every run mode and helper shares.

// True when one of argv[from] .. argv[argc - 1] is exactly the word.
bool hasArg(int argc, char** argv, const char* word, int from = 0);
