// The registry's records on their own: what an instance keeps of its
// registration, and how a client keeps its current instance.

#include "hub/zqClient.h"
#include "hub/zqClientInstance.h"
#include "hub/zqCurrentTarget.h"
#include "hub/zqHub.h"
#include "hub/zqHubEmptyParticipant.h"
#include "hub/zqHubException.h"
#include "hub/zqMethodClients.h"
#include "hub/zqMethodMessage.h"
#include "support/HubLogCapture.h"
#include "support/RouterTestSupport.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace {

// Each call makes a new empty participant, so every record built with the default gets a
// connection of its own.
std::shared_ptr<zqHubParticipant> participant()
{
    return std::make_shared<zqHubEmptyParticipant>();
}

// Only the two required members are set, so every optional member takes its default. Each call
// makes a new record, even for names used before; the test of removal relies on this to hold two
// records that share a name.
std::shared_ptr<zqClientInstance> instance(const std::string& client, const std::string& name,
                                           std::shared_ptr<zqHubParticipant> connection = participant())
{
    zqJson::Object params;
    params["clientName"] = client;
    params["clientInstance"] = name;
    return zqClientInstance::create(params, connection);
}

// A connection whose sending fails the way the hub's own code fails.
class RefusingParticipant : public zqHubParticipant {
public:
    // Throws the hub's own exception type. The notification test expects the client to log it with
    // code -32603 and reason "cannot send", and then go on to the next instance.
    void send(const std::string&) override { throw zqHubInternalErrorException("cannot send"); }
};

} // namespace

// Every registration member but "token" is kept in the params. The target name is the instance
// name with "#" in front, so "main" gives "#main". hasPid is true for the pid 42.
TEST(ClientInstanceTest, KeepsItsParamsWithoutTheToken)
{
    const auto record = zqClientInstance::create(
        zqJson::read(R"({"clientName":"zq","clientInstance":"main","pid":42,"token":"secret12"})").getObj(), participant());
    EXPECT_EQ(zqJson::Value(record->getParams()), zqJson::read(R"({"clientInstance":"main","clientName":"zq","pid":42})"));
    EXPECT_EQ(record->getName(), "main");
    EXPECT_EQ(record->getTargetName(), "#main");
    EXPECT_EQ(record->getClientName(), "zq");
    EXPECT_TRUE(record->hasPid());
}

TEST(ClientInstanceTest, ReadsTheOptionalMembers)
{
    // Each row pairs raw params with what the getters return. pid 0 and pid -5 both give hasPid
    // false, though getPid still returns -5. A missing clientInfo reads as JSON null, and any
    // other JSON value (an array, a number) comes back as given. A missing clientLabel reads as an
    // empty string.
    struct Case {
        const char* params;
        int pid;
        bool hasPid;
        bool testable;
        bool nonblocking;
        const char* label;
        const char* info;
    };
    const Case cases[] = {
        {R"({"clientName":"a","clientInstance":"b"})", 0, false, false, false, "", "null"},
        {R"({"clientName":"a","clientInstance":"b","pid":0})", 0, false, false, false, "", "null"},
        {R"({"clientName":"a","clientInstance":"b","pid":-5})", -5, false, false, false, "", "null"},
        {R"({"clientName":"a","clientInstance":"b","testable":true,"nonblocking":true})", 0, false, true, true, "", "null"},
        {R"({"clientName":"a","clientInstance":"b","clientLabel":"L","clientInfo":[1,2]})", 0, false, false, false, "L", "[1,2]"},
        {R"({"clientName":"a","clientInstance":"b","clientInfo":7})", 0, false, false, false, "", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        const auto record = zqClientInstance::create(zqJson::read(c.params).getObj(), participant());
        EXPECT_EQ(record->getPid(), c.pid);
        EXPECT_EQ(record->hasPid(), c.hasPid);
        EXPECT_EQ(record->isTestable(), c.testable);
        EXPECT_EQ(record->isNonblocking(), c.nonblocking);
        EXPECT_EQ(record->getClientLabel(), c.label);
        EXPECT_EQ(record->getClientInfo(), zqJson::read(c.info));
    }
}

TEST(ClientInstanceTest, RefusesBadRegistrationParamsInOrder)
{
    struct Case {
        const char* params;
        const char* message;
    };
    // Each row carries a later bad member as well, so the expected message proves which check runs
    // first. Both names are checked for presence before either type: {"clientName":5} reports the
    // missing clientInstance. The order is then clientName's type, clientInstance's type,
    // testable, nonblocking, pid, and clientLabel. A pid of 4294967297 does not fit and counts as
    // the wrong type.
    const Case cases[] = {
        {R"({})", "\"clientName\" property not found"},
        {R"({"clientInstance":5})", "\"clientName\" property not found"},
        {R"({"clientName":5})", "\"clientInstance\" property not found"},
        {R"({"clientName":5,"clientInstance":5})", "\"clientName\" property not a string"},
        {R"({"clientName":"a","clientInstance":false})", "\"clientInstance\" property not a string"},
        {R"({"clientName":"a","clientInstance":"b","testable":1,"nonblocking":1})", "\"testable\" property wrong type"},
        {R"({"clientName":"a","clientInstance":"b","nonblocking":"yes","pid":"x"})", "\"nonblocking\" property wrong type"},
        {R"({"clientName":"a","clientInstance":"b","pid":"x","clientLabel":1})", "\"pid\" property wrong type"},
        {R"({"clientName":"a","clientInstance":"b","pid":4294967297})", "\"pid\" property wrong type"},
        {R"({"clientName":"a","clientInstance":"b","clientLabel":1})", "\"clientLabel\" property wrong type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // A create that returns is a failure. An exception of another type than zqHubException
        // escapes the loop and fails the test.
        try {
            zqClientInstance::create(zqJson::read(c.params).getObj(), participant());
            ADD_FAILURE() << "accepted";
        } catch (const zqHubException& e) {
            EXPECT_EQ(e.code, -32600);
            EXPECT_EQ(e.reason, c.message);
        }
    }
}

TEST(ClientTest, RemovingTheCurrentInstanceMakesTheFirstByNameCurrent)
{
    const auto b = instance("x", "b");
    const auto a = instance("x", "a");
    const auto c = instance("x", "c");
    const auto client = zqClient::create("x", b);
    client->addInstance(a);
    client->addInstance(c);
    // The current instance is the one passed to create, so b is current even though a sorts first.
    EXPECT_EQ(client->getCurrentInstance(), b);

    // Removing the current instance makes the first remaining by name current: after b goes a is
    // current, and after a goes c is current.
    EXPECT_TRUE(client->removeInstance(b));
    EXPECT_EQ(client->getCurrentInstance(), a);
    EXPECT_TRUE(client->removeInstance(a));
    EXPECT_EQ(client->getCurrentInstance(), c);
    // The last instance stays; the registry drops the whole client instead.
    EXPECT_FALSE(client->removeInstance(c));
    EXPECT_TRUE(client->hasInstance("c"));
}

TEST(ClientTest, RemovingAnInstanceItDoesNotHoldChangesNothing)
{
    const auto a = instance("x", "a");
    const auto b = instance("x", "b");
    const auto client = zqClient::create("x", a);
    client->addInstance(b);

    // Removal matches the record, not the name: a new record named "a" leaves the held one in
    // place. An unknown name returns true as well and changes nothing.
    EXPECT_TRUE(client->removeInstance(instance("x", "a")));  // same name, another record
    EXPECT_TRUE(client->removeInstance(instance("x", "z")));
    EXPECT_TRUE(client->hasInstance("a"));
    EXPECT_TRUE(client->hasInstance("b"));
    EXPECT_EQ(client->getCurrentInstance(), a);
}

TEST(ClientTest, ListsInstanceParamsInNameOrder)
{
    const auto client = zqClient::create("x", instance("x", "b"));
    // The token given to instance "a" must not appear in the list.
    client->addInstance(zqClientInstance::create(
        zqJson::read(R"({"clientName":"x","clientInstance":"a","token":"t"})").getObj(), participant()));
    zqJson::Array list;
    client->getInstancesList(list);
    // The list is ordered by instance name: a comes before b, though b was added first.
    EXPECT_EQ(zqJson::Value(list),
              zqJson::read(R"([{"clientInstance":"a","clientName":"x"},{"clientInstance":"b","clientName":"x"}])"));
}

TEST(ClientTest, TargetNames)
{
    const auto client = zqClient::create("zq", instance("zq", "main"));
    EXPECT_EQ(client->getName(), "zq");
    EXPECT_EQ(client->getTargetName(), "zq");
    const auto current = client->getCurrentTarget();
    EXPECT_EQ(current->getTargetName(), "zq:current");
    EXPECT_EQ(current->getName(), "zq:current");
    // getCurrentTarget builds a new object on each call, named "<client>:current", so two calls
    // never return the same pointer.
    EXPECT_NE(client->getCurrentTarget(), current);
}

// One instance that cannot be reached costs only its own copy of a
// notification to the client name; the failure is logged under the client.
TEST(ClientTest, NotificationGoesOnPastAnInstanceThatFails)
{
    // The capture is one shared object. The counts below expect exactly one line of each kind from
    // this failure.
    zqtest::HubLogCapture& log = zqtest::HubLogCapture::instance();
    boost::asio::io_context io;
    const auto hub = zqHub::create(io, zqMethodClients::create());
    const auto reached = std::make_shared<zqtest::RecordingParticipant>();
    const auto client = zqClient::create("x", instance("x", "a", std::make_shared<RefusingParticipant>()));
    client->addInstance(instance("x", "b", reached));
    const auto note =
        zqMethodMessage::createNotification("#caller", "note", "x", zqJson::Object(), participant());

    // A notification gets no reply, so execute returns null even though one instance failed.
    EXPECT_EQ(client->execute(hub, note), nullptr);

    ASSERT_EQ(reached->texts.size(), 1u);
    // b receives the notification as one JSON text with its members in name order. "from" is the
    // caller and "target" is the client name.
    EXPECT_EQ(reached->texts[0], R"({"from":"#caller","jsonrpc":"2.0","method":"note","params":{},"target":"x"})");
    // Each caught failure writes two lines under the client's name: the notice that it is being
    // ignored, and the exception's code and reason.
    EXPECT_EQ(log.count("ERROR zqHub.zqClient [x] multicast exception, ignoring !"), 1u) << log.dump();
    EXPECT_EQ(log.count("ERROR zqHub.zqClient [x] e.code: -32603, e.reason: cannot send"), 1u) << log.dump();
}

// Any other failure is no refusal of the hub's: it ends the delivery and
// reaches the caller.
TEST(ClientTest, NotificationStopsAtAFailureOfAnotherKind)
{
    boost::asio::io_context io;
    const auto hub = zqHub::create(io, zqMethodClients::create());
    const auto broken = std::make_shared<zqtest::RecordingParticipant>();
    // With failSend set, send fails with a std::runtime_error rather than the hub's exception,
    // which the client does not catch.
    broken->failSend = true;
    const auto later = std::make_shared<zqtest::RecordingParticipant>();
    const auto client = zqClient::create("x", instance("x", "a", broken));
    client->addInstance(instance("x", "b", later));
    const auto note =
        zqMethodMessage::createNotification("#caller", "note", "x", zqJson::Object(), participant());

    EXPECT_THROW(client->execute(hub, note), std::runtime_error);
    // b, added after a, got nothing, so the throw ended the delivery before it reached b.
    EXPECT_TRUE(later->texts.empty());
}
