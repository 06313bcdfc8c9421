/*
 * Checks that the HTTP client turns down any URL whose scheme is not https, and that threads
 * asking for the shared client at once all get the same object.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/http.h"

namespace {

TEST(Http, RefusesPlainHttpBeforeConnecting) {
  http::Client client;
  // Nothing listens on this port; the refusal must come before any attempt to connect.
  auto r = client.get("http://127.0.0.1:9/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refusing a request that is not https");
  // The scheme must match as a whole, so "httpsx" is refused, while letter case is ignored.
  for (const char* url : {"ftp://x", "file:///etc/passwd", "HTTP://x", "httpsx://x"})
    EXPECT_FALSE(client.get(url).ok()) << url;
  EXPECT_TRUE(http::is_https("HTTPS://x"));
}

TEST(Http, SharedClientIsBuiltOnce) {
  std::vector<const http::Client*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = http::shared_client(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* c : seen) EXPECT_EQ(c, seen[0]);
}

}  // namespace
