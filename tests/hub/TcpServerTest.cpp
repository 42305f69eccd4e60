// The TCP server: binding, accepting, and going on after an accept error.

#include "hub/zqHub.h"
#include "hub/zqHubTcpServer.h"
#include "hub/zqMethod.h"
#include "hub/zqMethodClients.h"
#include "logging/Logger.h"
#include "support/HubHarness.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace zqtest;

namespace {

bool answersProbe(LineClient& client, int id)
{
    return errorCodeOf(client.call(makeRequest(id, "probe", "#zqhub"))) == 10032;
}

} // namespace

TEST(TcpServerTest, PortZeroBindsAPortTheSystemChooses)
{
    HubLogCapture::instance().clear();
    HubHarness harness;
    EXPECT_NE(harness.port(), 0);
    EXPECT_EQ(HubLogCapture::instance().count("creating zqHubTcpServer, port: " + std::to_string(harness.port())), 1u);
}

TEST(TcpServerTest, BindingATakenPortFailsWithTheBindError)
{
    HubHarness harness;
    const boost::asio::ip::tcp::endpoint taken(boost::asio::ip::make_address_v4("127.0.0.1"), harness.port());
    boost::asio::io_context other;
    try {
        zqHubTcpServer::create(harness.hub(), other, taken);
        FAIL() << "a second server bound a port that is listening";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    }
}

TEST(TcpServerTest, ClientsConnectingTogetherAreAllServed)
{
    HubHarness harness;
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(harness.connect());
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(answersProbe(*clients[i], i));
    EXPECT_EQ(HubLogCapture::instance().count("zqHubTcpSession::start    "), 20u);
}

// Out of descriptors, accept fails; the server logs it and tries again after
// a pause instead of never accepting again.
TEST(TcpServerTest, AcceptErrorDoesNotStopAccepting_Mended)
{
    HubHarness harness;
    auto before = harness.connect();
    ASSERT_TRUE(answersProbe(*before, 1));

    // While no descriptor is free the sanitizers cannot check a dynamic type
    // they have not seen yet; let them see those of the error path first, and
    // let every completion of the warm-up finish before descriptors run out.
    std::ostringstream warm;
    warm << boost::system::error_code(EMFILE, boost::system::system_category());
    std::promise<void> fired;
    harness.onLoop([&harness, &fired] {
        auto timer = std::make_shared<boost::asio::steady_timer>(harness.ioContext());
        timer->expires_after(std::chrono::milliseconds(0));
        timer->async_wait([timer, &fired](const boost::system::error_code&) { fired.set_value(); });
        return 0;
    });
    ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    HubLogCapture::instance().waitFor("creating zqHubTcpServer", std::chrono::milliseconds(0));
    ASSERT_TRUE(answersProbe(*before, 10));

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    // Take every free descriptor, then give one back for the client's socket:
    // the hub's accept then finds none.
    std::vector<int> spare;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            break;
        spare.push_back(fd);
    }
    ASSERT_FALSE(spare.empty());
    ::close(spare.back());
    spare.pop_back();

    std::unique_ptr<LineClient> waiting(new LineClient(harness.port()));
    const bool failed = HubLogCapture::instance().waitFor("handleAccept, error:");

    for (int fd : spare)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);
    ASSERT_TRUE(failed) << HubLogCapture::instance().dump();

    // The queued connection is taken on the next try, and so are new ones.
    EXPECT_TRUE(answersProbe(*waiting, 2));
    auto after = harness.connect();
    EXPECT_TRUE(answersProbe(*after, 3));
    EXPECT_TRUE(answersProbe(*before, 4));
}

namespace {

// Throws a plain std::exception when told of the first connection, as a
// method object with a fault of its own might.
class ThrowingOnFirstJoin : public zqMethod {
public:
    zqMethodTable getMethods() override { return zqMethodTable(); }
    void participantJoined(std::shared_ptr<zqHub>, std::shared_ptr<zqHubParticipant>) override
    {
        if (mJoins++ == 0)
            throw std::runtime_error("cannot take this connection");
    }
    int mJoins = 0;
};

} // namespace

// Only a zqHubException was caught when a connection started; anything else
// left the accept handler, and the hub accepted nobody after it.
TEST(TcpServerTest, AMethodObjectFailingForOneConnectionCostsThatConnectionOnly_Mended)
{
    HubLogCapture::instance().clear();
    HubHarness harness(std::vector<std::shared_ptr<zqMethod>>{std::make_shared<ThrowingOnFirstJoin>()});
    auto refused = harness.connect();
    EXPECT_TRUE(refused->waitClosed());
    EXPECT_TRUE(HubLogCapture::instance().contains(logging::LEVEL_ERROR, "cannot take this connection"));
    auto next = harness.connect();
    EXPECT_TRUE(answersProbe(*next, 1));
    EXPECT_FALSE(harness.loopEnded()) << harness.loopError();
}
