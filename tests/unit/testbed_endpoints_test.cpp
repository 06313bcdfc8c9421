// The end-to-end build's endpoint file: members replace the defaults, nothing else does.
#include <gtest/gtest.h>

#include "testbed/endpoints_file.h"

namespace {

// The ASSERT on defaults.fx comes first because the later equality would also hold for two empty
// strings. An empty object is a valid file: each default comes back as it was, and ca_file stays
// unset.
TEST(TestbedEndpoints, MembersReplaceOnlyWhatTheyName) {
  app::Endpoints defaults = app::production_endpoints();
  ASSERT_FALSE(defaults.fx.empty());
  auto none = testbed::parse_endpoints("{}", defaults);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->fx, defaults.fx);
  EXPECT_FALSE(none->ca_file);

  // All seven members are given at once, each https address with its own port from 4431 to 4435,
  // so a value stored under the wrong member shows up as a mismatch.
  auto all = testbed::parse_endpoints(R"({"fx":"https://127.0.0.1:4431","oauth":"https://127.0.0.1:4432",
      "releases":"https://127.0.0.1:4433","feed":"https://127.0.0.1:4434/feed.json",
      "telemetry":"https://127.0.0.1:4435","ca_file":"/tmp/ca.pem","updater_pubkey":"UldL"})",
                                      defaults);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->fx, "https://127.0.0.1:4431");
  EXPECT_EQ(all->oauth, "https://127.0.0.1:4432");
  EXPECT_EQ(all->releases, "https://127.0.0.1:4433");
  EXPECT_EQ(all->feed, "https://127.0.0.1:4434/feed.json");
  EXPECT_EQ(all->telemetry, "https://127.0.0.1:4435");
  EXPECT_EQ(all->ca_file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(all->updater_pubkey, "UldL");
}

TEST(TestbedEndpoints, AFileThatCouldLeaveATestOnProductionIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "the endpoint file is not JSON: "},
      {"[]", "the endpoint file is not a JSON object"},
      {R"({"fxx":"https://127.0.0.1:1"})", "endpoint file: unknown member \"fxx\""},
      {R"({"fx":"http://127.0.0.1:1"})", "endpoint file: \"fx\" is not an https address"},
      {R"({"ca_file":null})", "endpoint file: \"ca_file\" is not a string"},
  };
  for (const auto& [text, error] : cases) {
    auto r = testbed::parse_endpoints(text, app::production_endpoints());
    ASSERT_FALSE(r.ok()) << text;
    // rfind with position 0 can match only at the start, so this is a prefix test. The first case
    // needs that: its expected text stops after the colon, and whatever detail follows is left
    // open.
    EXPECT_EQ(r.error().rfind(error, 0), 0u) << text << " -> " << r.error();
  }
}

}  // namespace
