// A fake SANE interface for source-manager tests: devices and options held
// in memory, calls counted.
#pragma once
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices/twainsane.h"

class TFakeSane : public TSaneInterface {
public:
  struct Device {
    TSaneDeviceInfo Info;
    std::vector<TSaneOption> Options;  // index 0 is the count option
    std::vector<TSaneValue> Values;
  };
  std::vector<Device> Devices;
  int Inits = 0, Exits = 0, Listings = 0, Opens = 0;

  // A device with the options of a typical flatbed with a feeder: percent
  // brightness, contrast and threshold, geometry in pixels.
  static Device Scanner(const std::string& name) {
    Device d;
    d.Info = {name, "Fake", "Scanner " + name, "flatbed scanner"};
    auto add = [&](TSaneOption o, TSaneValue v) {
      d.Options.push_back(std::move(o));
      d.Values.push_back(std::move(v));
    };
    TSaneOption count;
    count.Type = svInt;
    add(count, {{0}, ""});
    auto opt = [](const char* name, int type, int unit, int constraint) {
      TSaneOption o;
      o.Name = name;
      o.Type = type;
      o.Unit = unit;
      o.Constraint = constraint;
      o.Size = type == svString ? 64 : 4;
      return o;
    };
    TSaneOption mode = opt("mode", svString, suNone, scStringList);
    mode.Strings = {"Lineart", "Gray", "Color"};
    add(mode, {{}, "Color"});
    TSaneOption depth = opt("depth", svInt, suBit, scWordList);
    depth.Words = {1, 8, 16};
    add(depth, {{8}, ""});
    TSaneOption res = opt("resolution", svInt, suDPI, scWordList);
    res.Words = {75, 150, 300, 600};
    add(res, {{150}, ""});
    for (const char* name : {"brightness", "contrast", "threshold"}) {
      TSaneOption o = opt(name, svFixed, suPercent, scRange);
      o.Min = -100 << 16;
      o.Max = 100 << 16;
      o.Quant = 1 << 16;
      add(o, {{0}, ""});
    }
    // Geometry in pixels at the current resolution: 8.5 x 11 inches at 150 dpi.
    for (const char* name : {"tl-x", "tl-y", "br-x", "br-y"}) {
      TSaneOption o = opt(name, svInt, suPixel, scRange);
      const bool x = name[3] == 'x';
      o.Min = 0;
      o.Max = x ? 1275 : 1650;
      o.Quant = 1;
      add(o, {{name[0] == 'b' ? o.Max : 0}, ""});
    }
    TSaneOption source = opt("source", svString, suNone, scStringList);
    source.Strings = {"Flatbed", "ADF", "ADF Duplex"};
    add(source, {{}, "Flatbed"});
    d.Values[0].Words[0] = static_cast<int32_t>(d.Options.size());
    return d;
  }

  int Init() override {
    ++Inits;
    return ssGood;
  }
  void Exit() override { ++Exits; }
  int GetDevices(std::vector<TSaneDeviceInfo>& out) override {
    ++Listings;
    out.clear();
    for (const Device& d : Devices) out.push_back(d.Info);
    return ssGood;
  }
  int Open(const std::string& name, void*& handle) override {
    ++Opens;
    for (Device& d : Devices)
      if (d.Info.Name == name) {
        handle = &d;
        return ssGood;
      }
    return ssInval;
  }
  void Close(void*) override {}
  int OptionCount(void* h) override { return static_cast<int>(Dev(h).Options.size()); }
  bool GetOption(void* h, int i, TSaneOption& o) override {
    if (i < 0 || i >= OptionCount(h)) return false;
    o = Dev(h).Options[static_cast<size_t>(i)];
    return true;
  }
  int GetValue(void* h, int i, TSaneValue& v) override {
    if (i < 0 || i >= OptionCount(h)) return ssInval;
    v = Dev(h).Values[static_cast<size_t>(i)];
    return ssGood;
  }
  int SetValue(void* h, int i, const TSaneValue& v, int& info) override {
    info = 0;
    if (i <= 0 || i >= OptionCount(h)) return ssInval;
    const TSaneOption& o = Dev(h).Options[static_cast<size_t>(i)];
    TSaneValue nv = v;
    if (o.Constraint == scStringList &&
        std::find(o.Strings.begin(), o.Strings.end(), v.Text) == o.Strings.end())
      return ssInval;
    if (o.Constraint == scWordList) {
      if (v.Words.size() != 1) return ssInval;
      // The nearest listed value; inexact when it differs.
      int32_t best = o.Words[0];
      for (int32_t w : o.Words)
        if (std::llabs(int64_t(w) - v.Words[0]) < std::llabs(int64_t(best) - v.Words[0])) best = w;
      if (best != v.Words[0]) info |= kSaneInfoInexact;
      nv.Words[0] = best;
    }
    if (o.Constraint == scRange) {
      if (v.Words.size() != 1) return ssInval;
      nv.Words[0] = std::clamp(v.Words[0], o.Min, o.Max);
      if (nv.Words[0] != v.Words[0]) info |= kSaneInfoInexact;
    }
    Dev(h).Values[static_cast<size_t>(i)] = nv;
    return ssGood;
  }
  // A scripted page: every sane_start gives it (Pages times, then NO_DOCS;
  // -1 without end); reads hand out Data in pieces of at most ReadSize bytes,
  // and ReadStatus instead once FailAt bytes were read (ssGood: no failure),
  // from the FailFrom-th start on (1 = every page). Without a page, scans are
  // unsupported.
  // Frames, when not empty, replaces Params: start n gives frame n - 1 (in
  // turn), for pages scanned in several frames.
  struct Page {
    TSaneParameters Params;
    std::vector<TSaneParameters> Frames;
    std::vector<uint8_t> Data;
    int Pages = -1;
    int ReadStatus = ssGood;
    size_t FailAt = 0;
    int FailFrom = 1;
    int32_t ReadSize = 7;
  };
  std::shared_ptr<Page> Scan;
  int Starts = 0, Cancels = 0;
  bool Scanning = false;  // started and not cancelled

  int Start(void*) override {
    if (!Scan) return ssUnsupported;
    ++Starts;
    if (Scan->Pages == 0) return ssNoDocs;
    if (Scan->Pages > 0) --Scan->Pages;
    Scanning = true;
    read_ = 0;
    return ssGood;
  }
  int GetParameters(void*, TSaneParameters& p) override {
    if (!Scan) return ssUnsupported;
    p = Scan->Frames.empty() ? Scan->Params
                             : Scan->Frames[static_cast<size_t>(std::max(Starts - 1, 0)) % Scan->Frames.size()];
    return ssGood;
  }
  int Read(void*, uint8_t* buffer, int32_t max, int32_t& n) override {
    n = 0;
    if (!Scan || !Scanning) return ssInval;
    const bool fails = Scan->ReadStatus != ssGood && Starts >= Scan->FailFrom;
    if (fails && read_ >= Scan->FailAt) return Scan->ReadStatus;
    size_t end = Scan->Data.size();
    if (fails) end = std::min(end, Scan->FailAt);
    if (read_ >= end) return ssEOF;
    n = static_cast<int32_t>(std::min<size_t>({end - read_, static_cast<size_t>(max),
                                               static_cast<size_t>(Scan->ReadSize)}));
    std::copy_n(Scan->Data.data() + read_, n, buffer);
    read_ += static_cast<size_t>(n);
    return ssGood;
  }
  void Cancel(void*) override {
    ++Cancels;
    Scanning = false;
  }

  // A value by option name, for checks.
  TSaneValue Value(size_t device, const std::string& name) const {
    const Device& d = Devices[device];
    for (size_t i = 1; i < d.Options.size(); ++i)
      if (d.Options[i].Name == name) return d.Values[i];
    return {};
  }

private:
  static Device& Dev(void* h) { return *static_cast<Device*>(h); }
  size_t read_ = 0;
};

// Installs a source manager over a shared fake for the life of the object.
class TFakeSaneLoader {
public:
  explicit TFakeSaneLoader(std::shared_ptr<TFakeSane> fake) {
    SetTwainSourceManagerLoader([fake]() -> TTwainLibrary* {
      // A shared_ptr that does not own the fake: the test keeps it.
      return new TTwainSaneManager(std::shared_ptr<TSaneInterface>(fake.get(), [](TSaneInterface*) {}));
    });
  }
  ~TFakeSaneLoader() { SetTwainSourceManagerLoader(nullptr); }
};
