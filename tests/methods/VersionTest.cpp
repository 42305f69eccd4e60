// "version" over real loopback TCP, with the suite's application.ini in a
// fake installation.

#include "methods/zqMethodVersion.h"
#include "support/EnvInstallation.h"
#include "support/HubHarness.h"

#include <gtest/gtest.h>

using namespace zqtest;

namespace {

std::string askVersion(HubHarness& harness)
{
    // The instance name is built from the harness's port, and the fixed id 4 lets callers compare
    // the raw answer line as exact text.
    auto client = harness.connectAndRegister("app", "v" + std::to_string(harness.port()));
    std::string line;
    EXPECT_TRUE(client->sendJson(makeRequest(4, "version", "#zqhub")));
    EXPECT_TRUE(client->readLine(line));
    return line;
}

EnvInstallation::Options withIni(bool present, const std::string& text)
{
    EnvInstallation::Options options;
    // applicationIni chooses whether the file is written at all, and applicationIniText gives its
    // content when it is.
    options.applicationIni = present;
    options.applicationIniText = text;
    return options;
}

} // namespace

TEST(VersionTest, AnswersTheVersionOfApplicationIniAndKeepsIt)
{
    EnvInstallation installation(withIni(true, "[App]\nName=Suite\nVendor=Vendor\nVersion=3.4.5.6\n"));
    installation.init();
    HubHarness harness({zqMethodVersion::create()});

    EXPECT_EQ(askVersion(harness), R"({"from":"#zqhub","id":4,"jsonrpc":"2.0","result":{"version":"3.4.5.6"}})");
    // The file is rewritten after the hub has started, yet the next answer is unchanged: the
    // version was read once and kept, and getHubVersion returns the same value.
    writeFile(installation.bundle() / "Contents" / "Resources" / "application.ini", "[App]\nVersion=9.9\n");
    EXPECT_EQ(askVersion(harness), R"({"from":"#zqhub","id":4,"jsonrpc":"2.0","result":{"version":"3.4.5.6"}})");
    EXPECT_EQ(getHubVersion(), "3.4.5.6");
}

TEST(VersionTest, WithoutAVersionKeyTheDefaultIsAnswered)
{
    EnvInstallation installation(withIni(true, "[App]\nName=Suite\n[Other]\nVersion=1.0\n"));
    installation.init();
    HubHarness harness({zqMethodVersion::create()});
    EXPECT_EQ(askVersion(harness), R"({"from":"#zqhub","id":4,"jsonrpc":"2.0","result":{"version":"12.0.0.0"}})");
}

TEST(VersionTest, WithoutApplicationIniTheDefaultIsAnswered)
{
    EnvInstallation installation(withIni(false, ""));
    installation.init();
    HubHarness harness({zqMethodVersion::create()});
    EXPECT_EQ(askVersion(harness), R"({"from":"#zqhub","id":4,"jsonrpc":"2.0","result":{"version":"12.0.0.0"}})");
}

TEST(VersionTest, AnEmptyVersionIsAnsweredAsIs)
{
    EnvInstallation installation(withIni(true, "[App]\nVersion=\n"));
    installation.init();
    HubHarness harness({zqMethodVersion::create()});
    // An empty value is answered as it stands and is not replaced by the default.
    EXPECT_EQ(askVersion(harness), R"({"from":"#zqhub","id":4,"jsonrpc":"2.0","result":{"version":""}})");
}
