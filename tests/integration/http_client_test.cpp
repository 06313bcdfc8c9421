// The HTTPS client against a real server on 127.0.0.1 with a certificate authority made here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http/http.h"
#include "support/https_server.h"
#include "support/temp_home.h"

namespace {

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testsupport::HttpsServer>(home_.root() / "tls");
    auto& r = server_->routes();
    r.Get("/hello", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("hello", "text/plain");
    });
    r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(64 * 1024, 'x'), "text/plain");
    });
    r.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds{1500});
      res.set_content("late", "text/plain");
    });
    r.Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:9/hello");
    });
    r.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_->base_url() + "/hello");
    });
    r.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 202;
      res.set_content(req.body + "|" + req.get_header_value("X-Probe"), "text/plain");
    });
    r.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
      res.status = 401;
      res.set_content("{\"error\":\"token expired\"}" + std::string(64 * 1024, ' '), "application/json");
    });
    // Some bytes, then nothing until the test ends.
    r.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        wait_for_release(std::chrono::seconds{60});
        sink.done();
        return true;
      });
    });
    // A byte every 100 ms until the test ends: never stalls, never finishes. (Not a text type, so
    // the server sends each byte as it comes instead of compressing the stream.)
    r.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        if (wait_for_release(std::chrono::milliseconds{100})) {
          sink.done();
          return true;
        }
        return sink.write(".", 1);
      });
    });
    // The status line and a Content-Length of 100, eight bytes of body, then the connection closes.
    r.Get("/cut", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.get_param_value("status"));
      res.set_content_provider(100, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("12345678", 8);
        return false;
      });
    });
    r.Get("/redirect", redirect_handler);
    r.Post("/redirect", redirect_handler);
    r.Get("/whoami",
          [this](const httplib::Request& req, httplib::Response& res) { record(req, res, "here"); });
    r.Post("/whoami",
           [this](const httplib::Request& req, httplib::Response& res) { record(req, res, "here"); });
    r.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // A connection may carry any number of requests and wait long between them, so only the
    // client decides whether one is reused.
    r.set_keep_alive_max_count(1000);
    r.set_keep_alive_timeout(60);
    server_->start();

    // Another origin under the same authority: reachable and trusted, so only the policy keeps
    // the client away from it.
    other_ = std::make_unique<testsupport::HttpsServer>(server_->certificates());
    other_->routes().Get("/whoami", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, res, "other");
    });
    other_->start();
  }

  // Redirects to ?to= with status ?code= (302 by default).
  static void redirect_handler(const httplib::Request& req, httplib::Response& res) {
    int code = req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
    res.set_redirect(req.get_param_value("to"), code);
  }

  // Notes which server saw which method and Authorization header.
  void record(const httplib::Request& req, httplib::Response& res, const std::string& who) {
    std::lock_guard g(seen_mutex_);
    seen_.push_back(who + " " + req.method + " auth=" + req.get_header_value("Authorization") +
                    " body=" + req.body);
    res.set_content(who, "text/plain");
  }
  std::vector<std::string> seen() {
    std::lock_guard g(seen_mutex_);
    return seen_;
  }

  void TearDown() override {
    {
      std::lock_guard g(release_mutex_);
      released_ = true;
    }
    release_.notify_all();
  }

  // True once the test has ended.
  bool wait_for_release(std::chrono::milliseconds limit) {
    std::unique_lock l(release_mutex_);
    return release_.wait_for(l, limit, [this] { return released_; });
  }

  http::Client trusting(http::Options o = {}) {
    o.ca_file = server_->ca_file();
    return http::Client(o);
  }

  testsupport::TempHome home_;
  std::unique_ptr<testsupport::HttpsServer> server_;
  std::unique_ptr<testsupport::HttpsServer> other_;
  std::atomic<int> hits_{0};
  std::mutex seen_mutex_;
  std::vector<std::string> seen_;
  std::mutex release_mutex_;
  std::condition_variable release_;
  bool released_ = false;
};

TEST_F(HttpClient, GetsAndPostsOverVerifiedTls) {
  auto client = trusting();
  auto r = client.get(server_->base_url() + "/hello");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("content-type"), "text/plain");

  http::Request post;
  post.method = "POST";
  post.url = server_->base_url() + "/echo";
  post.body = "{\"a\":1}";
  post.headers = {{"X-Probe", "yes"}, {"Content-Type", "application/json"}};
  auto p = client.send(post);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->status, 202);
  EXPECT_EQ(p->body, "{\"a\":1}|yes");
}

// Batches to one host go over one connection; requests at the same time each get a working one,
// and afterwards the next batch again needs no new connection.
TEST_F(HttpClient, SequentialRequestsReuseOneConnection) {
  auto client = trusting();
  http::Request post;
  post.method = "POST";
  post.url = server_->base_url() + "/echo";
  post.body = "batch";
  for (int i = 0; i < 6; ++i) {
    auto r = i % 2 ? client.send(post) : client.get(server_->base_url() + "/hello");
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(server_->connections(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (auto r = client.get(server_->base_url() + "/hello"); r.ok() && r->body == "hello") ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  const auto after_parallel = server_->connections();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.get(server_->base_url() + "/hello").ok());
  EXPECT_EQ(server_->connections(), after_parallel);
}

TEST_F(HttpClient, AnUntrustedCertificateIsRefused) {
  http::Client system_store;  // the test authority is not in the system store
  auto r = system_store.get(server_->base_url() + "/hello");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(HttpClient, RedirectsStayOnHttps) {
  auto client = trusting();
  auto down = client.get(server_->base_url() + "/to-http");
  EXPECT_FALSE(down.ok());
  auto up = client.get(server_->base_url() + "/to-https");
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(up->body, "hello");
}

// The Authorization header goes with a redirect only to the same origin; anywhere else the
// redirect is refused before a connection is made.
TEST_F(HttpClient, RedirectsFollowOnlyTheSameOrigin) {
  const std::string here = server_->base_url();
  const std::string port = here.substr(here.rfind(':') + 1);
  const std::string elsewhere = other_->base_url();
  struct Case {
    std::string method;
    std::string to;
    int code;
    std::string outcome;  // the body, or the error
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"GET", "/whoami", 302, "here", {"here GET auth=Bearer t0k body="}},
      {"GET", here + "/whoami", 301, "here", {"here GET auth=Bearer t0k body="}},
      {"GET",
       "https://localhost:" + port + "/whoami",
       302,
       "error: refusing a redirect to another origin",
       {}},
      {"GET", elsewhere + "/whoami", 307, "error: refusing a redirect to another origin", {}},
      {"GET",
       "http://127.0.0.1:" + port + "/whoami",
       302,
       "error: refusing a redirect that is not https",
       {}},
      {"POST", "/whoami", 303, "here", {"here GET auth=Bearer t0k body="}},
      {"POST", "/whoami", 307, "here", {"here POST auth=Bearer t0k body=payload"}},
      {"POST", elsewhere + "/whoami", 308, "error: refusing a redirect to another origin", {}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard g(seen_mutex_);
      seen_.clear();
    }
    http::Request req;
    req.method = c.method;
    req.url = here + "/redirect?code=" + std::to_string(c.code) +
              "&to=" + httplib::detail::encode_query_param(c.to);
    req.headers = {{"Authorization", "Bearer t0k"}};
    if (c.method == "POST") req.body = "payload";
    auto r = trusting().send(req);
    EXPECT_EQ(r.ok() ? r->body : "error: " + r.error(), c.outcome)
        << c.method << " " << c.code << " " << c.to;
    EXPECT_EQ(seen(), c.seen) << c.method << " " << c.code << " " << c.to;
  }
}

TEST_F(HttpClient, RedirectsCanBeTurnedOffAndAreBounded) {
  http::Options none;
  none.redirects = http::Redirects::none;
  auto r = trusting(none).get(server_->base_url() + "/redirect?to=/whoami");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/whoami");
  EXPECT_TRUE(seen().empty());

  auto loop = trusting().get(server_->base_url() + "/loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error(), "too many redirects");

  EXPECT_TRUE(http::same_origin("https://a.example/x", "HTTPS://A.example:443/y?z"));
  EXPECT_FALSE(http::same_origin("https://a.example/x", "https://a.example:8443/x"));
  EXPECT_FALSE(http::same_origin("https://a.example/x", "http://a.example/x"));
  EXPECT_FALSE(http::same_origin("https://a.example/x", "not a url"));
}

TEST_F(HttpClient, BodyCapKeepsTheStatusAndTheFirstBytes) {
  http::Options small;
  small.max_body = 1024;
  auto capped = trusting(small).get(server_->base_url() + "/big");
  ASSERT_TRUE(capped.ok()) << capped.error();
  EXPECT_EQ(capped->status, 200);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->body, std::string(1024, 'x'));

  // A long error body stays an error the caller can read, not a transport failure.
  small.max_body = 16;
  auto denied = trusting(small).get(server_->base_url() + "/denied");
  ASSERT_TRUE(denied.ok()) << denied.error();
  EXPECT_EQ(denied->status, 401);
  EXPECT_TRUE(denied->truncated);
  EXPECT_EQ(denied->body, "{\"error\":\"token ");

  auto whole = trusting().get(server_->base_url() + "/denied");
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 25u + 64 * 1024);
}

TEST_F(HttpClient, StallLimitAndDeadline) {
  http::Options watchful;
  watchful.stall_limit = std::chrono::milliseconds{300};
  auto stalled = trusting(watchful).get(server_->base_url() + "/stall");
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), "request stalled: nothing arrived for 300 ms");

  // Bytes keep coming, so only the total deadline ends it.
  http::Options bounded;
  bounded.stall_limit = std::chrono::milliseconds{1500};
  bounded.timeout = std::chrono::milliseconds{3000};
  auto endless = trusting(bounded).get(server_->base_url() + "/trickle");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "request timed out");
}

TEST_F(HttpClient, TimeLimit) {
  http::Options quick;
  quick.timeout = std::chrono::milliseconds{300};
  auto slow = trusting(quick).get(server_->base_url() + "/slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "request timed out");

  http::Request per_request;
  per_request.url = server_->base_url() + "/slow";
  per_request.timeout = std::chrono::milliseconds{200};
  EXPECT_FALSE(trusting().send(per_request).ok());
}

// A header holding a line break would end the header early and smuggle in one of its own; a NUL
// would cut it. Both are refused before any connection, whoever the caller.
TEST_F(HttpClient, HeadersWithLineBreaksOrNulAreRefusedBeforeConnecting) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string header, value;
  };
  const Case cases[] = {
      {"CR LF in a value", "Authorization", "Bearer abc\r\nX-Injected: yes"},
      {"CR in a value", "Authorization", "Bearer abc\rX"},
      {"LF in a value", "Authorization", "Bearer abc\nX-Injected: yes"},
      {"NUL in a value", "Authorization", "Bearer abc\0def"s},
      {"CR in a name", "X-A\rb", "v"},
      {"LF in a name", "X-Injected: yes\nX-A", "v"},
      {"NUL in a name", "X-A\0b"s, "v"},
  };
  auto client = trusting();
  for (const auto& c : cases) {
    http::Request request;
    request.url = server_->base_url() + "/whoami";
    request.headers = {{"Accept", "text/plain"}, {c.header, c.value}};
    auto sent = client.send(request);
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_EQ(sent.error(), "refusing a request header that holds a line break or a NUL character") << c.name;
    EXPECT_FALSE(client.exchange(request).ok()) << c.name;
  }
  EXPECT_TRUE(seen().empty());

  // The same header without the break goes through.
  http::Request fine;
  fine.url = server_->base_url() + "/whoami";
  fine.headers = {{"Authorization", "Bearer abc X-Injected: yes"}};
  ASSERT_TRUE(client.send(fine).ok());
  EXPECT_EQ(seen(), (std::vector<std::string>{"here GET auth=Bearer abc X-Injected: yes body="}));
}

// Once the headers are in, a body that breaks off keeps its status beside the client's text; send
// still fails as a whole for the callers that only want finished transfers.
TEST_F(HttpClient, ABodyCutShortKeepsItsStatus) {
  auto client = trusting();
  for (int status : {200, 401, 500}) {
    const std::string url = server_->base_url() + "/cut?status=" + std::to_string(status);
    http::Request request;
    request.url = url;
    auto got = client.exchange(request);
    ASSERT_TRUE(got.ok()) << status << ": " << got.error();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, "12345678") << status;  // what came before the cut
    // A cut, not one of the client's own kinds (its wording is libcurl's, which may change).
    EXPECT_FALSE(got->transfer_error.empty()) << status;
    EXPECT_NE(got->transfer_error, "request timed out") << status;
    EXPECT_EQ(got->transfer_error.find("request stalled"), std::string::npos) << status;
    auto sent = client.send(request);
    ASSERT_FALSE(sent.ok()) << status;
    EXPECT_EQ(sent.error(), got->transfer_error);
  }
  // Nothing arrived in time: no status to keep.
  http::Request late;
  late.url = server_->base_url() + "/slow";
  late.timeout = std::chrono::milliseconds{200};
  auto none = client.exchange(late);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "request timed out");
  // A stall after the first bytes keeps the status too.
  http::Options watchful;
  watchful.stall_limit = std::chrono::milliseconds{300};
  watchful.ca_file = server_->ca_file();
  http::Request stall;
  stall.url = server_->base_url() + "/stall";
  auto stalled = http::Client(watchful).exchange(stall);
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  EXPECT_EQ(stalled->status, 200);
  EXPECT_EQ(stalled->transfer_error, "request stalled: nothing arrived for 300 ms");
}

}  // namespace
