// The internet stand-in over libcurl's easy interface. libcurl is opened on
// first use, not at start-up.
#include "platform/devices/internet.h"

// The calls go through a table of function pointers, where curl's
// type-checking macros of the same names cannot stand.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "platform/base/dynlib.h"

namespace {

// A curl function called through the table must be listed here.
#define LUMARIS_CURL_FUNCTIONS(X)                                                                            \
  X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_perform) X(curl_easy_setopt)        \
  X(curl_easy_strerror) X(curl_free) X(curl_global_cleanup) X(curl_global_init) X(curl_url) X(curl_url_cleanup) \
  X(curl_url_get) X(curl_url_set)
IE_SHARED_LIBRARY_TABLE(TCurlApi, CurlApi, LUMARIS_SONAME_CURL, LUMARIS_CURL_FUNCTIONS)

std::mutex gLock;  // start-up, shut-down, the transport and the CA override
// Borrowed, not owned: whoever sets it must keep it alive while it is in use. Null selects gCurl.
TIEInternetTransport* gTransport = nullptr;
std::string gCAFile;
int gStartups = 0;         // IEInternetStartup calls not yet ended by IEInternetShutdown
bool gCurlStarted = false;  // curl_global_init called (it waits for the first use)

// libcurl, opened and started on first use; nullptr when it is missing.
const TCurlApi* StartedCurl() {
  // Takes gLock itself, so no caller may hold that lock. The flag keeps the global start to one
  // call until IEInternetShutdown clears it.
  const TCurlApi* api = CurlApi();
  std::lock_guard<std::mutex> g(gLock);
  if (api && !gCurlStarted) {
    api->curl_global_init(CURL_GLOBAL_DEFAULT);
    gCurlStarted = true;
  }
  return api;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent-encodes the bytes an address cannot hold as they stand; an
// existing escape ("%41") stays. Extra lists further characters to encode.
std::string Encode(const std::string& s, const char* Extra) {
  static const char kHex[] = "0123456789abcdef";  // as curl writes escapes
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep && c != 0) {
      for (const char* p = "-._~!$&'()*+,;=:@/"; *p; ++p)
        if (c == static_cast<unsigned char>(*p)) keep = true;
    }
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]))
      keep = true;
    // Runs last so that Extra overrides the kept set: with ";" in Extra, a semicolon becomes
    // "%3b".
    for (const char* p = Extra; keep && *p; ++p)
      if (c == static_cast<unsigned char>(*p)) keep = false;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// State of one download, shared by Get and the two curl callbacks. The pointers are borrowed for
// the length of the call; the flags record why a callback stopped it, which curl's own result code
// does not tell.
struct TTransfer {
  const TCurlApi* Api = nullptr;
  CURL* Curl = nullptr;
  const TIEInternetRequest* Request = nullptr;
  const TIEInternetCallbacks* Callbacks = nullptr;
  int64_t Received = 0;
  bool HttpError = false;
  bool TooLarge = false;
  bool Cancelled = false;
  bool Refused = false;  // the caller's Data answered false
};

// The answer sticks: once the caller has said yes it is not asked again, and a missing callback
// counts as no.
bool AskCancelled(TTransfer& t) {
  if (!t.Cancelled && t.Callbacks->Cancelled && t.Callbacks->Cancelled()) t.Cancelled = true;
  return t.Cancelled;
}

// Curl hands over each block of the body here. Returning fewer bytes than it offered makes curl
// end the transfer with a write error, so each refusal sets its flag before returning 0.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  TTransfer& t = *static_cast<TTransfer*>(user);
  const size_t n = size * count;
  const bool http = t.Request->Scheme != 3;
  if (http) {
    // An error page is not the resource: stop at its first byte.
    long status = 0;
    t.Api->curl_easy_getinfo(t.Curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      t.HttpError = true;
      return 0;
    }
  }
  if (AskCancelled(t)) return 0;
  // Compares with what is left instead of adding first, so the sum cannot overflow. With a limit
  // of 1000 and 900 received, a block of 100 passes and one of 101 is refused.
  if (static_cast<int64_t>(n) > t.Request->MaxBytes - t.Received) {
    t.TooLarge = true;
    return 0;
  }
  t.Received += static_cast<int64_t>(n);
  // Stays -1 when the size is unknown, as it does for FTP and for replies without a length.
  int64_t total = -1;
  if (http) {
    curl_off_t length = -1;
    if (t.Api->curl_easy_getinfo(t.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total = static_cast<int64_t>(length);
  }
  if (t.Callbacks->Data && !t.Callbacks->Data(reinterpret_cast<const uint8_t*>(data), n, total)) {
    t.Refused = true;
    return 0;
  }
  return n;
}

// A nonzero result aborts the transfer. Curl also calls this while no data arrives, so a cancel
// takes effect on a stalled connection, where WriteBody would not run.
int TransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return AskCancelled(*static_cast<TTransfer*>(user)) ? 1 : 0;
}

class TCurlTransport : public TIEInternetTransport {
public:
  // Each call builds its own handle, runs the transfer to its end on the calling thread and turns
  // the flags in TTransfer and curl's code into one result. Data may already have reached the
  // caller when it returns false.
  bool Get(const TIEInternetRequest& Request, const TIEInternetCallbacks& Callbacks,
           TIEInternetReply& Reply) override {
    Reply = TIEInternetReply();
    const std::string address = IEInternetBuildAddress(Request);
    if (address.empty()) {
      Reply.Error = "not a valid address";
      return false;
    }
    // Copied under the lock in a block of its own, because StartedCurl below takes the same mutex,
    // which is not recursive.
    std::string caFile;
    {
      std::lock_guard<std::mutex> g(gLock);
      caFile = gCAFile;
    }
    const TCurlApi* api = StartedCurl();
    if (!api) {
      Reply.Error = "the internet library (" LUMARIS_SONAME_CURL ") cannot be opened";
      return false;
    }
    CURL* curl = api->curl_easy_init();
    if (!curl) {
      Reply.Error = "no transfer handle";
      return false;
    }
    TTransfer t;
    t.Api = api;
    t.Curl = curl;
    t.Request = &Request;
    t.Callbacks = &Callbacks;
    // Curl writes into this buffer during the transfer, so it must live until the handle is
    // cleaned up.
    char errors[CURL_ERROR_SIZE] = {};
    api->curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    api->curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    api->curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    api->curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    api->curl_easy_setopt(curl, CURLOPT_USERAGENT, Request.Agent.c_str());
    if (Request.Scheme != 3) {
      api->curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      api->curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      api->curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
      // A redirect may not lead from HTTP to FTP, although the first address may be either.
      api->curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    api->curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    // Together with the next option this ends a transfer that stays below one byte a second for 60
    // seconds. There is no limit on the total time, so a slow but moving download goes on.
    api->curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api->curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    api->curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api->curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) api->curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // Lets curl give up early when the server announces too large a size; WriteBody counts the
    // bytes that really arrive.
    api->curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Request.MaxBytes));
    // No proxy means direct, whatever the environment says.
    api->curl_easy_setopt(curl, CURLOPT_PROXY, Request.Proxy.c_str());
    if (!Request.Proxy.empty() && !Request.ProxyUser.empty()) {
      api->curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, Request.ProxyUser.c_str());
      api->curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, Request.ProxyPassword.c_str());
    }
    if (!Request.User.empty()) {
      api->curl_easy_setopt(curl, CURLOPT_USERNAME, Request.User.c_str());
      api->curl_easy_setopt(curl, CURLOPT_PASSWORD, Request.Password.c_str());
    }
    api->curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    api->curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    api->curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    api->curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
    api->curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    // A request cancelled beforehand never reaches the network, and takes the same way out as one
    // aborted midway.
    CURLcode rc = AskCancelled(t) ? CURLE_ABORTED_BY_CALLBACK : api->curl_easy_perform(curl);
    // A cancel that came with the last block still fails the download.
    if (rc == CURLE_OK) AskCancelled(t);
    api->curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &Reply.Status);
    if (Request.Scheme != 3) {
      const char* type = nullptr;
      // The text belongs to the handle, so it is copied before the cleanup below.
      if (api->curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) Reply.ContentType = type;
      // An error reply with an empty body never reaches WriteBody, so the status is checked here
      // as well.
      if (Reply.Status >= 400) t.HttpError = true;
    }
    bool ok = rc == CURLE_OK && !t.HttpError && !t.TooLarge && !t.Cancelled && !t.Refused;
    // The flags come before curl's code because a stop in WriteBody shows up there merely as a
    // write error. An HTTP error wins over the rest.
    if (t.HttpError)
      Reply.Error = "HTTP status " + std::to_string(Reply.Status);
    else if (t.TooLarge || rc == CURLE_FILESIZE_EXCEEDED)
      Reply.Error = "larger than the download limit";
    else if (t.Cancelled)
      Reply.Error = "cancelled";
    else if (t.Refused)
      Reply.Error = "refused by the receiver";
    else if (rc != CURLE_OK)
      Reply.Error = std::string(api->curl_easy_strerror(rc)) + (errors[0] ? std::string(": ") + errors : std::string());
    api->curl_easy_cleanup(curl);
    return ok;
  }
};

TCurlTransport gCurl;

}  // namespace

// Checks and encodes the parts, then lets curl's URL interface join them; an empty string means
// failure. For HTTP, the path "a b?x=1#top" loses "#top", gives the query "x=1" and becomes
// "/a%20b".
std::string IEInternetBuildAddress(const TIEInternetRequest& Request) {
  const char* scheme = Request.Scheme == 1 ? "http" : Request.Scheme == 2 ? "https" : Request.Scheme == 3 ? "ftp" : nullptr;
  if (!scheme || Request.Host.empty() || Request.Port <= 0 || Request.Port > 65535) return std::string();
  for (char c : Request.Host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::string();
  std::string path, query;
  if (Request.Scheme == 3) {
    // One file: "?" and ";" are part of its name (";type=" would switch the mode).
    path = "/" + Encode(Request.Path, "?#;");
  } else {
    std::string p = Request.Path;
    const size_t hash = p.find('#');
    // Cut before the search for "?", since a question mark after the "#" belongs to the fragment.
    if (hash != std::string::npos) p.erase(hash);  // a fragment is never sent
    const size_t q = p.find('?');
    if (q != std::string::npos) {
      // Only the first "?" separates; a later one is encoded, so "b?c" in the query becomes
      // "b%3fc".
      query = Encode(p.substr(q + 1), "");
      p.erase(q);
    }
    path = Encode(p, "");
    if (path.empty() || path[0] != '/') path.insert(0, "/");
  }
  const TCurlApi* api = StartedCurl();
  if (!api) return std::string();
  CURLU* u = api->curl_url();
  if (!u) return std::string();
  const std::string port = std::to_string(Request.Port);
  // Flags of 0 leave the text as encoded above; asking curl to encode as well would turn "%20"
  // into "%2520".
  bool ok = api->curl_url_set(u, CURLUPART_SCHEME, scheme, 0) == CURLUE_OK &&
            api->curl_url_set(u, CURLUPART_HOST, Request.Host.c_str(), 0) == CURLUE_OK &&
            api->curl_url_set(u, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK &&
            api->curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
            (query.empty() || api->curl_url_set(u, CURLUPART_QUERY, query.c_str(), 0) == CURLUE_OK);
  std::string result;
  char* text = nullptr;
  // A port that is the scheme's default is left out, such as 80 for http. Curl allocates the text,
  // so it is copied and then released with curl_free.
  if (ok && api->curl_url_get(u, CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && text) result = text;
  api->curl_free(text);
  api->curl_url_cleanup(u);
  return result;
}

bool IEInternetGet(const TIEInternetRequest& Request, const TIEInternetCallbacks& Callbacks,
                   TIEInternetReply& Reply) {
  TIEInternetTransport* t;
  {
    std::lock_guard<std::mutex> g(gLock);
    // Only the choice is made under the lock. Get runs outside it, because the curl transport
    // locks gLock itself and a download would hold up the other callers.
    t = gTransport ? gTransport : &gCurl;
  }
  return t->Get(Request, Callbacks, Reply);
}

// Null brings back the curl transport. The previous pointer is returned so that a caller can
// restore it later.
TIEInternetTransport* IESetInternetTransport(TIEInternetTransport* Transport) {
  std::lock_guard<std::mutex> g(gLock);
  TIEInternetTransport* previous = gTransport;
  gTransport = Transport;
  return previous;
}

void IEInternetStartup() {
  // Counted; libcurl itself starts at its first use.
  std::lock_guard<std::mutex> g(gLock);
  ++gStartups;
}

void IEInternetShutdown() {
  std::lock_guard<std::mutex> g(gLock);
  // Extra calls do not take the count below zero. When it reaches zero curl is shut down if it was
  // started, and a later use starts it again.
  if (gStartups > 0) --gStartups;
  if (gStartups == 0 && gCurlStarted) {
    CurlApi()->curl_global_cleanup();
    gCurlStarted = false;
  }
}

void IESetInternetCAFileForTests(const std::string& Path) {
  std::lock_guard<std::mutex> g(gLock);
  // Read at the start of each Get, so it affects later downloads only; an empty path leaves curl's
  // default certificates in place.
  gCAFile = Path;
}
