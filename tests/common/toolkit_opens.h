// Files the toolkit's image reader opened by name in a caller's own process
// (see toolkit_opens.cpp): the test runner fails a test of a caller that
// made one, as it does a refused read.
#pragma once
#include <cstdint>
#include <string>

// False where the watch is left out (the thread sanitizer's build).
bool ToolkitOpensWatched();
uint64_t ToolkitImageOpens();
// The name of the last such file ("" when none was).
std::string ToolkitImageOpenLast();
void ResetToolkitImageOpens();

// A test's own reading of an image file with the toolkit (an oracle): the
// file's bytes read here and decoded from memory, which the watch leaves to
// the test. Null when the file cannot be read or decoded.
class QImage;
QImage TestImageFromFile(const std::string& path);
