// Loading from http, https and ftp addresses: the address parser and the
// download into a stream, over the platform's internet stand-in.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "core/ieevents.h"

class TStream;
class TObject;

// The largest body a download accepts (counted on the bytes received);
// 1 GiB by default.
extern std::atomic<int64_t> IEMaxDownloadSize;

// An address split into what the connection needs.
struct TIEURLParts {
  int Scheme = 0;  // 1 http, 2 https, 3 ftp
  std::string Host;
  int Port = 0;
  std::string Path;  // from the first "/" after the host on; FTP: without that "/"
  std::string User, Password;
};

// Splits URL: the scheme by its prefix, the host part up to the first "/"
// (none: false), credentials before the last "@" of the host part (which then
// needs a ":" between user and password), a port after the host (a bracketed
// IPv6 host keeps its colons; a port that is not a number from 1 to 65535
// gives the scheme's default: 80, 443, 21). An empty host, a control
// character or space in the host, or CR or LF anywhere, fail.
bool IEParseURL(const std::string& URL, TIEURLParts& Parts);

// The extension a content type names: its subtype up to ";", trimmed and
// lower-cased ("image/JPEG; q=1" gives "jpeg"); empty when there is none.
std::string IEContentTypeExt(const std::string& ContentType);

// The extension of an FTP path: at most 10 characters of its lower-cased
// extension, without the dot.
std::string IEFTPPathExt(const std::string& Path);

// The address as it may be logged: without its credentials.
std::string IEURLForLog(const std::string& URL);

// Downloads URL and appends the body to Stream. Proxy empty: a direct
// connection; otherwise ProxyUser and ProxyPassword go to the proxy only, the
// address's own credentials to the server. OnProgress (may be empty) receives
// (Sender, per cent of the announced length); Cancel (may be nil) stops the
// download when set. Ext receives the extension of the content (from the
// content type, or from an FTP file's name). True only when the whole body
// arrived: an unparsable address, a failed connection, an HTTP status of 400
// or more, an FTP error, a body cut short or past IEMaxDownloadSize, a stall
// and a cancel all give false.
bool IEGetFromURL(const std::string& URL, TStream& Stream, const std::string& Proxy, const std::string& ProxyUser,
                  const std::string& ProxyPassword, const TIEProgressEvent& OnProgress, TObject* Sender,
                  const std::atomic<bool>* Cancel, std::string& Ext);
