#pragma once

// Runs work(context, band) once for every band from 0 to bands - 1 and
// returns when all have run: each band from 1 on gets a thread of its own,
// and band 0 runs on the caller's. A band whose thread the system refuses
// (std::system_error, as under a limit on processes) runs on the caller's
// thread too, after band 0: fewer threads, the same work.
void RunBands(unsigned bands, void (*work)(void* context, unsigned band), void* context);

// Tests only: from now on, let `threads` more band threads start and make
// starting any further one throw std::system_error, as the system can; a
// negative count lifts the limit.
void FailBandThreadsForTesting(int threads);
