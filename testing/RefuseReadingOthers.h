#pragma once

// Makes process_vm_readv fail with EPERM in this process and every program
// it starts, as the seccomp profiles of some container runtimes do, so that
// a decoder's rows must come over its channel. false when the filter could
// not be loaded.
bool RefuseReadingOtherProcesses();
