#include <gtest/gtest.h>

#include "harness.h"

using namespace harness;

TEST(Startup, MissingDevicePrintsHelpWithStatusOne) {
    std::string err;
    EXPECT_EQ(run_to_end({}, &err), 1);
    EXPECT_EQ(err.rfind("Usage: " KESTRO_BINARY " <option(s)> <serial port>\n", 0), 0u) << err;
}
