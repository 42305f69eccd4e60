/*
 * Checks the zqHubParticipant contract. The empty and dummy participants made by the hub take any
 * text, even an empty one or a quit request, without logging anything and without asking for a
 * token. Each one created is a distinct pointer. A connection subclass can override both send and
 * the token requirement, and the override applies through a base reference.
 */
#include "hub/zqHubDummyParticipant.h"
#include "hub/zqHubEmptyParticipant.h"
#include "logging/CompositeAppender.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Appender that only counts the lines appended to it, so a test can assert that nothing reached
// the log.
class CountingAppender : public logging::Appender {
public:
    void setLevel(int) override {}
    void append(int, const std::string&) override { ++lines; }
    int lines = 0;
};

// Connection-like participant that records every text sent to it and insists on a token.
class TokenParticipant : public zqHubParticipant {
public:
    void send(const std::string& text) override { sent.push_back(text); }
    bool isTokenRequired() const override { return true; }
    std::vector<std::string> sent;
};

TEST(Participant, HubMadeSendersDropTextsSilentlyAndNeedNoToken)
{
    auto log = std::make_shared<CountingAppender>();
    logging::addAppender(log);
    const std::vector<std::shared_ptr<zqHubParticipant>> senders = {std::make_shared<zqHubEmptyParticipant>(),
                                                                    std::make_shared<zqHubDummyParticipant>()};
    for (const auto& sender : senders) {
        sender->send("{\"jsonrpc\":\"2.0\",\"method\":\"quit\"}");
        sender->send("");
        EXPECT_FALSE(sender->isTokenRequired());
    }
    EXPECT_EQ(log->lines, 0);
}

TEST(Participant, EachHubMadeSenderIsADistinctIdentity)
{
    std::shared_ptr<zqHubParticipant> first = std::make_shared<zqHubEmptyParticipant>();
    std::shared_ptr<zqHubParticipant> second = std::make_shared<zqHubEmptyParticipant>();
    EXPECT_NE(first, second);
}

TEST(Participant, ConnectionsOverrideTokenRequirement)
{
    TokenParticipant connection;
    zqHubParticipant& participant = connection;
    participant.send("x");
    EXPECT_TRUE(participant.isTokenRequired());
    EXPECT_EQ(connection.sent, std::vector<std::string>{"x"});
}

} // namespace
