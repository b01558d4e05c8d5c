#pragma once

// "--thread-probe": compares thread starts and writes "thread_probe.txt"
// beside the log.
void twRunThreadCreationProbe();
