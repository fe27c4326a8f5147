#pragma once

// Keeping the process's memory to itself: the master password and decrypted
// content live in it, so no core dump may be written and no other program of
// the same user may trace it or read /proc/<pid>/mem.
//
//   int main(...) {
//     orlimar::engine::protectProcessMemory();   // first thing, before any secret exists
//     ...
//     Diag::log(orlimar::engine::processProtectionSummary(), ...);   // once, when the log is up
//
// The sanitizer build stays dumpable: LeakSanitizer traces the process to
// report, which a non-dumpable process refuses.

#include <QString>

namespace orlimar::engine {

struct ProcessProtection {
  bool applied = false;           // protectProcessMemory() ran
  bool keptForSanitizer = false;  // the sanitizer build: left dumpable on purpose
  bool notDumpable = false;       // prctl(PR_SET_DUMPABLE, 0) took effect
  bool noCoreFile = false;        // the core size limit is 0 (soft and hard)
};

// Makes the process non-dumpable and sets its core size limit to 0 (soft and
// hard, so nothing started later raises it again), except in the sanitizer
// build. Answers what took effect; later calls answer the same.
ProcessProtection protectProcessMemory();

// What protectProcessMemory() did, for the diagnostics log: one line.
QString processProtectionSummary();

}  // namespace orlimar::engine
