// The component timer: calls OnTimer every Interval milliseconds while
// Enabled, on the thread that created it (its event loop). A precise timer,
// so short intervals are kept as closely as the system allows.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

class TTimer {
public:
  TTimer();
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  bool Enabled() const { return fEnabled; }
  void SetEnabled(bool v);
  uint32_t Interval() const { return fInterval; }
  // 0 stops the timer, as the platform's does.
  void SetInterval(uint32_t ms);
  std::function<void()> OnTimer;

private:
  void Apply();
  std::unique_ptr<QTimer> fTimer;
  bool fEnabled = true;
  uint32_t fInterval = 1000;
};
