// The HTTPS client against a real server on 127.0.0.1 with a certificate authority made here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    server_->start();
  }

  http::Client trusting(http::Options o = {}) {
    o.ca_file = server_->ca_file();
    return http::Client(o);
  }

  testsupport::TempHome home_;
  std::unique_ptr<testsupport::HttpsServer> server_;
  std::atomic<int> hits_{0};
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

TEST_F(HttpClient, BodyCapAndTimeLimit) {
  http::Options small;
  small.max_body = 1024;
  auto capped = trusting(small).get(server_->base_url() + "/big");
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "response body exceeds 1024 bytes");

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

}  // namespace
