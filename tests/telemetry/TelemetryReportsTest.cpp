// Usage reports against a loopback HTTPS server that the test starts, with a
// certificate authority made at test time. Traffic goes to 127.0.0.1 only.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TelemetryTestSupport.h"
#include "telemetry/BasecallTelemetry.h"

extern char** environ;

namespace {

using DataSource::BasecallTelemetry;
using nlohmann::json;
using TelemetryTest::TempDir;
using TelemetryTest::TestParams;
namespace fs = boost::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

// Answers every POST with 200, 500 ("error") or a redirect to plain HTTP
// ("redirect"), logging each request as one JSON line. Ends itself after a
// minute at the latest.
constexpr const char* kServerScript = R"py(
import http.server, json, os, ssl, sys, threading
cert, key, port_file, log_file, mode = sys.argv[1:6]
threading.Timer(60, os._exit, [0]).start()

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(log_file, 'a') as log:
            log.write(json.dumps({'path': self.path,
                                  'type': self.headers.get('Content-Type'),
                                  'agent': self.headers.get('User-Agent'),
                                  'body': body.decode('utf-8', 'replace')}) + '\n')
        if mode == 'redirect':
            self.send_response(302)
            self.send_header('Location', 'http://127.0.0.1:%d/plain' % self.server.server_address[1])
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        reply = b'{"received": true}'
        self.send_response(500 if mode == 'error' else 200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
)py";

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool RunQuietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A certificate authority and a server certificate for 127.0.0.1.
bool MakeCertificates(const fs::path& dir) {
    const std::string d = dir.string();
    std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    return RunQuietly(
               "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
               " -subj '/CN=Quarro Test CA' -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign"
               " -keyout " +
               d + "/ca.key -out " + d + "/ca.crt") &&
           RunQuietly(
               "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
               " -subj '/CN=127.0.0.1' -keyout " +
               d + "/server.key -out " + d + "/server.csr") &&
           RunQuietly("openssl x509 -req -days 1 -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
                      "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + d + "/server.crt");
}

class LoopbackServer {
public:
    LoopbackServer(const fs::path& dir, const std::string& mode) : log(dir / (mode + ".log")) {
        const fs::path script = dir / "server.py";
        std::ofstream(script.string()) << kServerScript;
        const fs::path port_file = dir / (mode + ".port");
        std::vector<std::string> args = {kPython,
                                         script.string(),
                                         (dir / "server.crt").string(),
                                         (dir / "server.key").string(),
                                         port_file.string(),
                                         log.string(),
                                         mode};
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid, kPython, nullptr, nullptr, argv.data(), environ) != 0) {
            pid = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        port = std::atoi(ReadFile(port_file).c_str());
    }
    ~LoopbackServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool Ready() const { return pid > 0 && port > 0; }
    std::string Url(const std::string& scheme = "https") const {
        return scheme + "://127.0.0.1:" + std::to_string(port) + "/basecall";
    }
    std::vector<json> Requests() const {
        std::vector<json> requests;
        std::istringstream lines(ReadFile(log));
        for (std::string line; std::getline(lines, line);) {
            requests.push_back(json::parse(line));
        }
        return requests;
    }

private:
    fs::path log;
    pid_t pid = -1;
    int port = 0;
};

class TelemetryReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kPython, X_OK) != 0 || !RunQuietly("command -v openssl")) {
            GTEST_SKIP() << "python3 or openssl is missing";
        }
        // Loopback traffic must not be routed through a proxy of the environment.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            unsetenv(name);
        }
        fs::create_directories(data_dir());
        if (!MakeCertificates(dir.path)) {
            GTEST_SKIP() << "could not make test certificates";
        }
        fs::copy_file(dir.path / "ca.crt", data_dir() / "certs-bundle.crt");
        params.dataPath = data_dir();
    }

    fs::path data_dir() const { return dir.path / "data"; }

    // Feeds the usual reads to a telemetry posting to `url` and ends it;
    // returns what it wrote on standard error.
    std::string SendScenario(const std::string& url, bool disable = false) {
        params.ping_url = url;
        params.disable_pings = disable;
        BasecallTelemetry telemetry("1.2.3", params, dir.path.string(), false);
        TelemetryTest::FeedScenario(telemetry);
        testing::internal::CaptureStderr();
        telemetry.SendPings();
        return testing::internal::GetCapturedStderr();
    }

    std::vector<json> Document() const {
        return json::parse(ReadFile(dir.path / "sequencing_telemetry.js")).get<std::vector<json>>();
    }

    TempDir dir;
    TestParams params;
};

TEST_F(TelemetryReportsTest, EveryMessageIsPostedOnceAsCompactJson) {
    LoopbackServer server(dir.path, "ok");
    ASSERT_TRUE(server.Ready());
    EXPECT_EQ(SendScenario(server.Url()), "");
    const std::vector<json> requests = server.Requests();
    const std::vector<json> messages = Document();
    ASSERT_EQ(requests.size(), 6u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const std::string body = requests[i]["body"];
        EXPECT_EQ(requests[i]["path"], "/basecall");
        EXPECT_EQ(requests[i]["type"], "application/json");
        EXPECT_EQ(requests[i]["agent"], "Quarro/1.2.3");
        EXPECT_EQ(body.find('\n'), std::string::npos);
        EXPECT_EQ(body.find(": "), std::string::npos);
        EXPECT_EQ(json::parse(body), messages[i]) << "message " << i;
    }
    // A mean over no values (or infinite ones) is null in the report too.
    EXPECT_NE(requests.back()["body"].get<std::string>().find(R"("mean":null)"), std::string::npos);
}

TEST_F(TelemetryReportsTest, ServerErrorStatusesDoNotStopTheReports) {
    LoopbackServer server(dir.path, "error");
    ASSERT_TRUE(server.Ready());
    EXPECT_EQ(SendScenario(server.Url()), "");
    EXPECT_EQ(server.Requests().size(), 6u);
}

TEST_F(TelemetryReportsTest, PlainHttpAndRedirectsToItAreRefused) {
    LoopbackServer server(dir.path, "redirect");
    ASSERT_TRUE(server.Ready());
    const std::string plain = SendScenario(server.Url("http"));
    EXPECT_EQ(plain.rfind("Failed to send ping to " + server.Url("http") + ": ", 0), 0u) << plain;
    EXPECT_TRUE(server.Requests().empty());

    const std::string redirected = SendScenario(server.Url());
    EXPECT_EQ(redirected.rfind("Failed to send ping to " + server.Url() + ": ", 0), 0u) << redirected;
    EXPECT_EQ(server.Requests().size(), 1u);  // the first report, then nothing more
}

TEST_F(TelemetryReportsTest, UntrustedServerIsRefused) {
    LoopbackServer server(dir.path, "ok");
    ASSERT_TRUE(server.Ready());
    fs::remove(data_dir() / "certs-bundle.crt");  // only the system's authorities remain
    const std::string err = SendScenario(server.Url());
    EXPECT_EQ(err.rfind("Failed to send ping to ", 0), 0u) << err;
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(TelemetryReportsTest, UnreachableServerIsReportedOnceWithoutCredentials) {
    const std::string err = SendScenario("https://someone:hunter2@127.0.0.1:1/basecall?key=abc");
    EXPECT_EQ(err.rfind("Failed to send ping to https://127.0.0.1:1/basecall: ", 0), 0u) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
    EXPECT_EQ(err.find("key=abc"), std::string::npos);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(Document().size(), 6u);  // the document is written all the same
}

TEST_F(TelemetryReportsTest, NothingIsSentWhenDisabledOrWithoutUrl) {
    LoopbackServer server(dir.path, "ok");
    ASSERT_TRUE(server.Ready());
    EXPECT_EQ(SendScenario(server.Url(), true), "");
    EXPECT_EQ(Document().size(), 6u);
    fs::remove(dir.path / "sequencing_telemetry.js");
    EXPECT_EQ(SendScenario(""), "");  // the default settings
    EXPECT_EQ(Document().size(), 6u);

    params.ping_url = server.Url();  // a URL, but no message to send
    BasecallTelemetry empty("1", params, dir.path.string(), false);
    testing::internal::CaptureStderr();
    empty.SendPings();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(Document().empty());
    EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
