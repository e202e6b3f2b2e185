// What this process may do with outside input (a file a user names, bytes
// another program offers): read it, or only ask a decoder process to.
//
// The role is set once, first thing in main(): the program and the test tool
// are callers (they hand the user's file to a decoder and read the reply), a
// forked decoder is a decoder. A process that never sets one (a library
// caller, a fuzz target) reads in process, as the library always has.
//
// Every parser of outside bytes asks IEOutsideReadMayRun at its entry: the
// load frames of the I/O component, format detection, the frame counters,
// the metadata parsers (EXIF, XMP, colour profiles), the toolkit's image
// decoders where the program calls them, and the opening of a file by name
// to read it. In a caller each of them refuses (and counts the refusal), so
// no path around the decoder can read a byte of the user's file in the
// program, whatever its name. The few readers of bytes the program itself
// made pass by one of the allowances listed in TIEOwnBytes, held on the
// reading thread while they read.
#pragma once
#include <cstdint>
#include <string>

enum TIEProcessRole {
  ieprUnset,    // reads in process (a library caller)
  ieprCaller,   // asks decoders; reads no outside byte itself
  ieprDecoder,  // a decoder process: reads outside input under its limits
};

// Sets the process's role; false (and nothing changed) once one is set.
bool IESetProcessRole(TIEProcessRole role);
TIEProcessRole IEProcessRole();
// In a process just forked to be a decoder (platform/base/decoderprocess.cpp
// only): the role it inherited becomes the decoder's.
void IEBecomeDecoderProcess();

// The bytes a caller may read in its own process, all of them made by the
// program itself. The one list: a reader in a caller passes only under one.
enum TIEOwnBytes {
  // The save dialog's preview decodes what it has just encoded, to show the
  // loss of the settings.
  ieobSavePreview,
  // The views' own undo snapshots: layer and object streams the view wrote.
  ieobViewStreams,
  // The program's own colour conversions: profiles it made or ships.
  ieobOwnProfiles,
};
const char* IEOwnBytesName(TIEOwnBytes which);

// While it lives, parsers on this thread read bytes of the kind named.
class TIEReadingOwnBytes {
public:
  explicit TIEReadingOwnBytes(TIEOwnBytes which);
  ~TIEReadingOwnBytes();
  TIEReadingOwnBytes(const TIEReadingOwnBytes&) = delete;
  TIEReadingOwnBytes& operator=(const TIEReadingOwnBytes&) = delete;

private:
  int previous_;
};

// True while an allowance is held on this thread.
bool IEReadingOwnBytesNow();

// At the entry of a parser of outside bytes (`what` names it for the
// count): true when it may run in this process. A caller answers false,
// unless one of the allowances is held on this thread.
bool IEOutsideReadMayRun(const char* what);

// What the guard saw in this process since the start (or the last reset).
struct TIEOutsideReadCounters {
  uint64_t Refused = 0;   // parsers a caller refused
  uint64_t OwnBytes = 0;  // parsers a caller ran under an allowance
};
TIEOutsideReadCounters IEOutsideReadCounters();
void IEResetOutsideReadCounters();
// The name of the last parser refused ("" when none was).
std::string IEOutsideReadLastRefused();
