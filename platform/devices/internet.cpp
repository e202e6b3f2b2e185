// The internet stand-in over libcurl's easy interface.
#include "platform/devices/internet.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

namespace {

std::mutex gLock;  // start-up, shut-down, the transport and the CA override
TIEInternetTransport* gTransport = nullptr;
std::string gCAFile;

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

struct TTransfer {
  CURL* Curl = nullptr;
  const TIEInternetRequest* Request = nullptr;
  const TIEInternetCallbacks* Callbacks = nullptr;
  int64_t Received = 0;
  bool HttpError = false;
  bool TooLarge = false;
  bool Cancelled = false;
  bool Refused = false;  // the caller's Data answered false
};

bool AskCancelled(TTransfer& t) {
  if (!t.Cancelled && t.Callbacks->Cancelled && t.Callbacks->Cancelled()) t.Cancelled = true;
  return t.Cancelled;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  TTransfer& t = *static_cast<TTransfer*>(user);
  const size_t n = size * count;
  const bool http = t.Request->Scheme != 3;
  if (http) {
    // An error page is not the resource: stop at its first byte.
    long status = 0;
    curl_easy_getinfo(t.Curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      t.HttpError = true;
      return 0;
    }
  }
  if (AskCancelled(t)) return 0;
  if (static_cast<int64_t>(n) > t.Request->MaxBytes - t.Received) {
    t.TooLarge = true;
    return 0;
  }
  t.Received += static_cast<int64_t>(n);
  int64_t total = -1;
  if (http) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.Curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total = static_cast<int64_t>(length);
  }
  if (t.Callbacks->Data && !t.Callbacks->Data(reinterpret_cast<const uint8_t*>(data), n, total)) {
    t.Refused = true;
    return 0;
  }
  return n;
}

int TransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return AskCancelled(*static_cast<TTransfer*>(user)) ? 1 : 0;
}

class TCurlTransport : public TIEInternetTransport {
public:
  bool Get(const TIEInternetRequest& Request, const TIEInternetCallbacks& Callbacks,
           TIEInternetReply& Reply) override {
    Reply = TIEInternetReply();
    const std::string address = IEInternetBuildAddress(Request);
    if (address.empty()) {
      Reply.Error = "not a valid address";
      return false;
    }
    std::string caFile;
    {
      std::lock_guard<std::mutex> g(gLock);
      caFile = gCAFile;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      Reply.Error = "no transfer handle";
      return false;
    }
    TTransfer t;
    t.Curl = curl;
    t.Request = &Request;
    t.Callbacks = &Callbacks;
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, Request.Agent.c_str());
    if (Request.Scheme != 3) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(Request.MaxBytes));
    // No proxy means direct, whatever the environment says.
    curl_easy_setopt(curl, CURLOPT_PROXY, Request.Proxy.c_str());
    if (!Request.Proxy.empty() && !Request.ProxyUser.empty()) {
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, Request.ProxyUser.c_str());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, Request.ProxyPassword.c_str());
    }
    if (!Request.User.empty()) {
      curl_easy_setopt(curl, CURLOPT_USERNAME, Request.User.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, Request.Password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &TransferInfo);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = AskCancelled(t) ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
    // A cancel that came with the last block still fails the download.
    if (rc == CURLE_OK) AskCancelled(t);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &Reply.Status);
    if (Request.Scheme != 3) {
      const char* type = nullptr;
      if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) Reply.ContentType = type;
      if (Reply.Status >= 400) t.HttpError = true;
    }
    bool ok = rc == CURLE_OK && !t.HttpError && !t.TooLarge && !t.Cancelled && !t.Refused;
    if (t.HttpError)
      Reply.Error = "HTTP status " + std::to_string(Reply.Status);
    else if (t.TooLarge || rc == CURLE_FILESIZE_EXCEEDED)
      Reply.Error = "larger than the download limit";
    else if (t.Cancelled)
      Reply.Error = "cancelled";
    else if (t.Refused)
      Reply.Error = "refused by the receiver";
    else if (rc != CURLE_OK)
      Reply.Error = std::string(curl_easy_strerror(rc)) + (errors[0] ? std::string(": ") + errors : std::string());
    curl_easy_cleanup(curl);
    return ok;
  }
};

TCurlTransport gCurl;

}  // namespace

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
    if (hash != std::string::npos) p.erase(hash);  // a fragment is never sent
    const size_t q = p.find('?');
    if (q != std::string::npos) {
      query = Encode(p.substr(q + 1), "");
      p.erase(q);
    }
    path = Encode(p, "");
    if (path.empty() || path[0] != '/') path.insert(0, "/");
  }
  CURLU* u = curl_url();
  if (!u) return std::string();
  const std::string port = std::to_string(Request.Port);
  bool ok = curl_url_set(u, CURLUPART_SCHEME, scheme, 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_HOST, Request.Host.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_PORT, port.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
            (query.empty() || curl_url_set(u, CURLUPART_QUERY, query.c_str(), 0) == CURLUE_OK);
  std::string result;
  char* text = nullptr;
  if (ok && curl_url_get(u, CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && text) result = text;
  curl_free(text);
  curl_url_cleanup(u);
  return result;
}

bool IEInternetGet(const TIEInternetRequest& Request, const TIEInternetCallbacks& Callbacks,
                   TIEInternetReply& Reply) {
  TIEInternetTransport* t;
  {
    std::lock_guard<std::mutex> g(gLock);
    t = gTransport ? gTransport : &gCurl;
  }
  return t->Get(Request, Callbacks, Reply);
}

TIEInternetTransport* IESetInternetTransport(TIEInternetTransport* Transport) {
  std::lock_guard<std::mutex> g(gLock);
  TIEInternetTransport* previous = gTransport;
  gTransport = Transport;
  return previous;
}

void IEInternetStartup() {
  // libcurl counts its own start-ups.
  std::lock_guard<std::mutex> g(gLock);
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

void IEInternetShutdown() {
  std::lock_guard<std::mutex> g(gLock);
  curl_global_cleanup();
}

void IESetInternetCAFileForTests(const std::string& Path) {
  std::lock_guard<std::mutex> g(gLock);
  gCAFile = Path;
}
