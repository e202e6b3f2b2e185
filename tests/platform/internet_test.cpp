// The internet stand-in: the address it builds, and transfers from local
// servers (status, redirects, the byte cap, cut bodies, proxies, TLS).
#include "platform/devices/internet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/common/localserver.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// Addresses are first checked as plain strings; the other tests then run real transfers against a
// TLocalServer on this machine. Request fills in the parts of an address, Get runs the transfer
// and gathers blocks, total and reply into a TResult, and the tests compare that with the bytes
// TServed wrote to disk. What went over the wire is read back from the server's log, so the log
// must be emptied between two requests that are judged separately. The CA file is a setting
// outside the request, so a test that sets it must put it back.
TIEInternetRequest Request(int scheme, const std::string& host, int port, const std::string& path) {
  TIEInternetRequest r;
  r.Scheme = scheme;
  r.Host = host;
  r.Port = port;
  r.Path = path;
  r.Agent = "Mozilla/4.*";
  return r;
}

TEST(InternetAddress, BuiltFromThePartsWithThePathEncodedWhereNeeded) {
  struct TCase {
    int scheme;
    std::string host;
    int port;
    std::string path, expect;
  };
  // A port that is the scheme's own is left out (1 with 80), while 8443 and 8080 stay. A percent
  // sign survives only as part of an escape: "%20" is kept, but in "100%.png" no two hex digits
  // follow, so it becomes "%25". A question mark starts the query for http but is part of the file
  // name for FTP, hence "%3f" there.
  const std::vector<TCase> cases = {
      {1, "example.com", 80, "/a/b.png", "http://example.com/a/b.png"},
      {2, "example.com", 8443, "/x", "https://example.com:8443/x"},
      {1, "[::1]", 8080, "/x", "http://[::1]:8080/x"},
      {1, "h", 80, "/a b.png", "http://h/a%20b.png"},
      {1, "h", 80, "/a%20b.png", "http://h/a%20b.png"},
      {1, "h", 80, "/100%.png", "http://h/100%25.png"},
      {1, "h", 80, "/q.png?x=1&y=a b", "http://h/q.png?x=1&y=a%20b"},
      {1, "h", 80, "/f.png#part", "http://h/f.png"},
      {1, "h", 80, "/\xc3\xa9.png", "http://h/%c3%a9.png"},
      // FTP: one file name; ";type=a" must not switch the transfer mode.
      {3, "h", 21, "dir/a.tif;type=a", "ftp://h/dir/a.tif%3btype=a"},
      {3, "h", 21, "a?.tif", "ftp://h/a%3f.tif"},
      // Not an address.
      {1, "", 80, "/x", ""},
      {1, "a b", 80, "/x", ""},
      {1, "h", 0, "/x", ""},
      {4, "h", 80, "/x", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.host + " " + c.path);
    EXPECT_EQ(IEInternetBuildAddress(Request(c.scheme, c.host, c.port, c.path)), c.expect);
  }
}

// The order of the members matters: log is initialised from dir, so dir must be declared first.
// Tests declare this before their server, so that the server is destroyed while the folder object
// still exists.
struct TServed {
  TempDir dir;
  std::string log = dir.File("requests.log");
  std::string png;
  // The 5000 bytes run 0, 7, 14 and so on, wrapping at 256, so zeros, line ends and high bytes all
  // occur in the body and a transfer that treats it as text would show.
  TServed() {
    // Any bytes do: the stand-in does not look at them.
    for (int i = 0; i < 5000; ++i) png += static_cast<char>(i * 7);
    WriteFileBytes(dir.File("a.png"), png);
  }
};

// The initial -2 in total means that no block ever arrived. It is kept apart from -1, which the
// chunked transfers report because no length is announced.
struct TResult {
  bool ok = false;
  std::string body;
  int64_t total = -2;
  TIEInternetReply reply;
};

// Blocks are appended as they come, so a transfer that fails midway still leaves its partial body
// and the last total in the result. Without a cancelled argument the callback stays an empty
// function.
TResult Get(const TIEInternetRequest& r, std::function<bool()> cancelled = nullptr) {
  TResult out;
  TIEInternetCallbacks cb;
  cb.Data = [&](const uint8_t* d, size_t n, int64_t total) {
    out.body.append(reinterpret_cast<const char*>(d), n);
    out.total = total;
    return true;
  };
  cb.Cancelled = std::move(cancelled);
  out.ok = IEInternetGet(r, cb, out.reply);
  return out;
}

TEST(InternetTransfer, HttpAnswersAreJudgedByStatusLengthAndRedirects) {
  TServed s;
  TLocalServer server({"http", s.dir.Path(), s.log});
  ASSERT_TRUE(server.ok());
  const int port = server.Port();
  struct TCase {
    std::string path;
    bool ok;
    bool body;  // the whole file arrives
    int64_t total;
  };
  // A total of -2 in a row means that it is not checked. Five redirects are followed and a sixth
  // is refused. The cut row fails although its total is 5000: the length was announced, but fewer
  // bytes came.
  const std::vector<TCase> cases = {
      {"/files/a.png", true, true, 5000},   {"/chunked/a.png", true, true, -1},
      {"/status/404", false, false, -2},    {"/status/500", false, false, -2},
      {"/redirect/2/a.png", true, true, 5000}, {"/redirect/5/a.png", true, true, 5000},
      {"/redirect/6/a.png", false, false, -2}, {"/redirect-ftp", false, false, -2},
      {"/cut/a.png", false, false, 5000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    TResult r = Get(Request(1, "127.0.0.1", port, c.path));
    EXPECT_EQ(r.ok, c.ok) << r.reply.Error;
    // Only rows that expect the whole file compare the body; the cut file may have delivered some
    // bytes before it failed.
    if (c.body) { EXPECT_EQ(r.body, s.png); }
    if (!c.ok) { EXPECT_FALSE(r.reply.Error.empty()); }
    if (c.total != -2) { EXPECT_EQ(r.total, c.total); }
    if (c.ok) { EXPECT_EQ(r.reply.ContentType, "image/png"); }
  }
  // An error page is never handed on as the body.
  TResult e = Get(Request(1, "127.0.0.1", port, "/status/404"));
  EXPECT_EQ(e.reply.Status, 404);
  EXPECT_TRUE(e.body.empty());
}

TEST(InternetTransfer, BodyPastTheCapFails) {
  TServed s;
  TLocalServer server({"http", s.dir.Path(), s.log});
  ASSERT_TRUE(server.ok());
  // The first path announces its length and the second does not, so for the chunked one the cap
  // can only be kept by counting bytes as they arrive.
  for (const std::string path : {"/files/a.png", "/chunked/a.png"}) {
    SCOPED_TRACE(path);
    TIEInternetRequest r = Request(1, "127.0.0.1", server.Port(), path);
    // The cap is inclusive: the file has 5000 bytes, so 4999 fails and 5000 passes.
    r.MaxBytes = 4999;
    TResult got = Get(r);
    EXPECT_FALSE(got.ok);
    EXPECT_LE(got.body.size(), 4999u);
    r.MaxBytes = 5000;
    EXPECT_TRUE(Get(r).ok);
  }
}

TEST(InternetTransfer, CancelStopsAStalledTransfer) {
  TServed s;
  TLocalServer server({"http", s.dir.Path(), s.log});
  ASSERT_TRUE(server.ok());
  // The flag is raised by the first block; the stalled transfer must still
  // look at it while no data arrives.
  std::atomic<bool> cancel{false};
  // Get is not used here because the data callback itself has to raise the flag.
  TIEInternetCallbacks cb;
  size_t got = 0;
  cb.Data = [&](const uint8_t*, size_t n, int64_t) {
    got += n;
    cancel = true;
    return true;
  };
  cb.Cancelled = [&] { return cancel.load(); };
  TIEInternetReply reply;
  EXPECT_FALSE(IEInternetGet(Request(1, "127.0.0.1", server.Port(), "/stall/a.png"), cb, reply));
  // The 16 bytes show that the transfer had begun and delivered data before it was stopped, rather
  // than failing to connect.
  EXPECT_EQ(got, 16u);
  EXPECT_EQ(reply.Error, "cancelled");
}

std::string ReadLog(const std::string& name) { return ReadFileBytes(name); }

TEST(InternetTransfer, ProxyCredentialsGoToTheProxyOnly) {
  TServed s;
  TLocalServer proxy({"http", s.dir.Path(), s.log});
  ASSERT_TRUE(proxy.ok());
  // Names under .invalid never resolve, so this request can succeed only if the proxy is given the
  // host name and answers for it.
  TIEInternetRequest r = Request(1, "images.invalid", 8080, "/dir/a.png");
  r.Proxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
  r.ProxyUser = "pu";
  r.ProxyPassword = "pp";
  TResult got = Get(r);
  EXPECT_TRUE(got.ok) << got.reply.Error;
  EXPECT_EQ(got.body, s.png);
  const std::string log = ReadLog(s.log);
  EXPECT_NE(log.find("GET http://images.invalid:8080/dir/a.png HTTP/1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("Proxy-Authorization: Basic cHU6cHA="), std::string::npos) << log;  // pu:pp
  // The leading line break keeps the search from matching the tail of "Proxy-Authorization:",
  // which is expected in this log.
  EXPECT_EQ(log.find("\nAuthorization:"), std::string::npos) << log;
  EXPECT_NE(log.find("User-Agent: Mozilla/4.*"), std::string::npos) << log;

  // The address's own credentials go to the server; no proxy means direct,
  // whatever the environment names.
  WriteFileBytes(s.log, "");
  // A transfer that obeyed this variable would go to port 9 instead of the test server, and the
  // request would be missing from the log.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  TIEInternetRequest direct = Request(1, "127.0.0.1", proxy.Port(), "/files/a.png");
  direct.User = "u";
  direct.Password = "p";
  EXPECT_TRUE(Get(direct).ok);
  unsetenv("http_proxy");
  const std::string log2 = ReadLog(s.log);
  // This text would also be found inside a Proxy-Authorization header, so the next check is needed
  // to prove which header carried it.
  EXPECT_NE(log2.find("Authorization: Basic dTpw"), std::string::npos) << log2;  // u:p
  EXPECT_EQ(log2.find("Proxy-Authorization"), std::string::npos) << log2;
}

TEST(InternetTransfer, HttpsVerifiesTheCertificate) {
  if (!HaveTool("openssl")) LUMARIS_MISSING() << "openssl missing";
  TServed s;
  const std::string cert = s.dir.File("cert.pem"), key = s.dir.File("key.pem");
  // The certificate is self-signed and names only the address 127.0.0.1. It is therefore unknown
  // until it is set as the CA file, and does not fit "localhost" even then.
  ASSERT_EQ(RunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + ShellQuote(key) + " -out " + ShellQuote(cert) +
                    " >/dev/null 2>&1"),
            0);
  TLocalServer server({"http", s.dir.Path(), s.log, cert, key});
  ASSERT_TRUE(server.ok());
  const TIEInternetRequest r = Request(2, "127.0.0.1", server.Port(), "/files/a.png");
  // This must run before the CA file is set, or the refusal would not be seen.
  TResult refused = Get(r);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.body.empty());
  // Unlike LUMARIS_MISSING, NeedTools only returns false, so without curl the rest of the test
  // still runs.
  if (lumaris_test::NeedTools({"curl"})) {
    // The same refusal as the curl program's (exit 60: peer certificate cannot be authenticated).
    const int status = RunTool("curl -s -o /dev/null " + ShellQuote(server.Url("https", "/files/a.png")));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 60) << status;
  }
  // The setting is held for one transfer and replaced before the result is checked, so that no
  // later transfer picks it up.
  IESetInternetCAFileForTests(cert);
  TResult trusted = Get(r);
  IESetInternetCAFileForTests(std::string());
  EXPECT_TRUE(trusted.ok) << trusted.reply.Error;
  EXPECT_EQ(trusted.body, s.png);
  // Trusted, but for another name: refused.
  IESetInternetCAFileForTests(cert);
  TResult otherName = Get(Request(2, "localhost", server.Port(), "/files/a.png"));
  IESetInternetCAFileForTests(std::string());
  EXPECT_FALSE(otherName.ok);
}

TEST(InternetTransfer, FtpWithCredentials) {
  if (!HaveFtpServerModule()) LUMARIS_MISSING() << "python3-pyftpdlib missing";
  TServed s;
  TLocalServer server({"ftp", s.dir.Path(), "u", "p"});
  ASSERT_TRUE(server.ok());
  TIEInternetRequest r = Request(3, "127.0.0.1", server.Port(), "a.png");
  r.User = "u";
  r.Password = "p";
  TResult got = Get(r);
  EXPECT_TRUE(got.ok) << got.reply.Error;
  EXPECT_EQ(got.body, s.png);
  r.Password = "wrong";
  EXPECT_FALSE(Get(r).ok);
  // The right password is restored first, so that the next failure can only come from the missing
  // file.
  r.Password = "p";
  r.Path = "missing.png";
  EXPECT_FALSE(Get(r).ok);
}

}  // namespace
