// Points SANE at a private configuration that knows only the `test` backend
// (a virtual scanner), so no real device is touched and scans are
// deterministic. SANE reads SANE_CONFIG_DIR once per process, so every
// configuration of a test program lives in the same private folder: an
// instance rewrites its files, and the next sane_init reads them.
#pragma once
#include <string>

class TSaneTestConfig {
public:
  // Devices: test:0 .. test:<Devices-1>; 0 writes an empty dll.conf (no
  // backend at all). Extra lines go into test.conf.
  explicit TSaneTestConfig(int Devices = 2, const std::string& Extra = std::string());
  ~TSaneTestConfig();
  TSaneTestConfig(const TSaneTestConfig&) = delete;
  TSaneTestConfig& operator=(const TSaneTestConfig&) = delete;
  const std::string& Dir() const;
  // The environment prefix for running scanimage on the same configuration.
  std::string Env() const;
};

// SANE's `test` backend stops its reader thread with an asynchronous cancel
// on sane_cancel (and at the end of a page); a reader stopped inside malloc
// or free leaves the allocator locked and the process hangs in the join. So
// the tests that scan with it run in a child process: this program again,
// filtered to the one test. A child that fails fails the test; one that
// hangs is stopped by a watchdog and run again (the backend's fault, not the
// scan's), and three hangs in a row fail the test. Under the leak checker the
// child leaves it out: the backend's reader threads, stopped by the backend
// itself, keep their buffers.
// Call first in such a test: true in the parent, whose body then ends there;
// false in the child, which goes on with the scan.
bool ScanInChild();
