// The capability map of the source manager: the standard TWAIN capabilities
// a session negotiates, answered from the SANE options that mean the same
// (resolution, mode, depth, geometry, brightness, contrast, threshold,
// source), and the few the source keeps itself.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "platform/devices/twainsane.h"
#include "platform/devices/twainsane_source.h"

namespace {

// Answers TWAIN capability and layout requests for one open source by reading and writing the SANE
// options that carry the same meaning. StandardCapability finds an option by name, then either
// wraps its current value in a global memory container for the application or unpacks the
// application's container and hands the value to SANE. The small builders above it lay out those
// containers, and both sides meet in 16.16 fixed point. After a set through SANE the source's
// descriptors are reloaded, because one option can change the others. ImageLayout follows the same
// path for the four scan corners, converting between inches and the scanner's millimetres or
// pixels.
std::string LowerCaps(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Only the text is lowered, so the word searched for must be given in lower case.
bool Contains(const std::string& text, const char* what) { return LowerCaps(text).find(what) != std::string::npos; }

// Pixel types of mode names.
int ModeType(const std::string& mode) {
  // The order of the tests decides names that match several: "Color Lineart" is black and white
  // because this test comes before the colour one. A name that matches nothing gives -1, which
  // callers must not treat as a pixel type.
  if (Contains(mode, "lineart") || Contains(mode, "binary") || Contains(mode, "halftone") ||
      Contains(mode, "black"))
    return TWPT_BW;
  if (Contains(mode, "gray") || Contains(mode, "grey")) return TWPT_GRAY;
  if (Contains(mode, "color") || Contains(mode, "colour") || Contains(mode, "rgb")) return TWPT_RGB;
  return -1;
}
bool IsFeeder(const std::string& v) { return Contains(v, "adf") || Contains(v, "feeder"); }
bool IsDuplex(const std::string& v) { return Contains(v, "duplex"); }

// Containers.
TW_HANDLE Block(size_t size, uint8_t*& p) {
  // On success the block is returned still locked, with p pointing at its start, so the caller
  // fills it and then unlocks it. If locking fails, the result of TWGlobalFree is returned, and
  // callers take a null handle as failure.
  TW_HANDLE h = TWGlobalAlloc(GHND, size);
  p = static_cast<uint8_t*>(TWGlobalLock(h));
  if (!p) h = TWGlobalFree(h);
  return h;
}
// Items are copied bytewise because they sit at offsets such as 2 that need not suit their
// alignment. A type that is not 2 bytes wide is written as 4 bytes, so only 2 and 4 byte types may
// be passed.
void PutCapItem(uint8_t* p, TW_UINT16 type, TW_UINT32 v) {
  if (TWItemSize(type) == 2) {
    uint16_t s = static_cast<uint16_t>(v);
    std::memcpy(p, &s, 2);
  } else {
    std::memcpy(p, &v, 4);
  }
}
TW_HANDLE OneValue(TW_UINT16 type, TW_UINT32 item, TW_UINT16& con) {
  uint8_t* p;
  TW_HANDLE h = Block(TW_ONEVALUE_SIZE, p);
  if (!h) return nullptr;
  std::memcpy(p, &type, 2);
  PutCapItem(p + 2, type, item);
  TWGlobalUnlock(h);
  con = TWON_ONEVALUE;
  return h;
}
// `current` is an index into items, not a value; Choice does that conversion. The packed header
// holds the type at 0, the count at 2, the current index at 6 and the default index at 10, and the
// default is reported equal to the current one.
TW_HANDLE Enumeration(TW_UINT16 type, const std::vector<TW_UINT32>& items, TW_UINT32 current, TW_UINT16& con) {
  uint8_t* p;
  const size_t isz = TWItemSize(type);
  TW_HANDLE h = Block(TW_ENUMERATION_HEADER + items.size() * isz, p);
  if (!h) return nullptr;
  const TW_UINT32 n = static_cast<TW_UINT32>(items.size());
  std::memcpy(p, &type, 2);
  std::memcpy(p + 2, &n, 4);
  std::memcpy(p + 6, &current, 4);
  std::memcpy(p + 10, &current, 4);
  for (size_t i = 0; i < items.size(); ++i) PutCapItem(p + TW_ENUMERATION_HEADER + i * isz, type, items[i]);
  TWGlobalUnlock(h);
  con = TWON_ENUMERATION;
  return h;
}
TW_HANDLE Range(TW_UINT16 type, TW_UINT32 mn, TW_UINT32 mx, TW_UINT32 step, TW_UINT32 cur, TW_UINT16& con) {
  uint8_t* p;
  TW_HANDLE h = Block(TW_RANGE_SIZE, p);
  if (!h) return nullptr;
  // The current value fills both the default and the current field.
  TW_RANGE r{type, mn, mx, step, cur, cur};
  std::memcpy(p, &r, TW_RANGE_SIZE);
  TWGlobalUnlock(h);
  con = TWON_RANGE;
  return h;
}
// Turns a current value into its index: items {0, 2} with current 2 give index 1. A value that is
// not listed gives index 0, and for duplicates the last match wins.
TW_HANDLE Choice(TW_UINT16 type, const std::vector<TW_UINT32>& items, TW_UINT32 current, TW_UINT16& con) {
  TW_UINT32 index = 0;
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == current) index = static_cast<TW_UINT32>(i);
  return Enumeration(type, items, index, con);
}

// A word of an option as a FIX32 item (Int options are whole numbers).
TW_UINT32 FixOfWord(const TSaneOption& o, int32_t w) {
  // A Fixed word is already 16.16 and goes through unscaled.
  if (o.Type == svFixed) return TWSaneFixItem(w);
  // The whole part of a FIX32 is a signed 16 bit number, so larger integers are limited first: 300
  // becomes 300 * 65536 = 19660800, while 70000 is reported as 32767.
  const int32_t clamped = std::clamp<int32_t>(w, -32768, 32767);
  // The shift is done unsigned because shifting a negative signed number left is not defined in
  // older C++ standards.
  return TWSaneFixItem(static_cast<int32_t>(static_cast<uint32_t>(clamped) << 16));
}
double DoubleOfWord(const TSaneOption& o, int32_t w) { return o.Type == svFixed ? w / 65536.0 : w; }

// A numeric option's constraint and value as FIX32 (range, list or one value).
TW_HANDLE FixContainer(const TSaneOption& o, int32_t current, TW_UINT16& con) {
  if (o.Constraint == scRange)
    return Range(TWTY_FIX32, FixOfWord(o, o.Min), FixOfWord(o, o.Max), FixOfWord(o, o.Quant), FixOfWord(o, current),
                 con);
  if (o.Constraint == scWordList) {
    std::vector<TW_UINT32> items;
    // The list and the current value go through the same conversion, so Choice can compare them
    // for equality.
    for (int32_t w : o.Words) items.push_back(FixOfWord(o, w));
    return Choice(TWTY_FIX32, items, FixOfWord(o, current), con);
  }
  return OneValue(TWTY_FIX32, FixOfWord(o, current), con);
}

// The one UINT16 or BOOL value a MSG_SET container asks for.
bool SetWord(const TW_CAPABILITY& cap, int32_t& value) {
  // A plain unconstrained Int option stands in for the capability, so the shared container parser
  // can be reused. No range is checked here; callers compare the value with their own list or
  // leave the check to SANE.
  TSaneOption asInt;
  asInt.Type = svInt;
  TSaneValue v;
  if (!TWSaneValueFromContainer(asInt, cap.ConType, cap.hContainer, v) || v.Words.size() != 1) return false;
  value = v.Words[0];
  return true;
}

}  // namespace

TW_UINT16 TTwainSaneManager::StandardCapability(Source& S, TW_UINT16 MSG, TW_CAPABILITY* Cap) {
  // The three get messages share one answer, built from the current value.
  const bool get = MSG == MSG_GET || MSG == MSG_GETCURRENT || MSG == MSG_GETDEFAULT;
  if (!get && MSG != MSG_SET) return Fail(&S, TWCC_CAPBADOPERATION);
  // Gives -1 for an option that is absent or inactive; index 0 is SANE's count option and is
  // refused too. Look an option up again after a set, since the set may have switched it on or
  // off.
  auto option = [&](const char* name) -> int {
    int i = S.Find(name);
    return i > 0 && S.Options[i].Active() ? i : -1;
  };
  auto value = [&](int i, TSaneValue& v) { return sane_->GetValue(S.Handle, i, v) == ssGood; };
  // Fails for word arrays as well as for read errors, so w is usable only after true.
  auto word = [&](int i, int32_t& w) {
    TSaneValue v;
    if (!value(i, v) || v.Words.size() != 1) return false;
    w = v.Words[0];
    return true;
  };
  int info = 0;
  auto setValue = [&](int i, const TSaneValue& v) -> TW_UINT16 {
    info = 0;
    int st = sane_->SetValue(S.Handle, i, v, info);
    // Reload runs even when the set failed, and before the status is examined. Do not keep a
    // reference into S.Options across this call, as the descriptors may have changed.
    S.Reload(*sane_);
    if (st != ssGood) return Fail(&S, static_cast<TW_UINT16>(st == ssInval ? TWCC_BADVALUE : int(TWCC_BUMMER)));
    // An inexact set still took effect, with a value the scanner adjusted; TWRC_CHECKSTATUS tells
    // the application to read it back.
    return (info & kSaneInfoInexact) ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
  };
  auto setText = [&](int i, const std::string& text) {
    TSaneValue v;
    v.Text = text;
    return setValue(i, v);
  };
  // con by reference: it is read after the container argument set it.
  auto answer = [&](TW_HANDLE h, const TW_UINT16& con) -> TW_UINT16 {
    // Cap is written only on success. The container then belongs to the application, which frees
    // it under the TWAIN rules.
    if (!h) return Fail(&S, TWCC_LOWMEMORY);
    Cap->ConType = con;
    Cap->hContainer = h;
    return TWRC_SUCCESS;
  };
  // A numeric option in its own terms, as FIX32.
  auto numeric = [&](int i) -> TW_UINT16 {
    // Callers pass the result of option() straight in, so -1 arrives here and means the capability
    // is unsupported.
    if (i < 0) return Fail(&S, TWCC_CAPUNSUPPORTED);
    const TSaneOption& o = S.Options[i];
    if (o.Type != svInt && o.Type != svFixed) return Fail(&S, TWCC_CAPUNSUPPORTED);
    if (get) {
      int32_t w;
      if (!word(i, w)) return Fail(&S, TWCC_BUMMER);
      TW_UINT16 con = 0;
      return answer(FixContainer(o, w, con), con);
    }
    TSaneValue v;
    // The option itself is passed, so the container is checked against its type and turned into
    // its own units before SANE sees it.
    if (!TWSaneValueFromContainer(o, Cap->ConType, Cap->hContainer, v)) return Fail(&S, TWCC_BADVALUE);
    return setValue(i, v);
  };
  // A Boolean the source keeps itself.
  auto kept = [&](bool& field) -> TW_UINT16 {
    if (get) {
      TW_UINT16 con = 0;
      return answer(OneValue(TWTY_BOOL, field ? 1 : 0, con), con);
    }
    int32_t w;
    if (!SetWord(*Cap, w)) return Fail(&S, TWCC_BADVALUE);
    field = w != 0;
    return TWRC_SUCCESS;
  };
  // A UINT16 choice the source keeps itself among `items`.
  auto choice = [&](TW_UINT16& field, const std::vector<TW_UINT32>& items) -> TW_UINT16 {
    if (get) {
      TW_UINT16 con = 0;
      return answer(Choice(TWTY_UINT16, items, field, con), con);
    }
    int32_t w;
    // SetWord must come first, since w is unset when it fails. A negative request turns into a
    // huge unsigned number and so matches none of the listed items.
    if (!SetWord(*Cap, w) || std::find(items.begin(), items.end(), static_cast<TW_UINT32>(w)) == items.end())
      return Fail(&S, TWCC_BADVALUE);
    field = static_cast<TW_UINT16>(w);
    return TWRC_SUCCESS;
  };
  const int source = option("source");
  // A copy, so the names stay valid when a later set reloads the options.
  std::vector<std::string> sources = source > 0 ? S.Options[source].Strings : std::vector<std::string>();
  const bool hasFeeder = std::any_of(sources.begin(), sources.end(), IsFeeder);
  const bool hasDuplex = std::any_of(sources.begin(), sources.end(), IsDuplex);
  std::string currentSource;
  if (source > 0) {
    TSaneValue v;
    if (value(source, v)) currentSource = v.Text;
  }

  switch (Cap->Cap) {
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
      int i = option(Cap->Cap == ICAP_XRESOLUTION ? "x-resolution" : "y-resolution");
      // Scanners with a single resolution option serve both axes from it, so setting either axis
      // then changes both.
      if (i < 0) i = option("resolution");
      return numeric(i);
    }
    case ICAP_BRIGHTNESS:
      return numeric(option("brightness"));
    case ICAP_CONTRAST:
      return numeric(option("contrast"));
    case ICAP_THRESHOLD:
      return numeric(option("threshold"));
    case ICAP_PIXELTYPE: {
      const int mode = option("mode");
      if (mode < 0) return Fail(&S, TWCC_CAPUNSUPPORTED);
      const int depth = option("depth");
      bool depthOne = false;
      if (depth > 0) {
        const TSaneOption& d = S.Options[depth];
        // Depth 1 counts as available when the word list names it or the range spans it, for
        // example 1 to 16.
        depthOne = std::find(d.Words.begin(), d.Words.end(), 1) != d.Words.end() ||
                   (d.Constraint == scRange && d.Min <= 1 && d.Max >= 1);
      }
      const std::vector<std::string>& modes = S.Options[mode].Strings;
      bool lineart = false, gray = false, color = false;
      for (const std::string& m : modes) {
        lineart |= ModeType(m) == TWPT_BW;
        gray |= ModeType(m) == TWPT_GRAY;
        color |= ModeType(m) == TWPT_RGB;
      }
      // Without a lineart mode, black and white is gray at depth 1.
      const bool bw = lineart || (gray && depthOne);
      // The first matching mode in the scanner's own order wins; the name is returned by value so
      // that it outlives a reload.
      auto pick = [&](int type) -> std::string {
        for (const std::string& m : modes)
          if (ModeType(m) == type) return m;
        return std::string();
      };
      if (get) {
        TSaneValue v;
        if (!value(mode, v)) return Fail(&S, TWCC_BUMMER);
        int current = ModeType(v.Text);
        int32_t dw = 0;
        // Mirrors the set path below: on a scanner without lineart, gray mode at depth 1 is
        // reported as black and white.
        if (current == TWPT_GRAY && !lineart && depth > 0 && word(depth, dw) && dw == 1) current = TWPT_BW;
        std::vector<TW_UINT32> items;
        if (bw) items.push_back(TWPT_BW);
        if (gray) items.push_back(TWPT_GRAY);
        if (color) items.push_back(TWPT_RGB);
        TW_UINT16 con = 0;
        return answer(Choice(TWTY_UINT16, items, static_cast<TW_UINT32>(current < 0 ? 0 : current), con), con);
      }
      int32_t type;
      if (!SetWord(*Cap, type)) return Fail(&S, TWCC_BADVALUE);
      if (type == TWPT_BW && !lineart && gray && depthOne) {
        // The mode goes first because it can change which depths are on offer, and the depth
        // option is looked up afresh afterwards. An inexact mode set does not stop the sequence;
        // only a failure does.
        TW_UINT16 rc = setText(mode, pick(TWPT_GRAY));
        if (rc == TWRC_FAILURE) return rc;
        TSaneValue one;
        one.Words.push_back(1);
        int d = option("depth");
        return d > 0 ? setValue(d, one) : Fail(&S, TWCC_BADVALUE);
      }
      const std::string m = pick(type);
      if (m.empty()) return Fail(&S, TWCC_BADVALUE);
      TW_UINT16 rc = setText(mode, m);
      // Gray left at depth 1 (black and white) goes back to 8 bits.
      int d = option("depth");
      int32_t dw = 0;
      if (rc != TWRC_FAILURE && type == TWPT_GRAY && !lineart && d > 0 && word(d, dw) && dw == 1) {
        TSaneValue eight;
        eight.Words.push_back(8);
        // The outcome of this step is not reported; the caller gets the result of the mode change.
        setValue(d, eight);
      }
      return rc;
    }
    case ICAP_BITDEPTH: {
      const int i = option("depth");
      if (i < 0) return Fail(&S, TWCC_CAPUNSUPPORTED);
      const TSaneOption& o = S.Options[i];
      if (get) {
        int32_t w;
        if (!word(i, w)) return Fail(&S, TWCC_BUMMER);
        TW_UINT16 con = 0;
        if (o.Constraint == scWordList) {
          std::vector<TW_UINT32> items(o.Words.begin(), o.Words.end());
          return answer(Choice(TWTY_UINT16, items, static_cast<TW_UINT32>(w), con), con);
        }
        if (o.Constraint == scRange)
          return answer(Range(TWTY_UINT16, o.Min, o.Max, o.Quant, static_cast<TW_UINT32>(w), con), con);
        return answer(OneValue(TWTY_UINT16, static_cast<TW_UINT32>(w), con), con);
      }
      int32_t w;
      if (!SetWord(*Cap, w)) return Fail(&S, TWCC_BADVALUE);
      TSaneValue v;
      // The depth is not compared with the constraint here; a value SANE rejects as invalid comes
      // back as TWCC_BADVALUE.
      v.Words.push_back(w);
      return setValue(i, v);
    }
    case ICAP_UNITS: {
      // A fixed capability: the local only feeds choice(). Setting 0 succeeds without any effect,
      // and any other value is TWCC_BADVALUE.
      TW_UINT16 inches = 0;
      return choice(inches, {0});
    }
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: {
      if (!get) return Fail(&S, TWCC_CAPBADOPERATION);
      const int i = option(Cap->Cap == ICAP_PHYSICALWIDTH ? "br-x" : "br-y");
      if (i < 0 || S.Options[i].Constraint != scRange) return Fail(&S, TWCC_CAPUNSUPPORTED);
      const TSaneOption& o = S.Options[i];
      // The largest bottom-right coordinate is taken as the size of the scan area.
      double mm = DoubleOfWord(o, o.Max);
      if (o.Unit == suPixel) {
        int r = option("resolution");
        int32_t rw;
        if (r < 0 || !word(r, rw) || DoubleOfWord(S.Options[r], rw) <= 0) return Fail(&S, TWCC_CAPUNSUPPORTED);
        // Pixels are turned into millimetres at the current resolution: 5100 pixels at 600 dpi are
        // 5100 / 600 * 25.4 = 215.9 mm.
        mm = mm / DoubleOfWord(S.Options[r], rw) * 25.4;
      }
      TW_FIX32 f{};
      const double inches = mm / 25.4;
      // 215.9 mm is 8.5 inches, or 557056 in 16.16, which splits into Whole 8 and Frac 32768.
      const int32_t v = static_cast<int32_t>(std::lround(inches * 65536.0));
      f.Whole = static_cast<TW_INT16>(v >> 16);
      f.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
      TW_UINT32 item;
      std::memcpy(&item, &f, 4);
      TW_UINT16 con = 0;
      return answer(OneValue(TWTY_FIX32, item, con), con);
    }
    case CAP_FEEDERENABLED:
    case CAP_DUPLEXENABLED: {
      if (source < 0) return Fail(&S, TWCC_CAPUNSUPPORTED);
      const bool duplexCap = Cap->Cap == CAP_DUPLEXENABLED;
      if (get) {
        // A source named "ADF Duplex" reports both capabilities as on.
        const bool on = duplexCap ? IsDuplex(currentSource) : IsFeeder(currentSource);
        TW_UINT16 con = 0;
        return answer(OneValue(TWTY_BOOL, on ? 1 : 0, con), con);
      }
      int32_t w;
      if (!SetWord(*Cap, w)) return Fail(&S, TWCC_BADVALUE);
      std::string target;
      for (const std::string& v : sources) {
        // With sources "Flatbed", "ADF Front" and "ADF Duplex", feeder on picks "ADF Front" and
        // feeder off "Flatbed"; duplex on picks "ADF Duplex" and duplex off "ADF Front", which
        // keeps the feeder in use.
        const bool match = duplexCap ? (w ? IsDuplex(v) : (IsFeeder(v) && !IsDuplex(v)))
                                     : (w ? (IsFeeder(v) && !IsDuplex(v)) : (!IsFeeder(v) && !IsDuplex(v)));
        if (match) {
          target = v;
          break;
        }
      }
      // Duplex off on a flatbed, or feeder off with no feeder: nothing to change.
      if (!w && (duplexCap ? !IsDuplex(currentSource) : !IsFeeder(currentSource))) return TWRC_SUCCESS;
      // This test must follow the one above, which accepts switching off something already off
      // even when no source matches.
      if (target.empty()) return Fail(&S, TWCC_BADVALUE);
      return setText(source, target);
    }
    case CAP_DUPLEX: {
      if (!get) return Fail(&S, TWCC_CAPBADOPERATION);
      if (source < 0) return Fail(&S, TWCC_CAPUNSUPPORTED);
      TW_UINT16 con = 0;
      return answer(OneValue(TWTY_UINT16, hasDuplex ? 1 : 0, con), con);
    }
    case CAP_AUTOFEED:
      // It is enough that a feeder is listed; it need not be the selected source.
      if (!hasFeeder) return Fail(&S, TWCC_CAPUNSUPPORTED);
      return kept(S.AutoFeed);
    case CAP_INDICATORS:
      return kept(S.Indicators);
    case ICAP_UNDEFINEDIMAGESIZE:
      return kept(S.UndefinedImageSize);
    case ICAP_PIXELFLAVOR:
      return choice(S.PixelFlavor, {TWPF_CHOCOLATE, TWPF_VANILLA});
    case ICAP_COMPRESSION: {
      TW_UINT16 none = 0;
      return choice(none, {0});
    }
    case ICAP_PLANARCHUNKY: {
      TW_UINT16 chunky = 0;
      return choice(chunky, {0});
    }
    case ICAP_XFERMECH:
      return choice(S.XferMech, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY});
    default:
      return Fail(&S, TWCC_CAPUNSUPPORTED);
  }
}

// Reads or sets the scan frame, which TWAIN gives in inches. All four corner options must exist
// and be active, otherwise the whole call is unsupported.
TW_UINT16 TTwainSaneManager::ImageLayout(Source& S, TW_UINT16 MSG, TW_IMAGELAYOUT* Layout) {
  if (!Layout) return Fail(&S, TWCC_BADVALUE);
  const char* names[4] = {"tl-x", "tl-y", "br-x", "br-y"};
  int index[4];
  for (int k = 0; k < 4; ++k) {
    index[k] = S.Find(names[k]);
    if (index[k] <= 0 || !S.Options[index[k]].Active()) return Fail(&S, TWCC_CAPUNSUPPORTED);
  }
  // Pixel geometry counts at the current resolution.
  double pixelsPerMM = 0;
  // The unit of tl-x stands for all four corners. pixelsPerMM stays 0 for other units, which the
  // later steps read as "already in millimetres".
  if (S.Options[index[0]].Unit == suPixel) {
    int r = S.Find("resolution");
    TSaneValue v;
    if (r <= 0 || sane_->GetValue(S.Handle, r, v) != ssGood || v.Words.size() != 1) return Fail(&S, TWCC_BUMMER);
    // 300 dpi gives 300 / 25.4, about 11.81 pixels per millimetre.
    pixelsPerMM = DoubleOfWord(S.Options[r], v.Words[0]) / 25.4;
    if (pixelsPerMM <= 0) return Fail(&S, TWCC_BUMMER);
  }
  TW_FIX32* edges[4] = {&Layout->Frame.Left, &Layout->Frame.Top, &Layout->Frame.Right, &Layout->Frame.Bottom};
  if (MSG == MSG_GET || MSG == MSG_GETCURRENT || MSG == MSG_GETDEFAULT) {
    std::memset(Layout, 0, sizeof *Layout);
    for (int k = 0; k < 4; ++k) {
      TSaneValue v;
      if (sane_->GetValue(S.Handle, index[k], v) != ssGood || v.Words.size() != 1) return Fail(&S, TWCC_BUMMER);
      double mm = DoubleOfWord(S.Options[index[k]], v.Words[0]);
      if (pixelsPerMM > 0) mm /= pixelsPerMM;
      const int32_t f = static_cast<int32_t>(std::lround(mm / 25.4 * 65536.0));
      // The shift rounds down and Frac is always added, so -0.5 inch (-32768) becomes Whole -1 and
      // Frac 32768. The set path reverses this with Whole + Frac / 65536.
      edges[k]->Whole = static_cast<TW_INT16>(f >> 16);
      edges[k]->Frac = static_cast<TW_UINT16>(f & 0xFFFF);
    }
    Layout->DocumentNumber = Layout->PageNumber = Layout->FrameNumber = 1;
    return TWRC_SUCCESS;
  }
  if (MSG != MSG_SET) return Fail(&S, TWCC_BADPROTOCOL);
  bool inexact = false;
  // The bottom-right corner first when the frame grows, so that no edge is
  // refused for crossing the other.
  const int order[4] = {2, 3, 0, 1};
  for (int k : order) {
    const TSaneOption& o = S.Options[index[k]];
    double mm = (edges[k]->Whole + edges[k]->Frac / 65536.0) * 25.4;
    if (pixelsPerMM > 0) mm *= pixelsPerMM;
    // 8.5 inches are 215.9 mm: a Fixed option gets the word 14149222, and an Int option counted in
    // pixels at 300 dpi gets 2550.
    const double w = o.Type == svFixed ? mm * 65536.0 : mm;
    // Written as a negated comparison so that a NaN is refused too; it also keeps the rounded
    // value inside 32 bits.
    if (!(std::fabs(w) < 2147483647.0)) return Fail(&S, TWCC_BADVALUE);
    TSaneValue v;
    v.Words.push_back(static_cast<int32_t>(std::lround(w)));
    int info = 0;
    int st = sane_->SetValue(S.Handle, index[k], v, info);
    // The reference o is taken anew on each pass, so it is never used after this reload. The
    // indexes are kept, which relies on options holding their numbers while the device is open.
    S.Reload(*sane_);
    // Corners set on earlier passes keep their new values when a later one is refused.
    if (st != ssGood) return Fail(&S, TWCC_BADVALUE);
    // One adjusted corner is enough to make the whole call return TWRC_CHECKSTATUS.
    inexact |= (info & kSaneInfoInexact) != 0;
  }
  return inexact ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
}
