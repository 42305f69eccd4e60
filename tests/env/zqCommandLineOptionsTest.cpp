/*
 * Table tests for zqCommandLineOptions::parse, which recognises --quit, --noflash, "--zqlink
 * <value>" and arguments starting with -psn. Each recognised option is stored and removed from
 * argv, the rest move down to close the gaps, and argc shrinks to match. The options live in a
 * single instance, which also keeps every argument and the ones left over. argv[0] is never
 * examined.
 */
#include "env/zqCommandLineOptions.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

// arguments is what parse receives, left is argv afterwards, and the rest are the option values
// expected to be stored.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments; // the program path first
    std::vector<std::string> left;      // argv after parsing, the program path first
    bool quit;
    bool noFlash;
    std::string link;
    std::string psn;
};

// A case shows as its name in test lists and failure messages, not as bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os)
{
    *os << c.name;
}

// The options are one instance per process; each case runs in a process of its own.
class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, RecognisesFourOptionsAndHandsTheRestOn)
{
    const CommandLineCase& c = GetParam();
    // argv points into storage, so storage must outlive every use of argv.
    std::vector<std::string> storage = c.arguments;
    std::vector<char*> argv;
    for (std::string& argument : storage)
        argv.push_back(&argument[0]);
    // A sentinel after the last element shows whether argv[argc] was written.
    char sentinel[] = "sentinel";
    // The sentinel sits at argv[argc], as a real argv's terminator would.
    argv.push_back(sentinel);
    int argc = static_cast<int>(storage.size());

    EXPECT_TRUE(zqCommandLineOptions::parse(&argc, argv.data()));

    const zqCommandLineOptions& options = zqCommandLineOptions::instance();
    ASSERT_EQ(argc, static_cast<int>(c.left.size()));
    for (int i = 0; i < argc; ++i)
        EXPECT_EQ(argv[i], c.left[i]) << i;
    // When arguments were removed, parse writes a null at the new end; when none were, argv[argc]
    // must still be the sentinel.
    if (argc < static_cast<int>(c.arguments.size()))
        EXPECT_EQ(argv[argc], nullptr);
    else
        EXPECT_EQ(argv[argc], sentinel);
    EXPECT_EQ(options.mQuit, c.quit);
    EXPECT_EQ(options.mNoFlash, c.noFlash);
    EXPECT_EQ(options.mZQLink, c.link);
    EXPECT_EQ(options.mPsn, c.psn);
    // No case here sets the port, so it must stay 0.
    EXPECT_EQ(options.mPort, 0);
    EXPECT_EQ(options.mAllArguments, c.arguments);
    EXPECT_EQ(options.mRemainingArguments, std::vector<std::string>(c.left.begin() + 1, c.left.end()));
}

// --zqlink takes the next argument whatever it looks like, so "--zqlink --quit" leaves quit unset.
// A second --zqlink or -psn replaces the first. A --zqlink with no following argument stores
// nothing. Options must match exactly and in lower case, and a joined "--zqlink=L" stays in argv
// as it is.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::Values(
    CommandLineCase{"FlagsLinkAndPassedOnArguments", {"/bin/zqhub", "--noflash", "a", "--zqlink", "L", "b"},
                    {"/bin/zqhub", "a", "b"}, false, true, "L", ""},
    CommandLineCase{"LinkWithoutValueStoresNothing", {"/bin/zqhub", "b", "--zqlink"},
                    {"/bin/zqhub", "b"}, false, false, "", ""},
    CommandLineCase{"LinkValueMayLookLikeAnOption", {"/bin/zqhub", "--zqlink", "--quit"},
                    {"/bin/zqhub"}, false, false, "--quit", ""},
    CommandLineCase{"LastLinkWins", {"/bin/zqhub", "--zqlink", "x", "--zqlink", "y"},
                    {"/bin/zqhub"}, false, false, "y", ""},
    CommandLineCase{"PsnIsStoredWholeAndRemoved", {"/bin/zqhub", "-psn_0_12345", "c", "-psn_0_6"},
                    {"/bin/zqhub", "c"}, false, false, "", "-psn_0_6"},
    CommandLineCase{"QuitRepeatedStaysSet", {"/bin/zqhub", "--quit", "--quit"},
                    {"/bin/zqhub"}, true, false, "", ""},
    CommandLineCase{"UpperCaseAndJoinedValuesAreNotRecognised",
                    {"/bin/zqhub", "--QUIT", "--zqlink=L", "--NoFlash", "-profile", "/p"},
                    {"/bin/zqhub", "--QUIT", "--zqlink=L", "--NoFlash", "-profile", "/p"}, false, false, "", ""},
    CommandLineCase{"NothingRecognisedLeavesArgvAlone", {"/bin/zqhub", "x", "y"},
                    {"/bin/zqhub", "x", "y"}, false, false, "", ""},
    CommandLineCase{"ProgramPathIsNeverExamined", {"--quit"}, {"--quit"}, false, false, "", ""}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return std::string(info.param.name); });

TEST(CommandLineOptions, SetZQLinkReplacesTheLink)
{
    // The second call replaces the first link rather than adding to it.
    zqCommandLineOptions::instance().setZQLink("zq://first");
    zqCommandLineOptions::instance().setZQLink("zq://second");
    EXPECT_EQ(zqCommandLineOptions::instance().mZQLink, "zq://second");
}

} // namespace
