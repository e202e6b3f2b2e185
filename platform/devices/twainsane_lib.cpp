// TSaneInterface over libsane, opened on the first Init. sane_init and
// sane_exit are counted: the first Init starts SANE, the last Exit stops it.
#include <sane/sane.h>

#include <cstring>
#include <mutex>

#include "platform/base/dynlib.h"
#include "platform/base/leakcheck.h"
#include "platform/devices/twainsane.h"

namespace {
// Adapts the C calls of libsane to TSaneInterface, so that callers handle plain integers, strings
// and vectors instead of SANE's own structures. Init must come first: it fetches the function
// table and takes a share of the process-wide SANE session, which Exit or the destructor gives
// back. Open then yields a handle that the option, scan and close calls hand on to SANE. SANE's
// status codes are returned unchanged, while lengths, counts and list sizes reported by a backend
// are bounded before use. The mutex covers only Init and Exit.
#define LUMARIS_SANE_FUNCTIONS(X)                                                                          \
  X(sane_init) X(sane_exit) X(sane_get_devices) X(sane_open) X(sane_close) X(sane_control_option)          \
  X(sane_get_option_descriptor) X(sane_get_parameters) X(sane_start) X(sane_read) X(sane_cancel)
IE_SHARED_LIBRARY_TABLE(TSaneApi, SaneApi, LUMARIS_SONAME_SANE, LUMARIS_SANE_FUNCTIONS)

std::mutex g_saneLock;
// Objects currently holding the session; read and changed only under g_saneLock.
int g_saneUsers = 0;

class TLibSane : public TSaneInterface {
public:
  ~TLibSane() override {
    // Exit locks the mutex itself, so it must not be held here.
    if (inited_) Exit();
  }
  int Init() override {
    std::lock_guard<std::mutex> g(g_saneLock);
    if (inited_) return ssGood;
    api_ = SaneApi();
    if (!api_) return ssIOError;
    if (g_saneUsers == 0) {
      SANE_Int version = 0;
      SANE_Status st = IgnoringForeignLeaks([&] { return api_->sane_init(&version, nullptr); });
      // A failed start leaves the count and inited_ untouched, so a later Init tries again.
      if (st != SANE_STATUS_GOOD) return st;
    }
    ++g_saneUsers;
    inited_ = true;
    return ssGood;
  }
  void Exit() override {
    std::lock_guard<std::mutex> g(g_saneLock);
    if (!inited_) return;
    inited_ = false;
    // With two initialised objects the first Exit takes the count from 2 to 1 and SANE keeps
    // running; the second reaches 0 and stops it.
    if (--g_saneUsers == 0) api_->sane_exit();
  }
  int GetDevices(std::vector<TSaneDeviceInfo>& Devices) override {
    Devices.clear();
    if (!api_) return ssIOError;  // before Init
    const SANE_Device** list = nullptr;
    SANE_Status st = IgnoringForeignLeaks([&] { return api_->sane_get_devices(&list, SANE_FALSE); });
    if (st != SANE_STATUS_GOOD) return st;
    // SANE ends the list with a null pointer; the limit stops a list that lacks one. The strings
    // are copied because SANE owns them and may replace them on the next sane_get_devices.
    for (size_t i = 0; list && list[i] && i < 4096; ++i) {
      const SANE_Device* d = list[i];
      auto text = [](const char* s) { return std::string(s ? s : ""); };
      Devices.push_back({text(d->name), text(d->vendor), text(d->model), text(d->type)});
    }
    return ssGood;
  }
  int Open(const std::string& Name, void*& Handle) override {
    Handle = nullptr;
    if (!api_) return ssIOError;  // before Init; every handle comes from here
    SANE_Handle h = nullptr;
    SANE_Status st = IgnoringForeignLeaks([&] { return api_->sane_open(Name.c_str(), &h); });
    Handle = st == SANE_STATUS_GOOD ? h : nullptr;
    return st;
  }
  void Close(void* Handle) override {
    if (Handle) api_->sane_close(Handle);
  }
  // Option 0 of a SANE device holds the number of options, itself included. A failure or a
  // negative count gives 0, and the cap bounds loops such as Source::Reload.
  int OptionCount(void* Handle) override {
    SANE_Int n = 0;
    if (api_->sane_control_option(Handle, 0, SANE_ACTION_GET_VALUE, &n, nullptr) != SANE_STATUS_GOOD) return 0;
    return n < 0 ? 0 : (n > 10000 ? 10000 : n);
  }
  bool GetOption(void* Handle, int Index, TSaneOption& Option) override {
    const SANE_Option_Descriptor* d = api_->sane_get_option_descriptor(Handle, Index);
    if (!d) return false;
    Option = TSaneOption();
    Option.Name = d->name ? d->name : "";
    Option.Title = d->title ? d->title : "";
    Option.Type = d->type;
    Option.Unit = d->unit;
    Option.Size = d->size;
    Option.Cap = d->cap;
    Option.Constraint = d->constraint_type;
    // Limits are copied as raw words, so those of a fixed-point option stay 16.16.
    if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range) {
      Option.Min = d->constraint.range->min;
      Option.Max = d->constraint.range->max;
      Option.Quant = d->constraint.range->quant;
    } else if (d->constraint_type == SANE_CONSTRAINT_WORD_LIST && d->constraint.word_list) {
      // The first word is the length of the list: {3, 75, 150, 300} gives 75, 150 and 300.
      SANE_Int n = d->constraint.word_list[0];
      for (SANE_Int i = 1; i <= n && i < 4096; ++i) Option.Words.push_back(d->constraint.word_list[i]);
    } else if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list) {
      for (size_t i = 0; d->constraint.string_list[i] && i < 4096; ++i)
        Option.Strings.push_back(d->constraint.string_list[i]);
    }
    return true;
  }
  int GetValue(void* Handle, int Index, TSaneValue& Value) override {
    const SANE_Option_Descriptor* d = api_->sane_get_option_descriptor(Handle, Index);
    if (!d || d->size < 0 || d->size > (1 << 20)) return SANE_STATUS_INVAL;
    // The spare zeroed bytes keep the buffer non-empty even for an option of size 0.
    std::vector<uint8_t> buf(static_cast<size_t>(d->size) + 4, 0);
    SANE_Status st = api_->sane_control_option(Handle, Index, SANE_ACTION_GET_VALUE, buf.data(), nullptr);
    if (st != SANE_STATUS_GOOD) return st;
    Value = TSaneValue();
    if (d->type == SANE_TYPE_STRING) {
      // The search for the terminator stops at the option's size, so an unterminated string is cut
      // there.
      Value.Text.assign(reinterpret_cast<const char*>(buf.data()), strnlen(reinterpret_cast<const char*>(buf.data()), d->size));
    } else if (d->type == SANE_TYPE_BOOL || d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) {
      // Only whole words count: with 4-byte words, a size of 8 gives two values.
      size_t n = static_cast<size_t>(d->size) / sizeof(SANE_Word);
      Value.Words.resize(n);
      std::memcpy(Value.Words.data(), buf.data(), n * sizeof(SANE_Word));
    }
    return SANE_STATUS_GOOD;
  }
  int SetValue(void* Handle, int Index, const TSaneValue& Value, int& Info) override {
    Info = 0;
    const SANE_Option_Descriptor* d = api_->sane_get_option_descriptor(Handle, Index);
    if (!d || d->size < 0 || d->size > (1 << 20)) return SANE_STATUS_INVAL;
    std::vector<uint8_t> buf(static_cast<size_t>(d->size) + 4, 0);
    if (d->type == SANE_TYPE_STRING) {
      // The terminator must fit too: an option of size 8 takes at most 7 characters. The zeroed
      // buffer supplies it.
      if (Value.Text.size() + 1 > static_cast<size_t>(d->size)) return SANE_STATUS_INVAL;
      std::memcpy(buf.data(), Value.Text.data(), Value.Text.size());
    } else if (d->type == SANE_TYPE_BOOL || d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED) {
      size_t n = static_cast<size_t>(d->size) / sizeof(SANE_Word);
      // An array option is set as a whole, so the number of words must match its size exactly.
      if (Value.Words.size() != n) return SANE_STATUS_INVAL;
      std::memcpy(buf.data(), Value.Words.data(), n * sizeof(SANE_Word));
    } else if (d->type != SANE_TYPE_BUTTON) {
      return SANE_STATUS_INVAL;
    }
    SANE_Int info = 0;
    // A button has no value and gets a null pointer. For other types a backend may write the value
    // it really chose into buf, which is dropped; the caller learns of it only through the flags
    // in Info.
    SANE_Status st = api_->sane_control_option(Handle, Index, SANE_ACTION_SET_VALUE,
                                         d->type == SANE_TYPE_BUTTON ? nullptr : buf.data(), &info);
    Info = info;
    return st;
  }
  // Called once per frame, so a three-pass page starts three times.
  int Start(void* Handle) override { return api_->sane_start(Handle); }
  int GetParameters(void* Handle, TSaneParameters& Params) override {
    SANE_Parameters p{};
    SANE_Status st = api_->sane_get_parameters(Handle, &p);
    // Params is left as it was on failure.
    if (st != SANE_STATUS_GOOD) return st;
    Params.Format = p.format;
    Params.LastFrame = p.last_frame != 0;
    Params.BytesPerLine = p.bytes_per_line;
    Params.PixelsPerLine = p.pixels_per_line;
    Params.Lines = p.lines;
    Params.Depth = p.depth;
    return SANE_STATUS_GOOD;
  }
  int Read(void* Handle, uint8_t* Buffer, int32_t MaxLength, int32_t& Length) override {
    SANE_Int len = 0;
    SANE_Status st = api_->sane_read(Handle, Buffer, MaxLength, &len);
    // Keeps Length within 0 to MaxLength whatever the backend reports, also when the status is end
    // of data or an error, so a caller can advance by it without leaving its buffer.
    Length = len < 0 ? 0 : (len > MaxLength ? MaxLength : len);
    return st;
  }
  void Cancel(void* Handle) override { api_->sane_cancel(Handle); }

private:
  // True while this object holds one count of g_saneUsers, which makes a repeated Init or Exit
  // harmless.
  bool inited_ = false;
  const TSaneApi* api_ = nullptr;  // set by the first Init
};
}  // namespace

std::shared_ptr<TSaneInterface> CreateLibSaneInterface() { return std::make_shared<TLibSane>(); }
