// The internet stand-in: one GET of an http, https or ftp resource over
// libcurl's easy interface. The caller has split the address already; the
// stand-in builds it again with curl's URL interface (the path
// percent-encoded where needed), so nothing of the address is ever read as an
// option, a command or a local file.
//
// Every transfer verifies https certificates and host names, follows at most
// five redirects and only to http or https, stops at a connect timeout of
// 30 s, a stall (below 1 byte/s for 60 s) and a byte cap, and fails on an HTTP
// status of 400 or more, a body cut short and an FTP error. The address's
// credentials go to the server, the proxy's only to the proxy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

struct TIEInternetRequest {
  int Scheme = 0;    // 1 http, 2 https, 3 ftp
  std::string Host;  // a name, an IPv4 address or a bracketed IPv6 address
  int Port = 0;
  // HTTP: from the "/" after the host on (query included). FTP: the file,
  // relative to the login folder (no leading "/").
  std::string Path;
  std::string User, Password;  // of the address; empty: none
  // Empty: a direct connection (also when the environment names a proxy).
  std::string Proxy, ProxyUser, ProxyPassword;
  std::string Agent;
  int64_t MaxBytes = int64_t(1) << 30;  // a body past this fails
};

struct TIEInternetCallbacks {
  // A block of the body; Total is the announced length of an HTTP body (-1
  // when unknown, and for FTP). false stops the transfer, which then fails.
  std::function<bool(const uint8_t* Data, size_t Size, int64_t Total)> Data;
  // Asked while the transfer runs, also while no data arrives (about once a
  // second at least); true stops it, and it fails.
  std::function<bool()> Cancelled;
};

struct TIEInternetReply {
  long Status = 0;          // the last HTTP or FTP response code
  std::string ContentType;  // as the server sent it (HTTP), else empty
  std::string Error;        // why it failed (never holds credentials)
};

// The object that performs the transfers (tests swap in one of their own).
class TIEInternetTransport {
public:
  virtual ~TIEInternetTransport() = default;
  // true when the whole body arrived.
  virtual bool Get(const TIEInternetRequest& Request, const TIEInternetCallbacks& Callbacks,
                   TIEInternetReply& Reply) = 0;
};

// Through the transport in place (libcurl's unless a test set another).
bool IEInternetGet(const TIEInternetRequest& Request, const TIEInternetCallbacks& Callbacks,
                   TIEInternetReply& Reply);
// Sets the transport (nullptr: libcurl's) and answers the previous one (nullptr
// for libcurl's). The caller keeps ownership; set it while no transfer runs.
TIEInternetTransport* IESetInternetTransport(TIEInternetTransport* Transport);

// The address libcurl's transport requests (credentials never in it); empty
// when the parts do not make a valid address.
std::string IEInternetBuildAddress(const TIEInternetRequest& Request);

// Library start-up and shut-down (counted; the I/O start-up calls them).
// libcurl is opened and started at the first transfer or address built, and
// stopped when the last start-up is shut down.
void IEInternetStartup();
void IEInternetShutdown();

// Tests only: a CA bundle that https transfers trust in place of the
// system's (empty: the system's). Verification stays on either way.
void IESetInternetCAFileForTests(const std::string& Path);
