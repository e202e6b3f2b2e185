// The address parser and the content type's extension over any bytes, with
// no request sent: the first line is the address, the rest a content type.
// A parsed address must keep its parts within what the address holds, and
// the address the transfer would request must build from them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "io/ieurl.h"
#include "platform/devices/internet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t nl = all.find('\n');
  const std::string url = all.substr(0, nl);
  const std::string type = nl == std::string::npos ? std::string() : all.substr(nl + 1);
  TIEURLParts parts;
  if (IEParseURL(url, parts)) {
    if (parts.Scheme < 1 || parts.Scheme > 3 || parts.Host.empty()) std::abort();
    if (parts.Port < 1 || parts.Port > 65535) std::abort();
    if (parts.Host.size() + parts.Path.size() + parts.User.size() + parts.Password.size() > url.size()) std::abort();
    for (char c : parts.Host)
      if (static_cast<unsigned char>(c) <= ' ') std::abort();
    // The logged form is made of scheme, host, port and path only.
    const char* scheme = parts.Scheme == 1 ? "http://" : parts.Scheme == 2 ? "https://" : "ftp://";
    if (IEURLForLog(url) != scheme + parts.Host + ":" + std::to_string(parts.Port) + (parts.Scheme == 3 ? "/" : "") +
                                parts.Path)
      std::abort();
    TIEInternetRequest r;
    r.Scheme = parts.Scheme;
    r.Host = parts.Host;
    r.Port = parts.Port;
    r.Path = parts.Path;
    const std::string address = IEInternetBuildAddress(r);
    if (address.find_first_of("\r\n ") != std::string::npos) std::abort();
  }
  const std::string ext = IEContentTypeExt(type);
  if (ext.size() > type.size()) std::abort();
  IEFTPPathExt(url);
  return 0;
}
