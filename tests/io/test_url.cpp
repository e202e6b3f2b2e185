// Loading from addresses: the address parser (through the requests a
// recording transport receives), the content type's extension, and both I/O
// components against local HTTP, HTTPS and FTP servers.
#include "io/ieurl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/iebitmap.h"
#include "core/ieprogress.h"
#include "io/iemio.h"
#include "io/vizidadio.h"
#include "platform/base/stream.h"
#include "platform/devices/internet.h"
#include "tests/common/headless_view.h"
#include "tests/common/localserver.h"
#include "tests/common/require.h"
#include "tests/common/testutil.h"

namespace {

// Records each request and answers with a fixed body.
class TRecordingTransport : public TIEInternetTransport {
public:
  std::vector<TIEInternetRequest> Requests;
  std::string Body = "body";
  std::string ContentType = "image/png";
  bool Get(const TIEInternetRequest& r, const TIEInternetCallbacks& cb, TIEInternetReply& reply) override {
    Requests.push_back(r);
    reply.ContentType = ContentType;
    return cb.Data(reinterpret_cast<const uint8_t*>(Body.data()), Body.size(), int64_t(Body.size()));
  }
};

struct TTransportScope {
  TRecordingTransport transport;
  TIEInternetTransport* previous;
  TTransportScope() { previous = IESetInternetTransport(&transport); }
  ~TTransportScope() { IESetInternetTransport(previous); }
};

TEST(URLParse, RequestsCarryTheAddressParts) {
  struct TCase {
    std::string url;
    bool ok = false;
    int scheme = 0;
    std::string host = {};
    int port = 0;
    std::string path = {}, user = {}, password = {}, ext = {};
  };
  const std::vector<TCase> cases = {
      {"http://example.com/a/b.png", true, 1, "example.com", 80, "/a/b.png", "", "", "png"},
      {"HTTP://Example.com/x", true, 1, "Example.com", 80, "/x", "", "", "png"},
      {"https://h:8443/x", true, 2, "h", 8443, "/x", "", "", "png"},
      {"https://h/x", true, 2, "h", 443, "/x", "", "", "png"},
      {"http://h", false},
      {"ftp://user@h/a.tif", false},
      {"ftp://u:p@h/dir/a.TIF", true, 3, "h", 21, "dir/a.TIF", "u", "p", "tif"},
      {"ftp://h/archive.verylongextension", true, 3, "h", 21, "archive.verylongextension", "", "", "verylongex"},
      // Mended: a port that is not a number gives the scheme's default.
      {"https://h:abc/x", true, 2, "h", 443, "/x", "", "", "png"},
      {"ftp://h:abc/a.png", true, 3, "h", 21, "a.png", "", "", "png"},
      {"http://h:/x", true, 1, "h", 80, "/x", "", "", "png"},
      {"http://h:99999/x", true, 1, "h", 80, "/x", "", "", "png"},
      {"http://[::1]:8080/x", true, 1, "[::1]", 8080, "/x", "", "", "png"},
      {"http://[::1]/x", true, 1, "[::1]", 80, "/x", "", "", "png"},
      {"http://[::1/x", false},
      {"http://u:p@x@h/x", true, 1, "h", 80, "/x", "u", "p@x", "png"},
      {"http://h/a\r\nHost: evil/x", false},
      {"http://h/x\n", false},
      {"http://h\t/x", false},
      {"http://a b/x", false},
      {"http:///x", false},
      {"http://u:p@/x", false},
      {"file:///etc/passwd", false},
      {"gopher://h/x", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url);
    TTransportScope scope;
    TMemoryStream s;
    std::string ext = "stale";
    const bool ok = IEGetFromURL(c.url, s, "", "", "", nullptr, nullptr, nullptr, ext);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_TRUE(scope.transport.Requests.empty());
      EXPECT_EQ(s.Size(), 0);
      EXPECT_TRUE(ext.empty());
      continue;
    }
    ASSERT_EQ(scope.transport.Requests.size(), 1u);
    const TIEInternetRequest& r = scope.transport.Requests[0];
    EXPECT_EQ(r.Scheme, c.scheme);
    EXPECT_EQ(r.Host, c.host);
    EXPECT_EQ(r.Port, c.port);
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.User, c.user);
    EXPECT_EQ(r.Password, c.password);
    EXPECT_EQ(r.Agent, "Mozilla/4.*");
    EXPECT_TRUE(r.Proxy.empty());
    EXPECT_EQ(ext, c.ext);
    EXPECT_EQ(s.Size(), 4);
  }
}

TEST(URLParse, ProxySettingsReachTheRequestBesideTheAddressCredentials) {
  TTransportScope scope;
  TMemoryStream s;
  std::string ext;
  ASSERT_TRUE(IEGetFromURL("http://au:ap@h/x", s, "proxy:3128", "pu", "pp", nullptr, nullptr, nullptr, ext));
  const TIEInternetRequest& r = scope.transport.Requests.at(0);
  EXPECT_EQ(r.Proxy, "proxy:3128");
  EXPECT_EQ(r.ProxyUser, "pu");
  EXPECT_EQ(r.ProxyPassword, "pp");
  EXPECT_EQ(r.User, "au");
  EXPECT_EQ(r.Password, "ap");
}

TEST(URLParse, ContentTypeGivesTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"image/jpeg", "jpeg"},      {"image/PNG", "png"},  {"image/tiff; name=a", "tiff"},
      {"image/ gif ;x", "gif"},    {"text/html; charset=utf-8", "html"},
      {"", ""},                    {"jpeg", ""},          {"image/", ""},
  };
  for (const auto& [type, ext] : cases) EXPECT_EQ(IEContentTypeExt(type), ext) << type;
}

TEST(URLParse, CredentialsNeverReachTheLog) {
  EXPECT_EQ(IEURLForLog("ftp://user:secret@h:2121/a.tif"), "ftp://h:2121/a.tif");
  EXPECT_EQ(IEURLForLog("http://u:p@x@h/x"), "http://h:80/x");
  EXPECT_EQ(IEURLForLog("http://u:secret@h").find("secret"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Against local servers

struct TFixtures {
  TempDir dir;
  std::string log = dir.File("requests.log");
  bool ok = false;
  TFixtures() {
    if (!HaveTool("convert")) return;
    ok = RunTool("convert -size 40x30 gradient:red-blue " + ShellQuote(dir.File("a.png")) + " && convert -size 33x21 "
                 "plasma:fractal -seed 3 " + ShellQuote(dir.File("b.jpg")) + " && convert -size 8x6 xc:red xc:lime "
                 "xc:blue " + ShellQuote(dir.File("m.tif")) + " >/dev/null 2>&1") == 0;
    // A larger body, so that progress has several steps.
    ok = ok && RunTool("convert -size 300x200 plasma:fractal -seed 5 -define png:compression-level=0 " +
                           ShellQuote(dir.File("big.png")) + " >/dev/null 2>&1") == 0;
  }
};

bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.Width() == 0) return false;
  for (int32_t y = 0; y < a.Height(); ++y)
    for (int32_t x = 0; x < a.Width(); ++x)
      if (a.GetPixelAsRGB(x, y) != b.GetPixelAsRGB(x, y)) return false;
  return true;
}

struct TLoad {
  TIEBitmap bitmap;
  std::unique_ptr<TVizidAdIO> io = TVizidAdIO::CreateFromIEBitmap(&bitmap);
  int finishes = 0;
  std::vector<int> progress;
  TLoad() {
    io->OnFinishWork = [this](TObject*) { ++finishes; };
    io->OnProgress = [this](TObject*, int per) { progress.push_back(per); };
  }
};

#define REQUIRE_FIXTURES(f)                                  \
  TFixtures f;                                               \
  if (!f.ok) LUMARIS_MISSING() << "ImageMagick convert missing"

TEST(URLLoad, PixelsEqualTheFileLoadedFromDisk) {
  REQUIRE_FIXTURES(f);
  TLocalServer server({"http", f.dir.Path(), f.log});
  ASSERT_TRUE(server.ok());
  for (const std::string path : {"/files/a.png", "/chunked/a.png", "/files/b.jpg", "/redirect/2/b.jpg"}) {
    SCOPED_TRACE(path);
    TLoad url;
    url.io->LoadFromFile(server.Url("http", path));
    EXPECT_FALSE(url.io->Aborting());
    EXPECT_EQ(url.finishes, 1);
    TLoad disk;
    disk.io->LoadFromFile(f.dir.File(path.substr(path.rfind('/') + 1)));
    ASSERT_FALSE(disk.io->Aborting());
    EXPECT_TRUE(SamePixels(url.bitmap, disk.bitmap));
  }
}

TEST(URLLoad, FailedDownloadsAbortOnceAndLeaveTheImage) {
  REQUIRE_FIXTURES(f);
  TLocalServer server({"http", f.dir.Path(), f.log});
  ASSERT_TRUE(server.ok());
  for (const std::string path :
       {"/status/404", "/status/500", "/html", "/redirect/6/a.png", "/cut/big.png", "/redirect-ftp", "/nothing"}) {
    SCOPED_TRACE(path);
    TLoad load;
    load.bitmap.Allocate(3, 2, ie24RGB);
    load.bitmap.Fill(0x123456);
    load.io->LoadFromFile(server.Url("http", path));
    EXPECT_TRUE(load.io->Aborting());
    EXPECT_EQ(load.finishes, 1);
    EXPECT_EQ(load.bitmap.Width(), 3);
    EXPECT_EQ(load.bitmap.GetPixelAsRGB(1, 1), load.bitmap.GetPixelAsRGB(0, 0));
  }
}

TEST(URLLoad, BodyOverTheCapFails) {
  REQUIRE_FIXTURES(f);
  TLocalServer server({"http", f.dir.Path(), f.log});
  ASSERT_TRUE(server.ok());
  const int64_t size = static_cast<int64_t>(ReadFileBytes(f.dir.File("a.png")).size());
  const int64_t old = IEMaxDownloadSize.exchange(size - 1);
  for (const std::string path : {"/files/a.png", "/chunked/a.png"}) {
    TLoad load;
    load.io->LoadFromFile(server.Url("http", path));
    EXPECT_TRUE(load.io->Aborting()) << path;
  }
  IEMaxDownloadSize.store(size);
  TLoad load;
  load.io->LoadFromFile(server.Url("http", "/files/a.png"));
  EXPECT_FALSE(load.io->Aborting());
  IEMaxDownloadSize.store(old);
}

TEST(URLLoad, ProgressClimbsToOneHundredAndCancelLoadsNothing) {
  REQUIRE_FIXTURES(f);
  TLocalServer server({"http", f.dir.Path(), f.log});
  ASSERT_TRUE(server.ok());
  TLoad load;
  load.io->LoadFromURL(server.Url("http", "/files/big.png"));
  ASSERT_FALSE(load.io->Aborting());
  ASSERT_GE(load.progress.size(), 2u);
  EXPECT_TRUE(std::is_sorted(load.progress.begin(), load.progress.end()));
  EXPECT_EQ(load.progress.back(), 100);
  EXPECT_LE(load.progress.front(), 100);

  TLoad cancelled;
  cancelled.bitmap.Allocate(3, 2, ie24RGB);
  cancelled.io->OnProgress = [&](TObject*, int per) {
    if (per < 100) cancelled.io->SetAborting(true);
  };
  cancelled.io->LoadFromURL(server.Url("http", "/files/big.png"));
  EXPECT_TRUE(cancelled.io->Aborting());
  EXPECT_EQ(cancelled.finishes, 1);
  EXPECT_EQ(cancelled.bitmap.Width(), 3);
}

TEST(URLLoad, HttpsWithASelfSignedCertificate) {
  REQUIRE_FIXTURES(f);
  if (!HaveTool("openssl")) LUMARIS_MISSING() << "openssl missing";
  const std::string cert = f.dir.File("cert.pem"), key = f.dir.File("key.pem");
  ASSERT_EQ(RunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                    "subjectAltName=IP:127.0.0.1 -keyout " + ShellQuote(key) + " -out " + ShellQuote(cert) +
                    " >/dev/null 2>&1"),
            0);
  TLocalServer server({"http", f.dir.Path(), f.log, cert, key});
  ASSERT_TRUE(server.ok());
  TLoad refused;
  refused.io->LoadFromFile(server.Url("https", "/files/a.png"));
  EXPECT_TRUE(refused.io->Aborting());
  EXPECT_EQ(refused.finishes, 1);
  IESetInternetCAFileForTests(cert);
  TLoad trusted;
  trusted.io->LoadFromFile(server.Url("https", "/files/a.png"));
  IESetInternetCAFileForTests(std::string());
  EXPECT_FALSE(trusted.io->Aborting());
  EXPECT_EQ(trusted.bitmap.Width(), 40);
}

TEST(URLLoad, ProxyGetsTheAbsoluteRequestAndOnlyItsOwnCredentials) {
  REQUIRE_FIXTURES(f);
  TLocalServer proxy({"http", f.dir.Path(), f.log});
  ASSERT_TRUE(proxy.ok());
  TLoad load;
  load.io->ProxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
  load.io->ProxyUser = "proxyuser";
  load.io->ProxyPassword = "proxysecret";
  load.io->LoadFromFile("http://images.invalid/some/a.png");
  EXPECT_FALSE(load.io->Aborting());
  EXPECT_EQ(load.bitmap.Width(), 40);
  const std::string log = ReadFileBytes(f.log);
  EXPECT_NE(log.find("GET http://images.invalid/some/a.png HTTP/1.1"), std::string::npos) << log;
  // base64("proxyuser:proxysecret")
  EXPECT_NE(log.find("Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5c2VjcmV0"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nAuthorization:"), std::string::npos) << log;
}

TEST(URLLoad, FtpWithUserAndPassword) {
  REQUIRE_FIXTURES(f);
  if (!HaveFtpServerModule()) LUMARIS_MISSING() << "python3-pyftpdlib missing";
  TLocalServer server({"ftp", f.dir.Path(), "u", "p"});
  ASSERT_TRUE(server.ok());
  const std::string port = std::to_string(server.Port());
  TLoad load;
  load.io->LoadFromFile("ftp://u:p@127.0.0.1:" + port + "/m.tif");
  EXPECT_FALSE(load.io->Aborting());
  EXPECT_EQ(load.bitmap.Width(), 8);
  TLoad wrong;
  wrong.io->LoadFromFile("ftp://u:x@127.0.0.1:" + port + "/m.tif");
  EXPECT_TRUE(wrong.io->Aborting());
  EXPECT_EQ(wrong.finishes, 1);
}

TEST(IOAsyncURL, StalledDownloadStopsOnACancelFromAnotherThread) {
  REQUIRE_FIXTURES(f);
  TLocalServer server({"http", f.dir.Path(), f.log});
  ASSERT_TRUE(server.ok());
  TIEBitmap bitmap;
  auto io = TVizidAdIO::CreateFromIEBitmap(&bitmap);
  io->SetAsyncMode(true);
  std::atomic<int> finishes{0};
  io->OnFinishWork = [&](TObject*) { finishes.fetch_add(1); };
  // The first block's progress shows that the worker is inside the transfer.
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  io->OnProgress = [&](TObject*, int per) {
    if (per >= 100) return;
    std::lock_guard<std::mutex> g(m);
    started = true;
    cv.notify_all();
  };
  io->LoadFromFile(server.Url("http", "/stall/big.png"));
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return started; });
  }
  io->SetAborting(true);
  io->WaitThreads(false);
  EXPECT_TRUE(io->Aborting());
  EXPECT_EQ(finishes.load(), 1);
  EXPECT_TRUE(bitmap.IsEmpty() || bitmap.Width() == 0);
  io.reset();
}

TEST(URLLoadMIO, AddressOfAMultiPageTIFFGivesItsPages) {
  REQUIRE_FIXTURES(f);
  TLocalServer server({"http", f.dir.Path(), f.log});
  ASSERT_TRUE(server.ok());
  THeadlessMView view;
  TVizidAdMIO mio;
  mio.SetAttachedMView(&view);
  int finishes = 0;
  mio.OnFinishWork = [&](TObject*) { ++finishes; };
  const std::string url = server.Url("http", "/files/m.tif");
  mio.LoadFromFile(url);
  EXPECT_FALSE(mio.Aborting());
  EXPECT_EQ(finishes, 1);
  ASSERT_EQ(view.ImageCount(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_NE(mio.Params(i), nullptr);
    EXPECT_EQ(mio.Params(i)->FileName, url);
  }
  // A failed download adds nothing.
  mio.LoadFromFile(server.Url("http", "/status/404"));
  EXPECT_TRUE(mio.Aborting());
  EXPECT_EQ(view.ImageCount(), 3);
}

}  // namespace
