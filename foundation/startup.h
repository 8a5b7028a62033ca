// Starting and stopping the foundation library as a whole. QZInitialize turns the allocation
// arena on and brings up the process-wide services: the thread-local slot, the processor count,
// the window layer, the shared tick and the posted-call queue. QZShutdown takes them down in the
// reverse order and turns the arena off. Both run on the main thread while no other thread of
// the program exists, once each, at the start and the end of main.
#pragma once

// Always true: a service that cannot start is left out (no tick: no timer fires and no posted
// call runs) and start-up goes on.
bool QZInitialize();
// The caller has released every library object first.
void QZShutdown();
