#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "loader/fetch.hpp"
#include "loader/world_loader.hpp"
#include "loader/world_loader_env.hpp"

namespace {

namespace fs = std::filesystem;
using loadertest::CacheHomeTest;

std::string file_url(const fs::path& p) { return "file://" + p.string(); }

class FetchTest : public CacheHomeTest {
protected:
    void SetUp() override {
        CacheHomeTest::SetUp();
        loader_ = std::make_unique<kvo::WorldLoader>(catalog("{}"), (dir() / "sources").string());
    }
    kvo::WorldLoader& loader() { return *loader_; }

private:
    std::unique_ptr<kvo::WorldLoader> loader_;
};

TEST_F(FetchTest, FileLocations) {
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
    zwtest::write_file(dir() / "tile.bin", bytes);
    zwtest::write_file(dir() / "empty.bin", std::string());

    std::string body = "stale", error = "earlier";
    bool missing = true;
    ASSERT_TRUE(loader().fetch(file_url(dir() / "tile.bin"), "", body, missing, error, 10));
    EXPECT_EQ(body, bytes);
    EXPECT_FALSE(missing);
    EXPECT_EQ(error, "earlier");  // success leaves the error text alone
    EXPECT_EQ(loader().source_requests, 0);

    EXPECT_FALSE(loader().fetch(file_url(dir() / "empty.bin"), "", body, missing, error, 10));
    EXPECT_EQ(error, "HTTP 204 (empty file)");
    EXPECT_FALSE(missing);
    EXPECT_TRUE(body.empty());

    error = "earlier";
    EXPECT_FALSE(loader().fetch(file_url(dir() / "absent.bin"), "", body, missing, error, 10));
    EXPECT_EQ(error, curl_easy_strerror(CURLE_FILE_COULDNT_READ_FILE));
    EXPECT_TRUE(missing);
    // No missing flag asked for: the same failure.
    EXPECT_FALSE(loader().fetch(file_url(dir() / "absent.bin"), "", body, error, 10));
    // localhost is this machine.
    EXPECT_TRUE(loader().fetch("file://localhost" + (dir() / "tile.bin").string(), "", body, error, 10));
    EXPECT_EQ(body.size(), bytes.size());
    EXPECT_EQ(loader().source_requests, 0);
}

TEST_F(FetchTest, ByteRangeMatchesPython) {
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>((i * 131 + 17) & 0xff));
    const fs::path file = dir() / "cover.tif";
    zwtest::write_file(file, bytes);
    for (const auto& [first, last] : std::vector<std::pair<int, int>>{{0, 65535}, {70001, 70009}, {199990, 199999}}) {
        const std::string range = std::to_string(first) + "-" + std::to_string(last);
        std::string body, error;
        ASSERT_TRUE(loader().fetch(file_url(file), range, body, error, 10)) << error;
        const auto py = zwtest::run_python(
            "import sys\n"
            "data = open(sys.argv[1], 'rb').read()[int(sys.argv[2]):int(sys.argv[3]) + 1]\n"
            "sys.stdout.write(data.hex())\n",
            {file.string(), std::to_string(first), std::to_string(last)});
        ASSERT_EQ(py.status, 0) << py.err;
        std::string hex;
        static const char digits[] = "0123456789abcdef";
        for (const char c : body) {
            hex.push_back(digits[static_cast<unsigned char>(c) >> 4]);
            hex.push_back(digits[static_cast<unsigned char>(c) & 15]);
        }
        EXPECT_EQ(hex, py.out) << range;
    }
}

TEST_F(FetchTest, ContentEncodingOnlyForWholePlainTransfers) {
    struct Case {
        const char* location;
        const char* range;
        bool asks;
    };
    const Case cases[] = {
        {"file:///a/tile.pbf", "", true},   {"file:///a/piece.gz", "", false}, {"file:///a/tile.pbf", "0-9", false},
        {"file:///a/piece.gz", "0-9", false}, {"gz", "", true},             {".gz", "", false},
        {"file:///a/x.gzip", "", true},
    };
    for (const Case& c : cases) EXPECT_EQ(kvo::fetch_asks_encoding(c.location, c.range), c.asks) << c.location;
    // A gzip file comes exactly as stored.
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    zwtest::write_file(dir() / "piece.gz", gz);
    std::string body, error;
    ASSERT_TRUE(loader().fetch(file_url(dir() / "piece.gz"), "", body, error, 10));
    EXPECT_EQ(body, gz);
}

TEST_F(FetchTest, ProgressAnswerFalseAbortsTransfer) {
    const fs::path big = dir() / "sparse.bin";
    {
        const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(1) << 32), 0);  // 4 GiB, no blocks on disk
        ::close(fd);
    }
    int calls = 0;
    std::string stage = "unset";
    double fraction = 0;
    loader().progress = [&](const char* s, double f) {
        ++calls;
        stage = s;
        fraction = f;
        return calls < 3;
    };
    std::string body, error;
    EXPECT_FALSE(loader().fetch(file_url(big), "", body, error, 60));
    EXPECT_EQ(error, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    // libcurl may report once more while it winds the transfer down.
    EXPECT_GE(calls, 3);
    EXPECT_LE(calls, 8);
    EXPECT_EQ(stage, "");
    EXPECT_EQ(fraction, -1.0);
    EXPECT_TRUE(body.empty());
    // The handle stays usable, and a throwing callback aborts like a "no".
    loader().progress = [](const char*, double) -> bool { throw std::runtime_error("owner fault"); };
    EXPECT_FALSE(loader().fetch(file_url(big), "", body, error, 60));
    EXPECT_EQ(error, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
    loader().progress = nullptr;
    zwtest::write_file(dir() / "small.bin", std::string("abc"));
    EXPECT_TRUE(loader().fetch(file_url(dir() / "small.bin"), "", body, error, 10));
    EXPECT_EQ(body, "abc");
}

TEST(UrlHost, Cases) {
    struct Case {
        const char* location;
        const char* host;
    };
    const Case cases[] = {
        {"https://User:Secret@Tiles.Example.COM:8443/a/b", "tiles.example.com"},
        {"http://host.example/x", "host.example"},
        {"http://host.example?x=1", "host.example"},
        {"http://host.example#top", "host.example"},
        {"http://a@b@Last.Example:1/x", "last.example"},
        {"http://[::1]:8080/x", "[::1]:8080"},
        {"https://user@/x", ""},
        {"https:///x", ""},
        {"file:///srv/data/x", ""},
        {"file://localhost/srv/x", ""},
        {"ftp://host/x", ""},
        {"HTTPS://Host/x", ""},
        {"/plain/path", ""},
        {"host.example:80/x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(kvo::url_host(c.location), c.host) << c.location;
}

// A listener on a port of this machine: every refused location names it, and
// it must never see a connection.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    bool saw_connection() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 200) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(FetchTest, GateRefusesEveryNetworkLocation) {
    const Listener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string port = std::to_string(listener.port());
    const std::string hp = "127.0.0.1:" + port;
    const std::string refusal(kvo::kFilesOnly);
    struct Case {
        std::string location;
        std::string named;  // what the refusal names
    };
    std::vector<Case> cases = {
        {"http://Tiles:pw@LocalHost:" + port + "/x", "localhost"},
        {"https://user@LOCALHOST:" + port + "/Tiles/{z}", "localhost"},
        {"http://" + hp + "/x", "127.0.0.1"},
        {"HTTPS://" + hp + "/x", "127.0.0.1"},
        {"Http://" + hp + "/x", "127.0.0.1"},
        {"https:/" + hp + "/x", "127.0.0.1"},
        {"https:///" + hp + "/x", "127.0.0.1"},  // libcurl reads the host after the third slash
        {"https:///", "https:///"},
        {hp + "/x", hp + "/x"},
        {"localhost:" + port + "/x", "localhost:" + port + "/x"},
        {"file://server/share/x", "file://server/share/x"},
        {"file://" + hp + "/etc/passwd", "file://" + hp + "/etc/passwd"},
        {"", ""},
    };
    for (const char* scheme : {"ftp", "ftps", "sftp", "scp", "smb", "smbs", "dict", "gopher", "ldap", "telnet", "tftp",
                               "imap", "pop3", "smtp", "rtsp", "mqtt", "ws", "wss"})
        cases.push_back({std::string(scheme) + "://" + hp + "/x", "127.0.0.1"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        std::string body = "stale", error, gate;
        bool missing = true;
        EXPECT_FALSE(kvo::refuse_network(c.location, gate));
        EXPECT_FALSE(loader().fetch(c.location, "", body, missing, error, 5));
        EXPECT_EQ(error, c.named + refusal);
        EXPECT_EQ(gate, error);
        EXPECT_TRUE(body.empty());
        EXPECT_FALSE(missing);
    }
    EXPECT_EQ(loader().source_requests, 0);
    EXPECT_FALSE(listener.saw_connection());
    std::string gate;
    EXPECT_TRUE(kvo::refuse_network("file:///srv/data/x", gate));
    EXPECT_TRUE(kvo::refuse_network("FILE://LocalHost/srv/data/x", gate));
    EXPECT_TRUE(gate.empty());
}

TEST_F(FetchTest, LocationsNamedByDataFilesStayInTheirFolder) {
    const fs::path folder = dir() / "pieces";
    const fs::path outside = dir() / "secret.txt";
    fs::create_directories(folder / "sub");
    zwtest::write_file(folder / "sub" / "a.geojson.gz", std::string("inside"));
    zwtest::write_file(outside, std::string("secret"));
    fs::create_symlink(outside, folder / "leak");
    fs::create_symlink(folder / "sub" / "a.geojson.gz", folder / "ok-link");
    fs::create_directory_symlink(dir(), folder / "up");

    struct Case {
        std::string location;
        bool admitted;
    };
    const std::string f = file_url(folder);
    const Case cases[] = {
        {f + "/sub/a.geojson.gz", true},
        {f + "/sub/../sub/a.geojson.gz", true},
        {f + "/ok-link", true},
        {"file://localhost" + folder.string() + "/sub/%61.geojson.gz", true},
        {file_url(outside), false},
        {f + "/../secret.txt", false},
        {f + "/%2e%2e/secret.txt", false},
        {f + "/sub/%2E%2E/%2e%2E/secret.txt", false},
        {f + "/leak", false},
        {f + "/up/secret.txt", false},
        {f + "/sub/a.geojson.gz%00.png", false},
        {f + "x/sub/a.geojson.gz", false},  // a sibling folder whose name starts the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        std::string body, error;
        const bool ok = loader().fetch(c.location, "", body, error, 10, folder);
        EXPECT_EQ(ok, c.admitted) << error;
        if (c.admitted) {
            EXPECT_EQ(body, "inside");
        } else {
            EXPECT_EQ(error, c.location + std::string(kvo::kFilesOnly));
            EXPECT_TRUE(body.empty());
        }
    }
    // The folder may be given with a trailing separator.
    std::string body, error;
    EXPECT_TRUE(loader().fetch(f + "/sub/a.geojson.gz", "", body, error, 10, folder.string() + "/"));
}

TEST_F(CacheHomeTest, LoadersComeAndGoWhileOthersFetch) {
    zwtest::write_file(dir() / "x.bin", std::string("payload"));
    const std::string path = catalog("{}");
    auto first = std::make_unique<kvo::WorldLoader>(path, (dir() / "s").string());
    std::string body, error;
    ASSERT_TRUE(first->fetch(file_url(dir() / "x.bin"), "", body, error, 10));
    {
        kvo::WorldLoader idle(path, (dir() / "s").string());  // never transfers
    }
    ASSERT_TRUE(first->fetch(file_url(dir() / "x.bin"), "", body, error, 10));
    kvo::WorldLoader second(path, (dir() / "s").string());
    first.reset();
    ASSERT_TRUE(second.fetch(file_url(dir() / "x.bin"), "2-4", body, error, 10));
    EXPECT_EQ(body, "ylo");
}

}  // namespace
