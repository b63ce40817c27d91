#pragma once

// The CPUs this process may run on (its affinity mask, as taskset sets it),
// at least 1. Not the machine's count: hardware_concurrency() ignores the
// mask.
unsigned UsableCpus();
