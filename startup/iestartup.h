// Start-up and shut-down of the imaging family: counted and guarded, so that
// several users start it once and tear it down once. main() and the test
// runner call them explicitly; nothing runs in static initialisers.
#pragma once

void IEInitialize();
void IEFinalize();
// How many IEInitialize calls have no matching IEFinalize yet.
int IEStartupCount();
