#include "env/zqDirectories.h"
#include "env/zqXulProperties.h"
#include "hub/zqToken.h"
#include "support/EnvInstallation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The hub.ini reader hands back the missing-token placeholder; code that
// compares against the token header's constant must recognise it.
TEST(Token, HubIniWithoutTokenReadsAsTheMissingTokenPlaceholder)
{
    zqtest::EnvInstallation installation;
    installation.init();
    zqtest::writeFile(boost::filesystem::path(zqDirectories::getUserDataDir()) / "hub.ini", "port=4000\n");
    int port = 0;
    std::string token;
    EXPECT_FALSE(zqXulProperties::getHubIni(port, token));
    EXPECT_EQ(port, 4000);
    EXPECT_EQ(token, kTokenMissing);
    EXPECT_EQ(kTokenMissing.size(), 3u);
}

} // namespace
