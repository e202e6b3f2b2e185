// Start-up and shut-down of the imaging family: counted and guarded, so that
// several users start it once and tear it down once. main(), the test runner,
// the tools, the benchmarks and the fuzz targets call them explicitly; nothing
// runs in static initialisers.
//
// The start-up runs eleven steps in a fixed order and the shut-down their
// frees in the exact reverse: 1 the drawing layer, 2 the global settings, 3 the
// utilities (core count, message table, memory thresholds and fallbacks, the
// cosine ramp), 4 the JPEG 2000 codec, 5 the vector objects, 6 the I/O unit,
// 7 the processing unit, 8 the views, 9 the CCITT codec, 10 the text editor,
// 11 the preset images. The imaging library fills its own steps; the widget
// library registers steps 5, 8, 10 and 11 and the message-table routine of
// step 3 before the first start-up. An empty step is skipped.
//
// A step that throws: the steps already done are freed in reverse, the count
// stays 0 and the exception reaches the caller.
#pragma once

void IEInitialize();
void IEFinalize();
// How many IEInitialize calls have no matching IEFinalize yet.
int IEStartupCount();

// The steps of the widget library (each may be nil).
struct TIEUIStartupSteps {
  void (*VectInit)() = nullptr;
  void (*VectFree)() = nullptr;
  void (*ViewInit)() = nullptr;
  void (*ViewFree)() = nullptr;
  void (*TextCInit)() = nullptr;
  void (*TextCFree)() = nullptr;
  void (*PresetImInit)() = nullptr;
  void (*PresetImFree)() = nullptr;
  // Fills the message table's language rows, inside step 3.
  void (*FillMessageTable)() = nullptr;
};
// Registers them (replacing an earlier registration); refused (false) while
// the family is started.
bool IERegisterUIStartup(const TIEUIStartupSteps& steps);

// Step n (1..11) of the table, for tests: replaces its routines and answers
// the previous ones; refused (false) while the family is started or for a
// number out of range.
struct TIEStartupStep {
  void (*Init)() = nullptr;
  void (*Free)() = nullptr;
};
bool IESetStartupStep(int n, TIEStartupStep step, TIEStartupStep* previous = nullptr);
