#pragma once
// System-call filters (seccomp) for the render worker: what its confinement
// lets it ask of the kernel. Two layers: a deny-list the confined child
// installs just before it starts the worker program, and the worker's own
// allow-list once its libraries are loaded.
#include <linux/filter.h>

#include <vector>

namespace platform {

// The classic BPF program of the first layer: no sockets, tracing, mounts,
// new namespaces, BPF, keyrings, io_uring or userfaultfd (each refused with
// an error, never a kill); every other call passes. Built on first use, in
// the calling process, and kept: a child between clone and exec installs it
// with a bare system call. Empty when it cannot be built.
const std::vector<sock_filter>& spawnFilterProgram();

// The worker's allow-list, installed on top of the first layer: only the
// calls the worker makes while it serves a document; sockets and opening a
// file for writing or creating fail with EACCES, shared anonymous or
// grows-down memory, new executable memory and making memory writable after
// it was mapped (mprotect with PROT_WRITE) fail with EPERM, so threads need
// stacks mapped writable from the start (startThreadOnOwnStack), a new process
// or program (fork, vfork, clone without CLONE_THREAD, execve, execveat) and
// anything not listed end the process. clone3 answers ENOSYS, so threads are made
// with clone. False when it could not be installed.
bool lockDown();

}  // namespace platform
