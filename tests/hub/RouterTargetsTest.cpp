// The router's target table, connections joining and leaving, and the links
// that wait for "zq:current".

#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"
#include "support/EnvInstallation.h"
#include "support/RouterTestSupport.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using zqtest::RouterBench;
using zqtest::memberOf;

namespace {

const int INFO = logging::LEVEL_INFO;
const int WARN = logging::LEVEL_WARN;

// Keeps the entries containing the text and sorts them, so the checks do not depend on the order
// in which targets are told. For example, "join c" picks "b:join c" and "a:join c", returned as
// "a:join c", "b:join c".
std::vector<std::string> entriesWith(const std::vector<std::string>& journal, const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& entry : journal) {
        if (entry.find(text) != std::string::npos)
            found.push_back(entry);
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(RouterTargets, EveryTargetHearsOfANewTargetItselfIncluded)
{
    RouterBench bench;
    bench.addTarget("a");
    bench.addTarget("b");
    bench.journal.clear();
    bench.addTarget("c");

    // Three entries: c's registration is announced to a, b and c itself.
    EXPECT_EQ(bench.journal.size(), 3u);
    EXPECT_EQ(entriesWith(bench.journal, "join c"),
              (std::vector<std::string>{"a:join c", "b:join c", "c:join c"}));
    EXPECT_TRUE(bench.log->contains(INFO, "zqHub::registerTarget registering target: c"));
}

TEST(RouterTargets, TakenNameIsRefusedAndTheRegisteredTargetKeepsItsMessages)
{
    RouterBench bench;
    auto first = bench.addTarget("svc");
    auto alice = bench.connectInstance("alice");
    bench.journal.clear();

    auto second = std::make_shared<zqtest::RecordingTarget>("svc", &bench.journal);
    try {
        bench.hub->registerTarget(second);
        ADD_FAILURE() << "no exception";
    } catch (const zqHubInternalErrorException& e) {
        // -32603 is the JSON-RPC internal error code.
        EXPECT_EQ(e.code, -32603);
        EXPECT_EQ(e.reason, "zqHub::registerTarget: can't register second target: svc");
    }
    // The refused target hears nothing, not even its own join.
    EXPECT_TRUE(bench.journal.empty());
    EXPECT_TRUE(bench.log->contains(WARN, "zqHub::registerTarget: can't register second target: svc"));

    bench.hub->deliver(RouterBench::request(R"("method":"m","target":"svc")"), alice);
    // Messages to "svc" still reach the target registered first.
    EXPECT_EQ(first->executed.size(), 1u);
    EXPECT_TRUE(second->executed.empty());
}

TEST(RouterTargets, UnregisteredTargetIsNotToldAndTheOthersHearTheUncleanFlag)
{
    RouterBench bench;
    bench.addTarget("a");
    bench.addTarget("b");
    bench.addTarget("c");
    bench.journal.clear();

    // The second argument is the flag that appears at the end of each leave notice.
    bench.hub->unregisterTarget("c", 1);
    bench.hub->unregisterTarget("b", 0);
    // An unknown name causes no notice, yet it still writes the info line checked below.
    bench.hub->unregisterTarget("nothing", 0);

    // Sorted, these are three entries: a and b hear of c with flag 1; then only a hears of b with
    // flag 0, since b is gone from the table and c no longer counts.
    EXPECT_EQ(entriesWith(bench.journal, "leave"),
              (std::vector<std::string>{"a:leave b 0", "a:leave c 1", "b:leave c 1"}));
    EXPECT_EQ(bench.hub->getTargets().count("b"), 0u);
    EXPECT_TRUE(bench.log->contains(INFO, "zqHub::unregisterTarget unregistering target: nothing"));
}

TEST(RouterTargets, WalkGoesOnWhenATargetUnregistersOthersWhileBeingTold)
{
    RouterBench bench;
    std::vector<std::shared_ptr<zqtest::RecordingTarget>> targets;
    for (const char* name : {"t1", "t2", "t3", "t4", "t5"})
        targets.push_back(bench.addTarget(name));
    // Whichever target is told first removes every other one, each removal
    // running a walk of its own inside the outer one.
    for (const auto& target : targets) {
        // A raw pointer keeps the hook, stored in its own target, from holding a shared_ptr to
        // that target.
        zqtest::RecordingTarget* self = target.get();
        target->onNotice = [&bench, self](std::shared_ptr<zqHub>) {
            // Only the participantLeft notice triggers the removals. Leave notices given during
            // them end up last in the journal and are ignored.
            if (bench.journal.back() != self->getName() + ":participantLeft")
                return;
            for (const char* name : {"t1", "t2", "t3", "t4", "t5"}) {
                if (name != self->getName())
                    bench.hub->unregisterTarget(name, 1);
            }
        };
    }
    auto participant = bench.connect();
    bench.journal.clear();

    bench.hub->leave(participant);

    EXPECT_EQ(entriesWith(bench.journal, "participantLeft").size(), 1u);
    EXPECT_EQ(bench.hub->getTargets().size(), 1u);
    // Each removed target was announced to those still registered at the time.
    EXPECT_EQ(entriesWith(bench.journal, ":leave").size(), 4u + 3u + 2u + 1u);
}

TEST(RouterTargets, WalkSkipsTargetsRegisteredWhileItRuns_MadeSafe)
{
    RouterBench bench;
    auto first = bench.addTarget("first");
    bool added = false;
    first->onNotice = [&](std::shared_ptr<zqHub> hub) {
        // Each registration notifies first as well, and this guard stops those notices from
        // registering 40 more.
        if (added)
            return;
        added = true;
        for (int i = 0; i < 40; ++i)  // enough to make the table grow
            hub->registerTarget(std::make_shared<zqtest::RecordingTarget>("late" + std::to_string(i), &bench.journal));
    };
    bench.journal.clear();

    auto participant = bench.connect();

    // Targets registered during the participantJoined walk are not told of that join; only first
    // is.
    EXPECT_EQ(entriesWith(bench.journal, "participantJoined"), std::vector<std::string>{"first:participantJoined"});
    EXPECT_EQ(bench.hub->getTargets().size(), 41u);
}

TEST(RouterTargets, TargetThatUnregistersItselfWhileBeingToldEndsNoWalk)
{
    RouterBench bench;
    std::vector<std::shared_ptr<zqtest::RecordingTarget>> targets;
    for (const char* name : {"t1", "t2", "t3", "t4"}) {
        auto target = bench.addTarget(name);
        zqtest::RecordingTarget* self = target.get();
        target->onNotice = [&bench, self](std::shared_ptr<zqHub>) {
            if (bench.journal.back() == self->getName() + ":participantLeft")
                bench.hub->unregisterTarget(self->getName(), 1);
        };
        targets.push_back(target);
    }
    // With the test's shared_ptrs released, a target unregistering itself may drop the table's
    // last reference while it is being told.
    targets.clear();  // the table holds the only references
    auto participant = bench.connect();
    bench.journal.clear();

    bench.hub->leave(participant);

    // Every target is still told, even though the one told before it removed itself.
    EXPECT_EQ(entriesWith(bench.journal, "participantLeft"),
              (std::vector<std::string>{"t1:participantLeft", "t2:participantLeft", "t3:participantLeft",
                                        "t4:participantLeft"}));
    EXPECT_TRUE(bench.hub->getTargets().empty());
}

TEST(RouterTargets, JoinWhileShuttingDownIsRefusedBeforeAnyTargetHears)
{
    RouterBench bench;
    bench.addTarget("a");
    // Orderly shutdown with no kill timer, just to set the shutting-down state.
    bench.hub->shutdown(false, 0);
    bench.journal.clear();

    auto participant = std::make_shared<zqtest::RecordingParticipant>();
    try {
        bench.hub->join(participant);
        ADD_FAILURE() << "no exception";
    } catch (const zqHubShuttingDown& e) {
        EXPECT_EQ(e.code, 10912);
        EXPECT_EQ(e.reason, "zqHub::join: Hub is shutting down");
    }
    // The refusal comes before any target hears a participantJoined.
    EXPECT_TRUE(bench.journal.empty());
}

TEST(RouterTargets, SenderIsNamedByItsRegisteredInstance)
{
    RouterBench bench;
    auto alice = bench.connectInstance("alice");
    auto stranger = bench.connect();
    EXPECT_EQ(bench.hub->getClientName(alice), "#alice");
    EXPECT_EQ(bench.hub->getClientName(stranger), kUnknownFrom);
    // The hub's token is eight characters long.
    EXPECT_EQ(bench.hub->getToken().size(), 8u);
}

TEST(RouterTargets, SaveHubIniPublishesTheBoundPortAndTheHubsToken)
{
    zqtest::EnvInstallation installation;
    // Sets up the directories that zqDirectories::getUserDataDir resolves to.
    installation.init();
    RouterBench bench;
    // Sets the port on the process-wide options, which saveHubIni writes out.
    zqCommandLineOptions::instance().mPort = 45678;

    EXPECT_TRUE(bench.hub->saveHubIni());
    const boost::filesystem::path hubIni = boost::filesystem::path(zqDirectories::getUserDataDir()) / "hub.ini";
    // The file holds the token line first, then the port line, each ending in a newline.
    EXPECT_EQ(zqtest::readFile(hubIni), "token=" + bench.hub->getToken() + "\nport=45678\n");
    // Each hub makes a token of its own.
    EXPECT_NE(RouterBench().hub->getToken(), bench.hub->getToken());
}

// The main client application "zq" registers: its registration answer goes
// out from inside the handler that made "zq:current" exist.
class RouterLinks : public ::testing::Test {
protected:
    // Within a single loop handler: join the participant, register instance "main" and then
    // kZQCurrentTarget pointing to it, and send the registration answer. Any link delivery the hub
    // posts when kZQCurrentTarget appears can only run after this handler has returned.
    void registerCurrent()
    {
        zq = std::make_shared<zqtest::RecordingParticipant>(&bench.journal, "zq");
        bench.hub->join(zq);
        instance = std::make_shared<zqtest::ForwardingInstance>("main", zq);
        bench.hub->registerTarget(instance);
        bench.hub->registerTarget(std::make_shared<zqtest::ForwardingCurrent>(kZQCurrentTarget, instance));
        zq->send("register answer");
    }

    void runLoop()
    {
        // Restarting allows a second run after an earlier run_for ran out of work. run_for returns
        // early once no work is left, so five seconds is only an upper bound.
        bench.io.restart();
        bench.io.run_for(std::chrono::seconds(5));
    }

    std::vector<std::string> linksSentTo(const zqtest::RecordingParticipant& participant)
    {
        std::vector<std::string> links;
        // Every text other than the registration answer must be a notification from "#zqhub", of
        // method kMethodClientOnExternalLinkClicked, to kZQCurrentTarget, with no id. Only its
        // link is kept.
        for (const auto& text : participant.texts) {
            if (text == "register answer")
                continue;
            const zqJson::Object notification = zqJson::read(text).getObj();
            EXPECT_EQ(memberOf(notification, kFrom), zqJson::Value(kZQHubFrom));
            EXPECT_EQ(memberOf(notification, kMethod), zqJson::Value(kMethodClientOnExternalLinkClicked));
            EXPECT_EQ(memberOf(notification, kTarget), zqJson::Value(kZQCurrentTarget));
            EXPECT_EQ(notification.count(kId), 0u);
            links.push_back(memberOf(notification, kParams).getObj().at(kZQLink).getStr());
        }
        return links;
    }

    RouterBench bench;
    std::shared_ptr<zqtest::RecordingParticipant> zq;
    std::shared_ptr<zqtest::ForwardingInstance> instance;
};

TEST_F(RouterLinks, QueuedLinksFollowTheRegistrationAnswerInOrder)
{
    bench.hub->addLink("zq://first");
    bench.hub->addLink("zq://second");
    boost::asio::post(bench.io, [this] { registerCurrent(); });
    runLoop();

    ASSERT_EQ(zq->texts.size(), 3u);
    EXPECT_EQ(zq->texts[0], "register answer");
    // Links arrive in the order addLink queued them, both after the answer.
    EXPECT_EQ(linksSentTo(*zq), (std::vector<std::string>{"zq://first", "zq://second"}));
    EXPECT_EQ(zq->texts[1],
              R"({"from":"#zqhub","jsonrpc":"2.0","method":"client.onExternalLinkClicked","params":{"zqLink":"zq://first"},"target":"zq:current"})");
}

TEST_F(RouterLinks, NoQueuedLinkSendsNothingMore)
{
    boost::asio::post(bench.io, [this] { registerCurrent(); });
    runLoop();
    EXPECT_EQ(zq->texts, std::vector<std::string>{"register answer"});
}

TEST_F(RouterLinks, LinkWaitsWhenCurrentGoesBeforeTheDeliveryRuns)
{
    bench.hub->addLink("zq://kept");
    boost::asio::post(bench.io, [this] {
        registerCurrent();
        // "zq:current" is removed within the same handler, before the posted delivery can run.
        bench.hub->unregisterTarget(kZQCurrentTarget, 0);
    });
    runLoop();
    // With no current target, the link is neither sent nor dropped.
    EXPECT_EQ(zq->texts, std::vector<std::string>{"register answer"});

    // Registering "zq:current" again makes the kept link go out on the next run.
    bench.hub->registerTarget(std::make_shared<zqtest::ForwardingCurrent>(kZQCurrentTarget, instance));
    runLoop();
    EXPECT_EQ(linksSentTo(*zq), std::vector<std::string>{"zq://kept"});
}

TEST_F(RouterLinks, FailedLinkIsNotRetried)
{
    bench.hub->addLink("zq://lost");
    // With no journal, this target only counts executions.
    auto refusing = std::make_shared<zqtest::RecordingTarget>(kZQCurrentTarget, nullptr);
    refusing->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) -> std::shared_ptr<zqMethodMessage> {
        throw zqClientsClientNotRegistered("client not registered");
    };
    bench.hub->registerTarget(refusing);
    runLoop();
    // Registering the target alone starts the delivery; no participant is involved.
    ASSERT_EQ(refusing->executed.size(), 1u);

    bench.hub->unregisterTarget(kZQCurrentTarget, 0);
    bench.hub->registerTarget(refusing);
    runLoop();
    // After a failed attempt the link is gone from the queue, so re-registering sends nothing.
    EXPECT_EQ(refusing->executed.size(), 1u);
}

// Only a std::exception was caught: anything else left the posted delivery
// and ended the event loop.
TEST_F(RouterLinks, AFailureOfAnyKindInTheLinkDeliveryStaysInIt_Mended)
{
    bench.hub->addLink("zq://thrown");
    auto throwing = std::make_shared<zqtest::RecordingTarget>(kZQCurrentTarget, nullptr);
    throwing->onExecute = [](std::shared_ptr<zqHub>, std::shared_ptr<zqMethodMessage>) -> std::shared_ptr<zqMethodMessage> {
        // An int, not a std::exception.
        throw 7;
    };
    zqtest::HubLogCapture::instance().clear();
    bench.hub->registerTarget(throwing);
    EXPECT_NO_THROW(runLoop());
    EXPECT_EQ(throwing->executed.size(), 1u);
    // The failure stays inside the posted delivery, where it is logged, and the loop run returns
    // normally.
    EXPECT_TRUE(zqtest::HubLogCapture::instance().contains(logging::LEVEL_ERROR, "zqHub::deliverQueuedLinks failed"));
}

} // namespace
