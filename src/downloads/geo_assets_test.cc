// Geo databases: the check of a downloaded file, the start-time downloads of
// missing ones and the refresh of one, against servers on 127.0.0.1.
#include "downloads/geo_assets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/native_env.h"
#include "testing/sandbox.h"
#include "testing/test_server.h"

namespace ost::downloads {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ost::testing::TestServer;

// Turns success into "OK" so a table can hold expected successes and expected error texts side by
// side and check both with one prefix test.
std::string ErrText(const Status& st) { return st ? std::string("OK") : st.error().Text(); }

// A file in the MaxMind DB layout as far as the check looks: data, then the
// metadata mark near the end.
std::string MMDB(size_t n = 4096) {
  // With the default n the result is 4096 filler bytes, then the mark, then 200 trailing bytes, so
  // the mark sits 200 bytes before the end.
  std::string b(n, '\x17');
  return b +
         "\xAB\xCD\xEF"
         "MaxMind.com" +
         std::string(200, 'm');
}
// One leading byte followed by n filler bytes, which the geosite cases below expect the check to
// accept.
std::string GeoSite(size_t n = 4096) { return "\x0A" + std::string(n, '\x05'); }
std::string PortalPage() {
  // The page is padded to 4096 characters before the closing tags, so it is far larger than the
  // 500-byte case and the portal cases fail on content rather than on size.
  std::string page = "<!DOCTYPE html><html><body>Please log in to use the Wi-Fi";
  page.resize(4096, ' ');
  return page + "</body></html>";
}

class GeoTest : public ::testing::Test {
 protected:
  // The CA file points the downloader at the test server's certificate. The tick and retry waits
  // are shortened so that failing cases do not sleep for long.
  GeoTest() {
    cfg_.CAFile = ost::testing::GetTestCert().certFile;
    cfg_.TickInterval = 20ms;
    cfg_.RetryWaitUnit = 1ms;
    cfg_.ReplaceRetryWait = 1ms;
  }
  // Builds a fresh layout on each call from the sandbox's "app" and "data" directories.
  foundation::Layout L() const { return {sb_.Path("app"), sb_.Path("data")}; }
  std::string Bin(const std::string& name) const {
    return platform::JoinPath(L().GetCoreBinDir(), name);
  }
  void Put(const std::string& name, const std::string& data) {
    // Creates the core bin directory first, so the write also works in a fresh sandbox.
    fs::create_directories(L().GetCoreBinDir());
    sb_.WriteFile("data/core/bin/" + name, data);
  }
  // Reads through the native environment. An unreadable or missing file yields "<absent>", so a
  // mismatch still prints a readable value.
  std::string Get(const std::string& name) { return env_.ReadFile(Bin(name)).value_or("<absent>"); }
  // Serves `data` at `path` (ranges honoured), counting requests.
  void Serve(const std::string& path, const std::string& data) {
    // The path and data are captured by value because the handler runs after Serve has returned.
    // The request is counted before the answer is set.
    srv_.Srv().Get(path, [this, path, data](const httplib::Request&, httplib::Response& res) {
      hit(path);
      res.set_content(data, "application/octet-stream");
    });
  }
  void hit(const std::string& path) {
    // Handlers run on the server's threads while the test thread reads the counts, so both sides
    // lock mu_.
    std::lock_guard lock(mu_);
    ++hits_[path];
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

  ost::testing::Sandbox sb_;
  platform::NativeEnv env_;
  DownloaderConfig cfg_;
  TestServer srv_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

// Each case writes its bytes to one shared "tmp" file and checks them against the case's
// destination path. Results are compared by prefix, so the extension case fixes only the text up
// to the colon. The " ASN " key shows that this check trims and case-folds keys. The last table
// case appends 200 << 10 = 204800 bytes after the mark.
TEST_F(GeoTest, ValidateGeoDBFile) {
  struct Case {
    std::string name, key, data, dest, want;
  };
  const std::vector<Case> cases = {
      {"geoip", "geoip", MMDB(), "geoip.metadb", "OK"},
      {"mmdb", "mmdb", MMDB(), "country.mmdb", "OK"},
      {"asn in any case", " ASN ", MMDB(), "ASN.mmdb", "OK"},
      {"geosite", "geosite", GeoSite(), "geosite.dat", "OK"},
      {"500 bytes", "geoip", std::string(500, 'x'), "geoip.metadb",
       "geoip: аномальный размер файла: 500 bytes"},
      {"mmdb to another extension", "mmdb", MMDB(), "country.dat",
       "mmdb: некорректное расширение целевого пути: "},
      {"portal page as geoip", "geoip", PortalPage(), "geoip.metadb",
       "geoip: файл не является базой MaxMind DB"},
      {"portal page as geosite", "geosite", PortalPage(), "geosite.dat",
       "geosite: файл не является базой GeoSite"},
      {"mark too far from the end", "mmdb", MMDB() + std::string(200 << 10, 'z'), "country.mmdb",
       "mmdb: файл не является базой MaxMind DB"},
      {"unknown key", "geo", MMDB(), "x.mmdb", "unknown geo database key: geo"},
  };
  for (const Case& tc : cases) {
    sb_.WriteFile("tmp", tc.data);
    const std::string dest = sb_.Path(tc.dest);
    const std::string got = ErrText(ValidateGeoDBFile(env_, tc.key, sb_.Path("tmp"), dest));
    EXPECT_TRUE(got.starts_with(tc.want)) << tc.name << ": " << got;
  }
}

TEST_F(GeoTest, FileNames) {
  // Keys are trimmed and case-folded here too, and each key maps to a fixed file name in the core
  // bin directory.
  EXPECT_EQ(*GeoDBFileName("asn"), "ASN.mmdb");
  EXPECT_EQ(*GeoDBFileName(" GeoSite "), "geosite.dat");
  EXPECT_EQ(GeoDBFileName("dat").error().Text(), "unknown geo database key: dat");
  EXPECT_EQ(*GeoDBPath(L(), "mmdb"), Bin("country.mmdb"));
}

// Missing, empty and directory-shaped databases are fetched, present ones
// and those without a link are not.
TEST_F(GeoTest, EnsureRuntimeAssetsFetchesWhatIsMissing) {
  // All four paths are served, but the mmdb link below is blank, so /mmdb must stay unrequested.
  Serve("/geoip", MMDB(5000));
  Serve("/geosite", GeoSite());
  Serve("/mmdb", MMDB());
  Serve("/asn", MMDB(6000));
  srv_.Start();
  // A non-empty geoip file counts as present and must survive. An empty geosite file counts as
  // missing and is refetched.
  Put("geoip.metadb", "present");
  Put("geosite.dat", "");
  Downloader dl(env_, cfg_);
  GeoDatabases geo(dl, env_, L());
  GeoLinks links{.geoIpLink = srv_.URL("/geoip"),
                 .geoSiteLink = srv_.URL("/geosite"),
                 .mmdbLink = " ",
                 .asnLink = srv_.URL("/asn")};
  ASSERT_TRUE(geo.EnsureRuntimeAssets(Context(), links));
  EXPECT_EQ(Get("geoip.metadb"), "present");
  EXPECT_EQ(Get("geosite.dat"), GeoSite());
  // The blank mmdb link means the download is skipped without an error and no file is created.
  EXPECT_FALSE(fs::exists(Bin("country.mmdb")));
  EXPECT_EQ(Get("ASN.mmdb"), MMDB(6000));
  EXPECT_EQ(Hits("/geoip"), 0);
  EXPECT_EQ(Hits("/mmdb"), 0);

  // Everything in place: no request at all.
  ASSERT_TRUE(geo.EnsureRuntimeAssets(Context(), links));
  // After the second call each fetched path still shows one request, so files that are already in
  // place are left alone.
  EXPECT_EQ(Hits("/geosite"), 1);
  EXPECT_EQ(Hits("/asn"), 1);
}

// A captive portal answering 200 with its page: the download fails the check,
// nothing is installed, and the step ends at that database.
TEST_F(GeoTest, EnsureRuntimeAssetsRefusesAPortalPage) {
  // The portal page is served where the geoip database is expected.
  Serve("/portal", PortalPage());
  Serve("/asn", MMDB());
  srv_.Start();
  Downloader dl(env_, cfg_);
  GeoDatabases geo(dl, env_, L());
  const Status st = geo.EnsureRuntimeAssets(
      Context(), GeoLinks{.geoIpLink = srv_.URL("/portal"), .asnLink = srv_.URL("/asn")});
  EXPECT_TRUE(ErrText(st).starts_with(
      "Не удалось загрузить geoip.metadb: проверка безопасности не пройдена: geoip: файл не "
      "является базой MaxMind DB"))
      << ErrText(st);
  EXPECT_FALSE(fs::exists(Bin("geoip.metadb")));
  // Neither the final file nor its ".tmp" companion remains after the refused download.
  EXPECT_FALSE(fs::exists(Bin("geoip.metadb.tmp")));
  // The asn link is valid but was never requested: the failure at geoip ends the step before asn
  // is tried.
  EXPECT_EQ(Hits("/asn"), 0);
}

// A server that stalls cannot hold the step beyond its own budget, and the
// caller's context is not what ends it.
TEST_F(GeoTest, EnsureRuntimeAssetsHasItsOwnBudget) {
  srv_.Srv().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    // The handler sleeps 30 s against a 600 ms budget. The 10 s bound below leaves slack while
    // still proving the stall did not run its course.
    srv_.Nap(30s);
    res.set_content(MMDB(), "application/octet-stream");
  });
  srv_.Start();
  Downloader dl(env_, cfg_);
  GeoDatabases geo(dl, env_, L(), {.EnsureBudget = 600ms});
  const Context caller;
  const auto start = std::chrono::steady_clock::now();
  const Status st = geo.EnsureRuntimeAssets(caller, GeoLinks{.geoIpLink = srv_.URL("/stall")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(ErrText(st).starts_with("Не удалось загрузить geoip.metadb: ")) << ErrText(st);
  // The budget expired inside the step, yet the caller's own context is not done.
  EXPECT_FALSE(caller.Done());
  EXPECT_FALSE(fs::exists(Bin("geoip.metadb")));
}

// A body that breaks off is resumed from where it stopped.
TEST_F(GeoTest, EnsureRuntimeAssetsResumesABrokenBody) {
  const std::string data = MMDB(200000);
  // The first answer breaks off after 70000 of the 200000 + 214 bytes.
  const size_t cut = 70000;
  std::atomic<int> calls{0};
  std::vector<std::string> ranges;
  srv_.Srv().Get("/geoip", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu_);
      ranges.push_back(req.get_header_value("Range"));
    }
    if (calls++ == 0) {
      // The first request gets the full length announced but only bytes up to the cut written.
      // Returning false from the provider then drops the connection mid-body.
      res.set_content_provider(data.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(data.data() + offset, cut - offset);
                                 return false;
                               });
      return;
    }
    // Later requests get the whole content, and the server answers the Range header of the resumed
    // request with the matching piece.
    res.set_content(data, "application/octet-stream");
  });
  srv_.Start();
  Downloader dl(env_, cfg_);
  GeoDatabases geo(dl, env_, L());
  ASSERT_TRUE(geo.EnsureRuntimeAssets(Context(), GeoLinks{.geoIpLink = srv_.URL("/geoip")}));
  EXPECT_TRUE(Get("geoip.metadb") == data);
  std::lock_guard lock(mu_);
  // The first request carried no Range header. The second asked for "bytes=70000-", continuing
  // exactly where the cut left the file.
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
}

TEST_F(GeoTest, UpdateGeoDatabase) {
  Serve("/asn", MMDB());
  srv_.Start();
  Downloader dl(env_, cfg_);
  GeoDatabases geo(dl, env_, L());
  const GeoLinks links{.geoIpLink = srv_.URL("/nothing"), .asnLink = srv_.URL("/asn")};
  // Refused before any request.
  EXPECT_TRUE(geo.UpdateGeoDatabase(Context(), links, "mmdb", {}, {}).error().Is(kErrGeoLinkEmpty));
  // Unlike the file-name lookups above, this key is not case-folded, so "GEOIP" is rejected.
  EXPECT_EQ(ErrText(geo.UpdateGeoDatabase(Context(), links, "GEOIP", {}, {})),
            "unknown geo key: GEOIP");
  ASSERT_TRUE(geo.UpdateGeoDatabase(Context(), links, "asn", {}, {}));
  EXPECT_EQ(Get("ASN.mmdb"), MMDB());
  // A refresh replaces a present file, and a failed one keeps it.
  Put("geoip.metadb", "old");
  // /nothing has no handler, so the refresh fails and the old file stays in place.
  EXPECT_FALSE(geo.UpdateGeoDatabase(Context(), links, "geoip", {}, {}));
  EXPECT_EQ(Get("geoip.metadb"), "old");
}

}  // namespace
}  // namespace ost::downloads
