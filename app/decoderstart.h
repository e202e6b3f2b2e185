// The decoder processes of a program that has the widget library: the
// program and the test programs start them the same way.
#pragma once

// Starts the decoder processes (platform/base/decoderprocess.h) whose loads
// run the family's start-up under an offscreen GUI application (files that
// draw text need fonts), `warm` of them kept ready. Call first thing in
// main(), before any thread.
void StartProgramDecoders(int argc, char** argv, int warm = 2);
