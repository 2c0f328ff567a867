/*
 * Checks filter matching, line rendering and capture without installing the logger.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

namespace vonu_dozi_log {
namespace {

TEST(LogFilter, DefaultGivesDebugForOwnModulesAndInfoElsewhere) {
  auto f = *Filter::parse(Filter::kDefault);
  // vonu_dozi=debug matches this target as a prefix and beats the untargeted info.
  EXPECT_TRUE(f.enabled(Level::debug, "vonu_dozi_app::connect"));
  EXPECT_FALSE(f.enabled(Level::trace, "vonu_dozi_app::connect"));
  // Only the untargeted info directive matches here, so debug is off.
  EXPECT_FALSE(f.enabled(Level::debug, "kelm_relay"));
  EXPECT_TRUE(f.enabled(Level::info, "kelm_relay"));
}

TEST(LogFilter, SingleLevelAppliesToEveryTarget) {
  auto f = *Filter::parse("warn");
  EXPECT_FALSE(f.enabled(Level::info, "vonu_dozi_tunnel::tunnel"));
  EXPECT_TRUE(f.enabled(Level::warn, "vonu_dozi_tunnel::tunnel"));
  EXPECT_TRUE(f.enabled(Level::error, "kelm_pairing"));
}

TEST(LogFilter, LongestPrefixWins) {
  auto f = *Filter::parse("vonu_dozi=debug,vonu_dozi_tunnel::rekey=trace,vonu_dozi_tunnel=warn");
  EXPECT_TRUE(f.enabled(Level::trace, "vonu_dozi_tunnel::rekey"));
  EXPECT_FALSE(f.enabled(Level::info, "vonu_dozi_tunnel::tunnel"));
  EXPECT_TRUE(f.enabled(Level::debug, "vonu_dozi_app"));
  // Every directive here has a target, so kelm_relay matches none and even error is off.
  EXPECT_FALSE(f.enabled(Level::error, "kelm_relay"));  // no directive matches
}

TEST(LogFilter, UnparsableTextIsRejected) {
  // These are rejected for: no text, an unknown level, an unknown level after '=', an empty
  // target, and a space in the target.
  for (const char* bad : {"", "loud", "vonu_dozi=loud", "=debug", "a b=info"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

TEST(LogRender, FieldsFollowTheMessageAsKeyValue) {
  // WARN is padded to five characters, the value with a space is quoted, and 3 is formatted as a
  // number.
  EXPECT_EQ(render(Level::warn, "vonu_dozi_tunnel::tunnel", "udp recv error",
                   {{"error", "io: boom"}, {"n", 3}}),
            " WARN vonu_dozi_tunnel::tunnel: udp recv error error=\"io: boom\" n=3");
}

TEST(LogCapture, RecordsEventsWhateverTheFilter) {
  Capture cap;
  VD_LOG(Level::trace, "vonu_dozi_tunnel::tunnel", "ignoring non-WG UDP packet of 1 bytes");
  auto r = cap.find("ignoring non-WG UDP packet of 1 bytes", "vonu_dozi_tunnel::tunnel");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].level, Level::trace);
}

}  // namespace
}  // namespace vonu_dozi_log
