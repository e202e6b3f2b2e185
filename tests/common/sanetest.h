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
