#include <gtest/gtest.h>

#include "Logging/Logger.h"

TEST(Logger, GetLoggerIsNeverNull) { EXPECT_NE(Logging::GetLogger(), nullptr); }
