#include "WebUI/KXLoopbackFront.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "CommonUtils/JSONKit/JSONKit.h"
#include "CommonUtils/KXServiceBaseURL.h"
#include "WebRequest/KXReachabilityFlagsProvider.h"
#include "WebRequest/KXURLError.h"
#include "WebRequest/Reachability.h"
#include "WebUI/RNCachingURL/RNCachingURLProtocol.h"
#include "platform/Semaphore.h"
#include "support/TempAppRoot.h"

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Waits of these tests give up after this long.
constexpr int kSocketTimeoutSeconds = 20;

// Shuts the sockets it was given down when a test runs past its time, so
// that a blocking read or write returns instead of hanging.
class Watchdog {
 public:
  Watchdog()
      : thread_([this] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!done_cv_.wait_for(lock, std::chrono::seconds(3 * kSocketTimeoutSeconds),
                                 [this] { return done_; })) {
            fired_ = true;
            for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  // Whether a wait ran past its limit (a read that then ended is no proof
  // that the front closed anything).
  bool fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  void watch(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
  }

 private:
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;     // guarded by mu_
  bool fired_ = false;    // guarded by mu_
  std::vector<int> fds_;  // guarded by mu_
  std::thread thread_;
};

Watchdog* gWatchdog = nullptr;

void limitWaits(tcp::socket& socket) {
  if (gWatchdog) gWatchdog->watch(socket.native_handle());
}

// A handler whose acceptance and answer the test decides.
class FakeHandler : public KXDataRequestDelegate {
 public:
  using Handle =
      std::function<void(const kx::URLRequest&, std::shared_ptr<KXDataRequestController>)>;
  explicit FakeHandler(Handle handle) : handle_(std::move(handle)) {}
  bool acceptRequest(const kx::URLRequest& request) const override {
    const std::string& path = request.url().path();
    return path.rfind("/front/", 0) == 0 || path.rfind("/pushserver3/", 0) == 0;
  }
  void handleRequest(const kx::URLRequest& request,
                     std::shared_ptr<KXDataRequestController> sender) override {
    handle_(request, std::move(sender));
  }

 private:
  Handle handle_;
};

// A forwarded request the test drives event by event.
class DrivenConnection : public RNURLConnection {
 public:
  void cancel() override {
    std::call_once(once_, [this] { cancelled.set_value(); });
  }
  std::promise<void> cancelled;

 private:
  std::once_flag once_;
};

class DrivenFactory : public RNURLConnectionFactory {
 public:
  std::shared_ptr<RNURLConnection> start(
      const kx::URLRequest& request, std::shared_ptr<RNURLConnectionDelegate> delegate) override {
    auto connection = std::make_shared<DrivenConnection>();
    std::lock_guard<std::mutex> lock(mu);
    started.push_back({request, delegate, connection});
    startedOne.signal();
    return connection;
  }
  struct Started {
    kx::URLRequest request;
    std::shared_ptr<RNURLConnectionDelegate> delegate;
    std::shared_ptr<DrivenConnection> connection;
  };
  std::mutex mu;
  std::vector<Started> started;
  kx::Semaphore startedOne;
};

// Every host is reachable: forwarded loads reach the driven factory.
class ReachableFlags : public KXReachabilityFlagsProvider {
 public:
  std::optional<std::uint32_t> flagsForHost(const std::string&) override {
    return Reachability::kReachabilityFlagReachable;
  }
};

// What the fake handler saw.
struct Seen {
  std::mutex mu;
  std::vector<kx::URLRequest> requests;
};

class KXLoopbackFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watchdog_ = std::make_unique<Watchdog>();
    gWatchdog = watchdog_.get();
    handler_ = std::make_shared<FakeHandler>(
        [this](const kx::URLRequest& r, std::shared_ptr<KXDataRequestController> sender) {
          {
            std::lock_guard<std::mutex> lock(seen_.mu);
            seen_.requests.push_back(r);
          }
          const std::string path = r.url().path();
          if (path == "/front/upload") {
            readUpload(r, sender);
          } else if (path == "/front/fail") {
            sender->localReceiveResponse(std::nullopt, std::nullopt, KXURLError::make(-1004));
          } else if (path == "/front/hold" || path.rfind("/pushserver3/", 0) == 0) {
            std::lock_guard<std::mutex> lock(heldMu_);
            held_.push_back(sender);
            heldOne_.signal();
          } else {
            const std::string body = "answer:" + r.url().absoluteString();
            sender->localReceiveResponse(kx::HTTPURLResponse(r.url(), 200, "HTTP/1.1",
                                                             {{"Content-Type", "text/plain"},
                                                              {"Cache-Control", "max-age=60"}}),
                                         kx::Bytes(body.begin(), body.end()), kx::Error());
          }
        });
    registry_.add(handler_);
    env_.registry = &registry_;
    env_.connections = factory_;
    env_.commonStatics = [] { return std::string("stat=1"); };
    env_.mustSyncBeforeShare = [](const std::string&) { return false; };
    env_.bundleRoot = root_.path() + "/bundle";
    previousFlags_ = Reachability::setFlagsProvider(std::make_shared<ReachableFlags>());
    previous_ = RNCachingURLProtocol::setEnvironment(
        std::make_shared<const RNCachingURLProtocol::Environment>(env_));
    kx::Error error;
    front_ = KXLoopbackFront::start({}, &error);
    ASSERT_TRUE(front_) << error.localizedDescription();
  }
  void TearDown() override {
    // Stopping the front fails a body still being read; then its reader ends.
    uploadGo_.signal();
    front_.reset();
    std::vector<std::thread> readers;
    {
      // A load that started before the stop may still be adding its reader.
      std::lock_guard<std::mutex> lock(readersMu_);
      readers = std::move(readers_);
    }
    for (std::thread& t : readers) t.join();
    {
      std::lock_guard<std::mutex> lock(heldMu_);
      held_.clear();
    }
    RNCachingURLProtocol::setEnvironment(previous_);
    Reachability::setFlagsProvider(previousFlags_);
    EXPECT_FALSE(watchdog_->fired()) << "a wait ran past its limit";
    gWatchdog = nullptr;
    watchdog_.reset();
  }

  // Starts the front again with `options`.
  void restart(KXLoopbackFront::Options options) {
    front_.reset();
    kx::Error error;
    front_ = KXLoopbackFront::start(std::move(options), &error);
    ASSERT_TRUE(front_) << error.localizedDescription();
  }

  std::string get(const std::string& url) const {
    return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n";
  }

  tcp::socket connect(const char* from = nullptr) {
    tcp::socket socket(io_);
    socket.open(tcp::v4());
    if (from) socket.bind(tcp::endpoint(net::ip::make_address_v4(from), 0));
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), front_->port()));
    limitWaits(socket);
    return socket;
  }

  std::string auth() const {
    return "Proxy-Authorization: " + front_->proxyAuthorization() + "\r\n";
  }

  // Reads one answer; its status is 0 when the connection closed first.
  template <class Stream>
  http::response<http::string_body> readAnswer(Stream& stream, boost::beast::flat_buffer& buffer,
                                               bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return {};
    return parser.release();
  }

  // Whether the front closed the connection (reading gives EOF, not a time-out).
  static bool closedByFront(tcp::socket& socket) {
    char c;
    boost::system::error_code ec;
    socket.read_some(net::buffer(&c, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  // A TLS tunnel to `host` through CONNECT, trusting only the front's
  // authority and checking the name.
  std::unique_ptr<ssl::stream<tcp::socket>> tunnel(const std::string& host,
                                                   std::string* leafPEM = nullptr) {
    tcp::socket socket = connect();
    const std::string text =
        "CONNECT " + host + ":443 HTTP/1.1\r\nHost: " + host + ":443\r\n" + auth() + "\r\n";
    net::write(socket, net::buffer(text));
    boost::beast::flat_buffer buffer;
    http::response<http::empty_body> answer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().result_int(), 200);
    EXPECT_EQ(buffer.size(), 0u);
    tls_.add_certificate_authority(net::buffer(front_->authorityCertificatePEM()), ec);
    tls_.set_verify_mode(ssl::verify_peer);
    auto stream = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), tls_);
    stream->set_verify_callback(ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(stream->native_handle(), host.c_str());
    stream->handshake(ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (leafPEM && !ec) {
      X509* leaf = SSL_get_peer_certificate(stream->native_handle());
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, leaf);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      leafPEM->assign(data, n);
      BIO_free(bio);
      X509_free(leaf);
      // The authority comes with the leaf.
      EXPECT_EQ(sk_X509_num(SSL_get_peer_cert_chain(stream->native_handle())), 2);
    }
    return stream;
  }

  // Reads the request's body stream in 32 KiB pieces on a thread of its
  // own once uploadGo_ is signalled, and answers "<bytes>:<sum of bytes>"
  // (or fails); uploadResult_ receives the same or the read error.
  void readUpload(const kx::URLRequest& r, std::shared_ptr<KXDataRequestController> sender) {
    std::shared_ptr<kx::InputStream> stream = r.HTTPBodyStream();
    std::lock_guard<std::mutex> lock(readersMu_);
    readers_.emplace_back([this, stream, sender, url = r.url()] {
      uploadGo_.wait();
      std::uint64_t total = 0, sum = 0;
      std::vector<std::uint8_t> piece(32 * 1024);
      kx::Error error;
      std::ptrdiff_t n = -1;
      while (stream && (n = stream->read(piece.data(), piece.size(), &error)) > 0) {
        total += n;
        for (std::ptrdiff_t i = 0; i < n; ++i) sum += piece[i];
      }
      if (n < 0) {
        uploadResult_.set_value("error:" + error.localizedDescription());
        sender->localReceiveResponse(std::nullopt, std::nullopt, error);
        return;
      }
      const std::string body = std::to_string(total) + ":" + std::to_string(sum);
      uploadResult_.set_value(body);
      sender->localReceiveResponse(kx::HTTPURLResponse(url, 200, "HTTP/1.1", {}),
                                   kx::Bytes(body.begin(), body.end()), kx::Error());
    });
    // Signalled once the reader is registered, so that it is joined.
    uploadCalled_.signal();
  }

  std::unique_ptr<Watchdog> watchdog_;
  kxtest::TempAppRoot root_;
  net::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  KXRequestDelegateRegistry registry_;
  RNCachingURLProtocol::Environment env_;
  std::shared_ptr<const RNCachingURLProtocol::Environment> previous_;
  std::shared_ptr<KXReachabilityFlagsProvider> previousFlags_;
  std::shared_ptr<FakeHandler> handler_;
  std::shared_ptr<DrivenFactory> factory_ = std::make_shared<DrivenFactory>();
  Seen seen_;
  std::mutex heldMu_;
  std::vector<std::shared_ptr<KXDataRequestController>> held_;  // guarded by heldMu_
  kx::Semaphore heldOne_;
  std::unique_ptr<KXLoopbackFront> front_;
  kx::Semaphore uploadCalled_;
  kx::Semaphore uploadGo_;
  std::promise<std::string> uploadResult_;
  std::mutex readersMu_;
  std::vector<std::thread> readers_;  // guarded by readersMu_; added on load threads
};

// ---------------------------------------------------------------------------
// Who may use the front

TEST_F(KXLoopbackFrontTest, RefusalsTable) {
  const std::string port = std::to_string(front_->port());
  const std::string host = KXServiceHost();
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"origin form", "GET /front/x HTTP/1.1\r\nHost: " + host + "\r\n" + auth() + "\r\n", 400,
       true},
      {"origin form, no secret", "GET /front/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 400, true},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + auth() + "\r\n", 400, true},
      {"https absolute form",
       "GET https://" + host + "/front/x HTTP/1.1\r\nHost: " + host + "\r\n" + auth() + "\r\n", 400,
       true},
      {"no secret", "GET http://" + host + "/front/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 407,
       false},
      {"wrong secret",
       "GET http://" + host + "/front/x HTTP/1.1\r\nHost: " + host +
           "\r\nProxy-Authorization: Basic emFydmVsbm90ZTp3cm9uZw==\r\n\r\n",
       407, false},
      {"secret as a bearer",
       "GET http://" + host + "/front/x HTTP/1.1\r\nHost: " + host +
           "\r\nProxy-Authorization: Bearer " + front_->secret() + "\r\n\r\n",
       407, false},
      {"CONNECT without secret",
       "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", 407, false},
      {"CONNECT loopback", "CONNECT 127.0.0.1:443 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT loopback range", "CONNECT 127.1.2.3:22 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT localhost", "CONNECT localhost:80 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT 10/8", "CONNECT 10.1.2.3:443 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT 172.16/12", "CONNECT 172.20.0.1:443 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT 192.168/16", "CONNECT 192.168.1.1:443 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT link-local", "CONNECT 169.254.169.254:80 HTTP/1.1\r\n" + auth() + "\r\n", 403,
       true},
      {"CONNECT unspecified", "CONNECT 0.0.0.0:80 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT v6 loopback", "CONNECT [::1]:443 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT v6 unique local", "CONNECT [fd00::1]:443 HTTP/1.1\r\n" + auth() + "\r\n", 403,
       true},
      {"CONNECT v4-mapped loopback",
       "CONNECT [::ffff:127.0.0.1]:443 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT the front's port",
       "CONNECT example.org:" + port + " HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT intercepted host, other port",
       "CONNECT " + host + ":8443 HTTP/1.1\r\n" + auth() + "\r\n", 403, true},
      {"CONNECT without port", "CONNECT " + host + " HTTP/1.1\r\n" + auth() + "\r\n", 400, true},
      {"two Proxy-Authorization fields",
       "GET http://" + host + "/front/x HTTP/1.1\r\n" + auth() + auth() + "\r\n", 400, true},
      {"a wrong and a right secret",
       "GET http://" + host +
           "/front/x HTTP/1.1\r\nProxy-Authorization: Basic emFydmVsbm90ZTp3cm9uZw==\r\n" + auth() +
           "\r\n",
       400, true},
      {"a header line without a colon",
       "GET http://" + host + "/front/x HTTP/1.1\r\n" + auth() + "no colon here\r\n\r\n", 400,
       true},
      {"a request line that is not HTTP", "HELLO THERE\r\n\r\n", 400, true},
      {"a bad chunk size in a body held whole",
       "POST http://" + host + "/qrt/api/personal/x HTTP/1.1\r\n" + auth() +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket socket = connect();
    net::write(socket, net::buffer(c.request));
    boost::beast::flat_buffer buffer;
    auto answer = readAnswer(socket, buffer, c.request.rfind("CONNECT", 0) == 0);
    EXPECT_EQ(answer.result_int(), c.status);
    if (c.status == 407) {
      EXPECT_NE(answer[http::field::proxy_authenticate], "");
    }
    if (c.closes) {
      EXPECT_TRUE(closedByFront(socket));
    }
  }
  std::lock_guard<std::mutex> lock(seen_.mu);
  EXPECT_TRUE(seen_.requests.empty());
}

TEST_F(KXLoopbackFrontTest, AConnectionStaysOpenAfter407ForTheRetry) {
  tcp::socket socket = connect();
  const std::string target = "http://" + KXServiceHost() + "/front/retry";
  net::write(socket,
             net::buffer("GET " + target + " HTTP/1.1\r\nHost: " + KXServiceHost() + "\r\n\r\n"));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(readAnswer(socket, buffer).result_int(), 407);
  net::write(socket, net::buffer("GET " + target + " HTTP/1.1\r\nHost: " + KXServiceHost() +
                                 "\r\n" + auth() + "\r\n"));
  auto answer = readAnswer(socket, buffer);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "answer:" + target);
}

TEST_F(KXLoopbackFrontTest, PeersOtherThan127001AreClosedUnanswered) {
  tcp::socket socket = connect("127.0.0.2");
  boost::system::error_code ec;
  net::write(
      socket,
      net::buffer("GET http://" + KXServiceHost() + "/front/x HTTP/1.1\r\n" + auth() + "\r\n"), ec);
  char c;
  const std::size_t n = socket.read_some(net::buffer(&c, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  std::lock_guard<std::mutex> lock(seen_.mu);
  EXPECT_TRUE(seen_.requests.empty());
}

TEST_F(KXLoopbackFrontTest, CredentialsFileIsPrivateAndNew) {
  const std::string path = root_.path() + "/front.json";
  kx::Error error;
  ASSERT_TRUE(front_->writeCredentials(path, &error)) << error.localizedDescription();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kx::Value v = objectFromJSONString(text);
  EXPECT_EQ(v["password"].stringValue(), front_->secret());
  EXPECT_EQ(v["port"].intValue(), front_->port());
  EXPECT_EQ(v["authority"].stringValue(), front_->authorityCertificatePEM());
  // An existing file (maybe another user's link) is never written through.
  EXPECT_FALSE(front_->writeCredentials(path, &error));
  EXPECT_GE(front_->secret().size(), 32u);
}

// ---------------------------------------------------------------------------
// Loads

TEST_F(KXLoopbackFrontTest, AbsoluteFormReachesTheRouterWithoutTheSecret) {
  tcp::socket socket = connect();
  const std::string target = "http://" + KXServiceHost() + "/front/plain?a=1";
  net::write(socket, net::buffer("POST " + target + " HTTP/1.1\r\nHost: " + KXServiceHost() +
                                 "\r\n" + auth() + "X-Page: yes\r\nContent-Length: 4\r\n\r\nbody"));
  boost::beast::flat_buffer buffer;
  auto answer = readAnswer(socket, buffer);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "answer:" + target);
  // A handler's answer may not be stored: the router says so, HTTP says no-store.
  EXPECT_EQ(answer[http::field::cache_control], "no-store");
  EXPECT_TRUE(answer.chunked());
  std::lock_guard<std::mutex> lock(seen_.mu);
  ASSERT_EQ(seen_.requests.size(), 1u);
  const kx::URLRequest& seen = seen_.requests[0];
  EXPECT_EQ(seen.HTTPMethod(), "POST");
  EXPECT_FALSE(seen.valueForHTTPHeaderField("Proxy-Authorization"));
  EXPECT_EQ(seen.valueForHTTPHeaderField("X-Page").value_or(""), "yes");
  ASSERT_TRUE(seen.HTTPBody());
  EXPECT_EQ(std::string(seen.HTTPBody()->begin(), seen.HTTPBody()->end()), "body");
}

TEST_F(KXLoopbackFrontTest, RequestsTheRouterDoesNotTakeAre403) {
  tcp::socket socket = connect();
  // An outside host, and a page that forges a forwarding marker.
  for (const std::string& head :
       {std::string("GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n"),
        "GET http://" + KXServiceHost() + "/front/x HTTP/1.1\r\nKX-NeedSync: \r\n"}) {
    net::write(socket, net::buffer(head + auth() + "\r\n"));
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(readAnswer(socket, buffer).result_int(), 403) << head;
  }
}

TEST_F(KXLoopbackFrontTest, InterceptedHostsEndTLSHereWithOneLeafPerHost) {
  const std::string host = KXServiceHost();
  std::string first, second;
  auto stream = tunnel(host, &first);
  ASSERT_TRUE(stream);
  boost::beast::flat_buffer buffer;
  // Two requests on one kept-alive tunnel, with their https URL.
  for (const char* path : {"/front/a?x=1", "/front/b"}) {
    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, host);
    http::write(*stream, request);
    auto answer = readAnswer(*stream, buffer);
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), "answer:https://" + host + path);
  }
  auto again = tunnel(host, &second);
  EXPECT_EQ(first, second);
  kx::Error error;
  EXPECT_EQ(front_->leafCertificatePEM(host, &error), first);
  EXPECT_EQ(front_->leafCertificatePEM("example.org", &error), "");
  // Inside a tunnel, an absolute form naming another host is refused.
  http::request<http::empty_body> request(http::verb::get, "http://example.org/", 11);
  http::write(*again, request);
  EXPECT_EQ(readAnswer(*again, buffer).result_int(), 400);
}

TEST_F(KXLoopbackFrontTest, OtherHostsAreTunnelledByteForByte) {
  // A plain TCP server that echoes what it reads, upper-cased: the bytes
  // go through untouched, in both directions.
  tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  auto served = std::async(std::launch::async, [&] {
    tcp::socket peer = acceptor.accept();
    limitWaits(peer);
    std::string got(12, '\0');
    net::read(peer, net::buffer(got));
    for (char& c : got) c = std::toupper(static_cast<unsigned char>(c));
    net::write(peer, net::buffer(got));
    return got;
  });
  KXLoopbackFront::Options options;
  options.connectTo = {"outside.example:443:127.0.0.1:" + std::to_string(port)};
  kx::Error error;
  auto front = KXLoopbackFront::start(options, &error);
  ASSERT_TRUE(front);
  tcp::socket socket(io_);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), front->port()));
  limitWaits(socket);
  net::write(socket, net::buffer("CONNECT outside.example:443 HTTP/1.1\r\nProxy-Authorization: " +
                                 front->proxyAuthorization() + "\r\n\r\nGET /\r\n\x01\x02raw"));
  std::string established(39, '\0');
  net::read(socket, net::buffer(established));
  EXPECT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
  std::string echoed(12, '\0');
  net::read(socket, net::buffer(echoed));
  EXPECT_EQ(echoed, std::string("GET /\r\n\x01\x02RAW"));
  ASSERT_EQ(served.wait_for(std::chrono::seconds(kSocketTimeoutSeconds)),
            std::future_status::ready);
}

TEST_F(KXLoopbackFrontTest, AnswersStreamAsTheyArrive) {
  tcp::socket socket = connect();
  const std::string target = "http://" + KXServiceHost() + "/qrt/api/personal/stream?keyfrom=web";
  net::write(socket, net::buffer("GET " + target + " HTTP/1.1\r\nHost: " + KXServiceHost() +
                                 "\r\n" + auth() + "\r\n"));
  ASSERT_TRUE(factory_->startedOne.wait(kSocketTimeoutSeconds));
  DrivenFactory::Started started;
  {
    std::lock_guard<std::mutex> lock(factory_->mu);
    started = factory_->started[0];
  }
  EXPECT_TRUE(started.request.valueForHTTPHeaderField("KX-NoNeedSync"));
  started.delegate->connectionDidReceiveResponse(kx::HTTPURLResponse(
      started.request.url(), 200, "HTTP/1.1", {{"Content-Length", "10"}, {"Connection", "close"}}));
  started.delegate->connectionDidReceiveData(kx::Bytes{'f', 'i', 'r', 's', 't'});
  // The head and the first piece arrive while the rest is still to come.
  http::response_parser<http::string_body> parser;
  boost::beast::flat_buffer buffer;
  http::read_header(socket, buffer, parser);
  EXPECT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.get()[http::field::cache_control], "no-store");
  EXPECT_EQ(parser.get()[http::field::connection], "");  // hop-by-hop fields stay behind
  boost::system::error_code ec;
  while (!ec && parser.get().body().size() < 5) http::read_some(socket, buffer, parser, ec);
  EXPECT_EQ(parser.get().body(), "first");
  EXPECT_FALSE(parser.is_done());
  started.delegate->connectionDidReceiveData(kx::Bytes{'s', 'e', 'c', 'o', 'n'});
  started.delegate->connectionDidFinishLoading();
  http::read(socket, buffer, parser, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(parser.get().body(), "firstsecon");
  EXPECT_TRUE(parser.is_done());
}

TEST_F(KXLoopbackFrontTest, HeldAnswersWaitWithoutBlockingOthers) {
  tcp::socket heldSocket = connect();
  const std::string host = KXServiceHost();
  net::write(heldSocket,
             net::buffer("GET http://" + host + "/front/hold HTTP/1.1\r\n" + auth() + "\r\n"));
  ASSERT_TRUE(heldOne_.wait(kSocketTimeoutSeconds));
  // Another connection is answered meanwhile.
  tcp::socket other = connect();
  net::write(other,
             net::buffer("GET http://" + host + "/front/quick HTTP/1.1\r\n" + auth() + "\r\n"));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(readAnswer(other, buffer).result_int(), 200);
  std::shared_ptr<KXDataRequestController> sender;
  {
    std::lock_guard<std::mutex> lock(heldMu_);
    sender = held_.at(0);
  }
  sender->localReceiveResponse(
      kx::HTTPURLResponse(*kx::URL::parse("http://" + host + "/front/hold"), 204, "HTTP/1.1", {}),
      std::nullopt, kx::Error());
  boost::beast::flat_buffer heldBuffer;
  EXPECT_EQ(readAnswer(heldSocket, heldBuffer).result_int(), 204);
}

TEST_F(KXLoopbackFrontTest, AFailedLoadClosesWithoutAnAnswer) {
  tcp::socket socket = connect();
  net::write(socket, net::buffer("GET http://" + KXServiceHost() + "/front/fail HTTP/1.1\r\n" +
                                 auth() + "\r\n"));
  char c;
  boost::system::error_code ec;
  EXPECT_EQ(socket.read_some(net::buffer(&c, 1), ec), 0u);
  EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
}

TEST_F(KXLoopbackFrontTest, AClientThatLeavesCancelsItsLoad) {
  {
    tcp::socket socket = connect();
    net::write(socket, net::buffer("GET http://" + KXServiceHost() +
                                   "/qrt/api/personal/poll HTTP/1.1\r\n" + auth() + "\r\n"));
    ASSERT_TRUE(factory_->startedOne.wait(kSocketTimeoutSeconds));
  }
  std::future<void> cancelled;
  {
    std::lock_guard<std::mutex> lock(factory_->mu);
    cancelled = factory_->started.at(0).connection->cancelled.get_future();
  }
  EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(kSocketTimeoutSeconds)),
            std::future_status::ready);
}

TEST_F(KXLoopbackFrontTest, StoppingTheFrontCancelsLoadsInFlight) {
  tcp::socket socket = connect();
  net::write(socket, net::buffer("GET http://" + KXServiceHost() +
                                 "/qrt/api/personal/poll HTTP/1.1\r\n" + auth() + "\r\n"));
  ASSERT_TRUE(factory_->startedOne.wait(kSocketTimeoutSeconds));
  std::future<void> cancelled;
  {
    std::lock_guard<std::mutex> lock(factory_->mu);
    cancelled = factory_->started.at(0).connection->cancelled.get_future();
  }
  front_.reset();
  EXPECT_EQ(cancelled.wait_for(std::chrono::seconds(kSocketTimeoutSeconds)),
            std::future_status::ready);
  EXPECT_TRUE(closedByFront(socket));
}

// ---------------------------------------------------------------------------
// Hosts

TEST_F(KXLoopbackFrontTest, OnlyInterceptedHostsReachTheRouterAndHandlersOnlyTheServiceHost) {
  // With the secret, a handler's path on any other host is refused: the
  // store answers the service host only.
  tcp::socket socket = connect();
  boost::beast::flat_buffer buffer;
  for (const char* host :
       {"example.invalid", "localhost", "10.1.2.3", "note.zarvel.com.evil.example"}) {
    SCOPED_TRACE(host);
    net::write(socket, net::buffer(get(std::string("http://") + host + "/front/x")));
    EXPECT_EQ(readAnswer(socket, buffer).result_int(), 403);
  }
  // An image host of the search engine: only images, fetched from outside.
  for (const std::string& head :
       {"GET http://img.qiansou.test:8080/front/x HTTP/1.1\r\n" + auth() + "\r\n",
        "POST http://img.qiansou.test/front/x HTTP/1.1\r\n" + auth() + "Content-Length: 1\r\n\r\n",
        "GET http://img.qiansou.test/front/x HTTP/1.1\r\n" + auth() +
            "Content-Length: 1\r\n\r\n"}) {
    SCOPED_TRACE(head);
    tcp::socket other = connect();
    net::write(other, net::buffer(head));
    boost::beast::flat_buffer otherBuffer;
    EXPECT_EQ(readAnswer(other, otherBuffer).result_int(), 403);
  }
  net::write(socket, net::buffer(get("http://img.qiansou.test/front/x")));
  ASSERT_TRUE(factory_->startedOne.wait(kSocketTimeoutSeconds));
  DrivenFactory::Started started;
  {
    std::lock_guard<std::mutex> lock(factory_->mu);
    started = factory_->started.at(0);
  }
  EXPECT_TRUE(started.request.valueForHTTPHeaderField("KX-OutterImage"));
  started.delegate->connectionDidReceiveResponse(
      kx::HTTPURLResponse(started.request.url(), 200, "HTTP/1.1", {}));
  started.delegate->connectionDidFinishLoading();
  EXPECT_EQ(readAnswer(socket, buffer).result_int(), 200);
  // On the loopback address, the interface's files: the store stays out.
  std::filesystem::create_directories(root_.path() + "/bundle/front");
  std::ofstream(root_.path() + "/bundle/front/x.css") << "css";
  net::write(socket, net::buffer(get("http://127.0.0.1/front/x.css")));
  auto file = readAnswer(socket, buffer);
  EXPECT_EQ(file.result_int(), 200);
  EXPECT_EQ(file.body(), "css");
  // The service host itself still reaches the handler.
  net::write(socket, net::buffer(get("http://" + KXServiceHost() + "/front/x")));
  EXPECT_EQ(readAnswer(socket, buffer).result_int(), 200);
  std::lock_guard<std::mutex> lock(seen_.mu);
  ASSERT_EQ(seen_.requests.size(), 1u);
  EXPECT_EQ(seen_.requests[0].url().host(), KXServiceHost());
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(KXLoopbackFrontTest, TheSecretAndTheTargetAreCheckedBeforeTheBody) {
  // Only the header is sent: each answer comes without waiting for a byte
  // of the 400 MiB announced.
  const std::string host = KXServiceHost();
  const std::string big = "Content-Length: 419430400\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"no secret", "POST http://" + host + "/front/x HTTP/1.1\r\n" + big, 407},
      {"not intercepted", "POST http://example.org/x HTTP/1.1\r\n" + auth() + big, 403},
      {"not taken", "POST http://" + host + "/front/x HTTP/1.1\r\nKX-NeedSync: \r\n" + auth() + big,
       403},
      {"forwarded, above the held limit",
       "POST http://" + host + "/qrt/api/personal/x HTTP/1.1\r\n" + auth() + big, 413},
      {"streamed, above the body limit",
       "POST http://" + host + "/front/upload HTTP/1.1\r\n" + auth() +
           "Content-Length: 600000000\r\n\r\n",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket socket = connect();
    net::write(socket, net::buffer(c.head));
    boost::beast::flat_buffer buffer;
    EXPECT_EQ(readAnswer(socket, buffer, true).result_int(), c.status);
    EXPECT_TRUE(closedByFront(socket));
  }
  std::lock_guard<std::mutex> lock(seen_.mu);
  EXPECT_TRUE(seen_.requests.empty());
  EXPECT_TRUE(factory_->started.empty());
}

TEST_F(KXLoopbackFrontTest, LargeBodiesStreamToTheHandlerWhichReadsThemOnAnotherThread) {
  KXLoopbackFront::Options options;
  options.bodyStreamCapacity = 64 * 1024;
  restart(options);
  // More than the kernel may hold on the way (a small send buffer here, a
  // receive buffer that may grow to 32 MiB on the front's side).
  constexpr std::size_t kSize = 48 * 1024 * 1024;
  tcp::socket socket = connect();
  socket.set_option(net::socket_base::send_buffer_size(64 * 1024));
  net::write(socket, net::buffer("POST http://" + KXServiceHost() + "/front/upload HTTP/1.1\r\n" +
                                 auth() + "Content-Length: " + std::to_string(kSize) + "\r\n\r\n"));
  // The writer sends without blocking and notes when the socket is full.
  std::mutex mu;
  std::condition_variable changed;
  bool stalled = false, done = false;
  std::uint64_t expectedSum = 0;
  for (std::size_t i = 0; i < kSize; ++i) expectedSum += static_cast<std::uint8_t>(i * 7 % 251);
  std::thread writer([&] {
    socket.non_blocking(true);
    std::vector<std::uint8_t> piece(64 * 1024);
    std::size_t sent = 0;
    while (sent < kSize) {
      const std::size_t n = std::min(piece.size(), kSize - sent);
      for (std::size_t i = 0; i < n; ++i)
        piece[i] = static_cast<std::uint8_t>((sent + i) * 7 % 251);
      std::size_t off = 0;
      while (off < n) {
        boost::system::error_code ec;
        const std::size_t w = socket.write_some(net::buffer(piece.data() + off, n - off), ec);
        if (ec == net::error::would_block) {
          {
            std::lock_guard<std::mutex> lock(mu);
            stalled = true;
          }
          changed.notify_all();
          pollfd p{socket.native_handle(), POLLOUT, 0};
          ::poll(&p, 1, -1);
          continue;
        }
        if (ec) return;
        off += w;
      }
      sent += n;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    changed.notify_all();
  });
  // The handler has the request while the body is still on its way, and
  // as long as it reads nothing, the client's writes wait.
  ASSERT_TRUE(uploadCalled_.wait(kSocketTimeoutSeconds));
  {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, std::chrono::seconds(kSocketTimeoutSeconds),
                     [&] { return stalled || done; });
    EXPECT_TRUE(stalled);
    EXPECT_FALSE(done);
  }
  uploadGo_.signal();
  writer.join();
  socket.non_blocking(false);
  boost::beast::flat_buffer buffer;
  auto answer = readAnswer(socket, buffer);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), std::to_string(kSize) + ":" + std::to_string(expectedSum));
}

TEST_F(KXLoopbackFrontTest, AStreamedBodyFailsItsReaderWhenTheClientLeaves) {
  {
    tcp::socket socket = connect();
    net::write(socket,
               net::buffer("POST http://" + KXServiceHost() + "/front/upload HTTP/1.1\r\n" +
                           auth() + "Content-Length: 8388608\r\n\r\n" + std::string(100000, 'x')));
    ASSERT_TRUE(uploadCalled_.wait(kSocketTimeoutSeconds));
  }
  uploadGo_.signal();
  std::future<std::string> result = uploadResult_.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(kSocketTimeoutSeconds)),
            std::future_status::ready);
  EXPECT_EQ(result.get().rfind("error:", 0), 0u);
}

TEST_F(KXLoopbackFrontTest, ChunkedBodiesStreamAndSmallOnesArriveWhole) {
  tcp::socket socket = connect();
  net::write(socket,
             net::buffer("POST http://" + KXServiceHost() + "/front/upload HTTP/1.1\r\n" + auth() +
                         "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  uploadGo_.signal();
  boost::beast::flat_buffer buffer;
  auto answer = readAnswer(socket, buffer);
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "5:" + std::to_string('a' + 'b' + 'c' + 'd' + 'e'));
}

// ---------------------------------------------------------------------------
// Requests in a row, and the scheme's case

TEST_F(KXLoopbackFrontTest, PipelinedRequestsAreAnsweredInOrder) {
  tcp::socket socket = connect();
  const std::string base = "http://" + KXServiceHost();
  std::string lowerScheme = front_->proxyAuthorization();
  lowerScheme.replace(0, 5, "basic");
  net::write(socket,
             net::buffer(get(base + "/front/a") + get(base + "/front/b") + "GET " + base +
                         "/front/c HTTP/1.1\r\nProxy-Authorization: " + lowerScheme + "\r\n\r\n"));
  boost::beast::flat_buffer buffer;
  for (const char* path : {"/front/a", "/front/b", "/front/c"}) {
    auto answer = readAnswer(socket, buffer);
    EXPECT_EQ(answer.result_int(), 200) << path;
    EXPECT_EQ(answer.body(), "answer:" + base + path);
  }
}

// ---------------------------------------------------------------------------
// Time limits and caps

TEST_F(KXLoopbackFrontTest, IdleSlowAndHalfOpenConnectionsAreClosed) {
  KXLoopbackFront::Options options;
  options.headerTimeout = 0.2;
  options.idleTimeout = 0.2;
  options.handshakeTimeout = 0.2;
  restart(options);
  // A poll the push-server handler holds, from before the others.
  tcp::socket held = connect();
  net::write(held, net::buffer(get("http://" + KXServiceHost() + "/pushserver3/client")));
  ASSERT_TRUE(heldOne_.wait(kSocketTimeoutSeconds));
  EXPECT_EQ(front_->counts().heldPolls, 1u);

  tcp::socket idle = connect();
  tcp::socket slow = connect();
  net::write(slow,
             net::buffer("GET http://" + KXServiceHost() + "/front/x HTTP/1.1\r\nHost: x\r\n"));
  tcp::socket afterAnswer = connect();
  net::write(afterAnswer, net::buffer(get("http://" + KXServiceHost() + "/front/x")));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(readAnswer(afterAnswer, buffer).result_int(), 200);
  tcp::socket handshake = connect();
  net::write(handshake,
             net::buffer("CONNECT " + KXServiceHost() + ":443 HTTP/1.1\r\n" + auth() + "\r\n"));
  EXPECT_EQ(readAnswer(handshake, buffer, true).result_int(), 200);
  for (tcp::socket* s : {&idle, &slow, &afterAnswer, &handshake}) EXPECT_TRUE(closedByFront(*s));

  // The held poll outlived them all and is still answered.
  std::shared_ptr<KXDataRequestController> sender;
  {
    std::lock_guard<std::mutex> lock(heldMu_);
    sender = held_.at(0);
  }
  sender->localReceiveResponse(
      kx::HTTPURLResponse(*kx::URL::parse("http://x/"), 200, "HTTP/1.1", {}), std::nullopt,
      kx::Error());
  boost::beast::flat_buffer heldBuffer;
  EXPECT_EQ(readAnswer(held, heldBuffer).result_int(), 200);
}

TEST_F(KXLoopbackFrontTest, ConnectionsAreCappedAndHeldPollsCountedApart) {
  KXLoopbackFront::Options options;
  options.maxUnauthenticated = 2;
  options.maxConnections = 3;
  restart(options);
  // Silent connections: the oldest goes for each new one beyond two.
  tcp::socket first = connect();
  tcp::socket second = connect();
  tcp::socket third = connect();
  EXPECT_TRUE(closedByFront(first));
  const std::string url = "http://" + KXServiceHost() + "/front/x";
  boost::beast::flat_buffer buffer;
  for (tcp::socket* s : {&second, &third}) {
    net::write(*s, net::buffer(get(url)));
    EXPECT_EQ(readAnswer(*s, buffer).result_int(), 200);
  }
  // A held poll is not one of the three.
  tcp::socket held = connect();
  net::write(held, net::buffer(get("http://" + KXServiceHost() + "/pushserver3/client")));
  ASSERT_TRUE(heldOne_.wait(kSocketTimeoutSeconds));
  tcp::socket fourth = connect();
  net::write(fourth, net::buffer(get(url)));
  EXPECT_EQ(readAnswer(fourth, buffer).result_int(), 200);
  // Three open besides the poll: a new one is closed at once.
  tcp::socket beyond = connect();
  EXPECT_TRUE(closedByFront(beyond));
  EXPECT_EQ(front_->counts().heldPolls, 1u);
}

// ---------------------------------------------------------------------------
// Leaves

TEST_F(KXLoopbackFrontTest, LeavesOfNamesNotAllowedAreBounded) {
  KXLoopbackFront::Options options;
  options.maxLeaves = 2;
  restart(options);
  std::string a1, a2;
  tunnel("a.qiansou.test", &a1);
  tunnel("b.qiansou.test");
  tunnel("c.qiansou.test");
  EXPECT_EQ(front_->counts().leaves, 2u);
  tunnel("a.qiansou.test", &a2);  // the least recently used went, so a new leaf
  EXPECT_FALSE(a1.empty());
  EXPECT_NE(a1, a2);
}

TEST_F(KXLoopbackFrontTest, ALeafTheViewWasAllowedStaysAndItsQuestionBlocksNobody) {
  struct Asked {
    std::mutex mu;
    std::vector<std::string> hosts;
    std::vector<std::function<void(bool)>> answers;
    kx::Semaphore one;
  };
  auto asked = std::make_shared<Asked>();
  KXLoopbackFront::Options options;
  options.maxLeaves = 1;
  options.allowLeaf = [asked](const std::string& host, const std::string& pem,
                              std::function<void(bool)> done) {
    EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    {
      std::lock_guard<std::mutex> lock(asked->mu);
      asked->hosts.push_back(host);
      asked->answers.push_back(std::move(done));
    }
    asked->one.signal();
  };
  restart(options);
  // While the question is open, the front answers others.
  auto allowed = std::async(std::launch::async, [&] {
    std::string pem;
    tunnel("allowed.qiansou.test", &pem);
    return pem;
  });
  ASSERT_TRUE(asked->one.wait(kSocketTimeoutSeconds));
  tcp::socket other = connect();
  net::write(other, net::buffer(get("http://" + KXServiceHost() + "/front/x")));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(readAnswer(other, buffer).result_int(), 200);
  {
    std::lock_guard<std::mutex> lock(asked->mu);
    asked->answers.at(0)(true);
  }
  const std::string first = allowed.get();
  ASSERT_FALSE(first.empty());
  // A refused leaf: no tunnel.
  tcp::socket refused = connect();
  net::write(refused,
             net::buffer("CONNECT refused.qiansou.test:443 HTTP/1.1\r\n" + auth() + "\r\n"));
  ASSERT_TRUE(asked->one.wait(kSocketTimeoutSeconds));
  {
    std::lock_guard<std::mutex> lock(asked->mu);
    asked->answers.at(1)(false);
  }
  EXPECT_EQ(readAnswer(refused, buffer, true).result_int(), 502);
  // Other names come and go; the allowed one keeps its leaf without asking again.
  kx::Error error;
  for (const char* name : {"x.qiansou.test", "y.qiansou.test", "z.qiansou.test"})
    EXPECT_FALSE(front_->leafCertificatePEM(name, &error).empty());
  std::string again;
  tunnel("allowed.qiansou.test", &again);
  EXPECT_EQ(again, first);
  std::lock_guard<std::mutex> lock(asked->mu);
  EXPECT_EQ(asked->hosts,
            (std::vector<std::string>{"allowed.qiansou.test", "refused.qiansou.test"}));
}

}  // namespace
