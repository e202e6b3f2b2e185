// Loading from http, https and ftp addresses.
#include "io/ieurl.h"

#include <algorithm>

#include "core/ieplatformutils.h"
#include "core/ieprogress.h"
#include "platform/base/stream.h"
#include "platform/devices/internet.h"

// Splits an http, https or ftp address into its parts and downloads what it names into the
// caller's stream, along with a guess at the file extension. IEGetFromURL parses first and starts
// no request when that fails; during the transfer one callback writes each block and reports
// progress while another polls the cancel flag. The address is logged from its parsed parts, which
// leaves out the user and password. The limit declared here is shared by all downloads and read
// once as each begins, a negative value counting as 0.
std::atomic<int64_t> IEMaxDownloadSize{int64_t(1) << 30};

namespace {

std::string UrlLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The scheme's port when the address names none (or none that can be one).
int DefaultPort(int scheme) { return scheme == 1 ? 80 : scheme == 2 ? 443 : 21; }

// Returns 0 for text that is no usable port. The five-character cap keeps the sum at 99999 or
// less, so it cannot overflow before the range check; "00080" gives 80.
int PortNumber(const std::string& text) {
  if (text.empty() || text.size() > 5) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port <= 65535 ? port : 0;
}

}  // namespace

bool IEParseURL(const std::string& URL, TIEURLParts& Parts) {
  Parts = TIEURLParts();
  // The host is checked for control characters further down but the path is not, so line breaks
  // are refused here for the whole address.
  if (URL.find_first_of("\r\n") != std::string::npos) return false;
  const int scheme = IEIsURLW(URL);
  if (scheme == 0) return false;
  const size_t prefix = scheme == 1 ? 7 : scheme == 2 ? 8 : 6;
  const std::string rest = URL.substr(prefix);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return false;
  std::string hostPart = rest.substr(0, slash);
  std::string path = rest.substr(slash);
  // Credentials: everything before the last "@" (a password may hold "@").
  const size_t at = hostPart.rfind('@');
  if (at != std::string::npos) {
    const std::string userInfo = hostPart.substr(0, at);
    const size_t colon = userInfo.find(':');
    if (colon == std::string::npos) return false;
    Parts.User = userInfo.substr(0, colon);
    Parts.Password = userInfo.substr(colon + 1);
    hostPart.erase(0, at + 1);
  }
  // Host and port; a bracketed IPv6 host keeps its colons.
  std::string host = hostPart, port;
  if (!hostPart.empty() && hostPart[0] == '[') {
    const size_t close = hostPart.find(']');
    if (close == std::string::npos) return false;
    // The brackets stay in the host: "[::1]:8080" gives "[::1]" and 8080.
    host = hostPart.substr(0, close + 1);
    const std::string after = hostPart.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
      host = hostPart.substr(0, colon);
      port = hostPart.substr(colon + 1);
    }
  }
  if (host.empty() || host == "[]") return false;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  const int number = PortNumber(port);
  Parts.Scheme = scheme;
  Parts.Host = host;
  Parts.Port = number > 0 ? number : DefaultPort(scheme);
  // An ftp path is kept without its first slash, which IEURLForLog puts back.
  if (scheme == 3 && !path.empty() && path[0] == '/') path.erase(0, 1);
  Parts.Path = path;
  return true;
}

// "image/JPEG; q=1" gives "jpeg"; text without a slash gives an empty string.
std::string IEContentTypeExt(const std::string& ContentType) {
  const size_t slash = ContentType.find('/');
  if (slash == std::string::npos) return std::string();
  std::string sub = ContentType.substr(slash + 1);
  const size_t semi = sub.find(';');
  if (semi != std::string::npos) sub.erase(semi);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!sub.empty() && blank(sub.back())) sub.pop_back();
  size_t start = 0;
  while (start < sub.size() && blank(sub[start])) ++start;
  return UrlLower(sub.substr(start));
}

// A last dot inside a directory name does not count, so "v1.2/scan" has no extension.
std::string IEFTPPathExt(const std::string& Path) {
  const size_t dot = Path.rfind('.');
  if (dot == std::string::npos || Path.find('/', dot) != std::string::npos) return std::string();
  return UrlLower(Path.substr(dot + 1, 10));
}

std::string IEURLForLog(const std::string& URL) {
  TIEURLParts parts;
  // The text is not echoed, as it may still hold a password.
  if (!IEParseURL(URL, parts)) return "(an address that does not parse)";
  const char* scheme = parts.Scheme == 1 ? "http://" : parts.Scheme == 2 ? "https://" : "ftp://";
  return scheme + parts.Host + ":" + std::to_string(parts.Port) + (parts.Scheme == 3 ? "/" : "") + parts.Path;
}

bool IEGetFromURL(const std::string& URL, TStream& Stream, const std::string& Proxy, const std::string& ProxyUser,
                  const std::string& ProxyPassword, const TIEProgressEvent& OnProgress, TObject* Sender,
                  const std::atomic<bool>* Cancel, std::string& Ext) {
  Ext.clear();
  TIEURLParts parts;
  if (!IEParseURL(URL, parts)) {
    IEDebugLog("IEGetFromURL: not an address that can be downloaded");
    return false;
  }
  TIEInternetRequest request;
  request.Scheme = parts.Scheme;
  request.Host = parts.Host;
  request.Port = parts.Port;
  request.Path = parts.Path;
  request.User = parts.User;
  request.Password = parts.Password;
  request.Proxy = Proxy;
  request.ProxyUser = ProxyUser;
  request.ProxyPassword = ProxyPassword;
  request.Agent = "Mozilla/4.*";
  request.MaxBytes = std::max<int64_t>(0, IEMaxDownloadSize.load());

  int64_t received = 0;
  int lastPer = -1;
  bool writeFailed = false;
  TIEInternetCallbacks callbacks;
  callbacks.Data = [&](const uint8_t* data, size_t size, int64_t total) {
    // A short write counts as a failure; the flag lets the log tell it from a network error.
    if (Stream.Write(data, static_cast<int64_t>(size)) != static_cast<int64_t>(size)) {
      writeFailed = true;
      return false;
    }
    received += static_cast<int64_t>(size);
    if (OnProgress && total > 0) {
      // Capped at 100 in case more arrives than the total announced; 255 of 1000 bytes reports 25,
      // and repeats of a percentage are skipped.
      const int per = static_cast<int>(std::min<int64_t>(100, received * 100 / total));
      if (per != lastPer) {
        lastPer = per;
        OnProgress(Sender, per);
      }
    }
    return true;
  };
  callbacks.Cancelled = [Cancel] { return Cancel && Cancel->load(); };

  TIEInternetReply reply;
  const bool ok = IEInternetGet(request, callbacks, reply);
  // Set after a failed download too, so the result must be checked first.
  Ext = parts.Scheme == 3 ? IEFTPPathExt(parts.Path) : IEContentTypeExt(reply.ContentType);
  if (!ok) {
    IEDebugLog("IEGetFromURL: " + IEURLForLog(URL) + ": " + (writeFailed ? std::string("stream write failed")
                                                                         : reply.Error));
  }
  return ok;
}
