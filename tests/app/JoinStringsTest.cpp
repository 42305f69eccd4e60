// joinStrings: the separator between neighbours only, whatever the elements.

#include "app/zqJoinStrings.h"

#include <gtest/gtest.h>

namespace {

struct JoinCase {
    const char* name;
    std::vector<std::string> strings;
    const char* separator;
    const char* joined;
};

// PrintTo makes gtest show a failing case by its name instead of the raw bytes of the struct.
void PrintTo(const JoinCase& c, std::ostream* os)
{
    *os << c.name;
}

class JoinStrings : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinStrings, PutsTheSeparatorBetweenNeighboursOnly)
{
    EXPECT_EQ(joinStrings(GetParam().strings, GetParam().separator), GetParam().joined);
}

// The last argument names each instance after its case, for example
// Cases/JoinStrings.PutsTheSeparatorBetweenNeighboursOnly/ThreeInOrder. Because of that, the case
// names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, JoinStrings, ::testing::Values(
    JoinCase{"NoneGivesEmpty", {}, " ", ""},
    JoinCase{"OneStandsAlone", {"-a"}, " ", "-a"},
    JoinCase{"ThreeInOrder", {"-extra", "--zqlink", "zq://x"}, " ", "-extra --zqlink zq://x"},
    JoinCase{"EmptyElementsKeepTheirSeparators", {"", "a", ""}, ", ", ", a, "},
    JoinCase{"EmptySeparator", {"a", "b"}, "", "ab"}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

} // namespace
