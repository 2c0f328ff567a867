#include <gtest/gtest.h>
#include "crypto/crypto.hpp"
TEST(Crypto, Placeholder) { EXPECT_EQ(vonu_dozi_crypto::counter_nonce(1)[4], 1); }
