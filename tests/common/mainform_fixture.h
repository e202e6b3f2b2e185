// The program's windows for tests of the main window's commands: created in
// the program's order (CreateProgramWindows, as the entry makes them) on a
// clock that never waits, the main window shown, ShowError recording its
// messages instead of showing a box, and the steps a test needs around a
// command: put a file on the Easel, save the Easel, click a control, read the
// Easel's pixels. One object per test; the windows go when it goes.
#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MainUnit.h"
#include "core/iebitmap.h"
#include "io/vizidadio.h"
#include "views/vizidadview.h"

class MainFormFixture {
public:
  MainFormFixture() {
    fSavedShowError = ShowError;
    ShowError = [this](const std::string& message) { Errors.push_back(message); };
    CreateProgramWindows(NoWaitClock());
    MainForm->show();
    QApplication::processEvents();
  }
  ~MainFormFixture() {
    FreeProgramWindows();
    ShowError = fSavedShowError;
  }
  MainFormFixture(const MainFormFixture&) = delete;
  MainFormFixture& operator=(const MainFormFixture&) = delete;

  TMainForm& Form() { return *MainForm; }
  TVizidAdView& Easel() { return *MainForm->BasicImage; }
  // A control of the main window by its name (nullptr when there is none).
  template <class T = QWidget>
  T* Find(const char* name) {
    return MainForm->findChild<T*>(QString::fromLatin1(name));
  }

  // A splash clock whose every reading is a second later: the start-up wait
  // ends after a few readings and never sleeps.
  static TSplashClock NoWaitClock() {
    auto now = std::make_shared<uint32_t>(0);
    TSplashClock c;
    c.Tick = [now] { return *now += 1000; };
    c.Sleep = [](int32_t) {};
    return c;
  }

  // Puts an image file on the Easel through the Easel's own I/O component;
  // true when it loaded.
  bool OpenImage(const std::string& file) {
    TVizidAdIO* io = Easel().GetIO();
    io->LoadFromFile(file);
    QApplication::processEvents();
    return !io->Aborting();
  }
  // Puts a copy of a bitmap on the Easel (as a palette item would be put there).
  void PutOnEasel(TIEBitmap& image) {
    Easel().IEBitmap()->Assign(&image);
    Easel().Update();
  }
  // Saves the Easel's image; the format follows the extension. True when it was written.
  bool SaveEasel(const std::string& file) {
    TVizidAdIO* io = Easel().GetIO();
    io->SaveToFile(file);
    return !io->Aborting();
  }

  // A left click in the middle of a button, as the user makes it (nothing on
  // a disabled one).
  static void Click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  void Click(const char* name) { Click(Find<QAbstractButton>(name)); }

  // A checksum of the Easel's size, pixel format and pixels (row padding left out).
  uint64_t EaselChecksum() { return Checksum(*Easel().IEBitmap()); }
  static uint64_t Checksum(TIEBitmap& b) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const uint8_t* p, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    const int32_t head[3] = {b.Width(), b.Height(), static_cast<int32_t>(b.PixelFormat())};
    mix(reinterpret_cast<const uint8_t*>(head), sizeof head);
    const size_t rowBytes = (static_cast<size_t>(b.Width()) * b.BitCount() + 7) / 8;
    for (int32_t y = 0; y < b.Height(); ++y) mix(b.GetScanline(y), rowBytes);
    return h;
  }

  // What ShowError was given, in order.
  std::vector<std::string> Errors;

private:
  std::function<void(const std::string&)> fSavedShowError;
};
