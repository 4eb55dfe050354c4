#pragma once

#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

// Names the cases of a parameterised test after their `name` field.
struct ByName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
        return info.param.name;
    }
};

}  // namespace TestSupport
