#pragma once

// Runs work(context, band) once for every band from 0 to bands - 1 and
// returns when all have run: each band from 1 on gets a thread of its own,
// and band 0 runs on the caller's. A band whose thread cannot be started
// (StartThreads) runs on the caller's thread too, after band 0: fewer
// threads, the same work.
void RunBands(unsigned bands, void (*work)(void* context, unsigned band), void* context);
