/*
 * Unit tests for the process-wide zqFlashSecureDomains list and for zqFlashMessageQueue. The
 * domain tests add entries with addUrl, which splits a URL into protocol and domain, then query
 * isKnownDomain, getProtocol and isSecure. Every fixture clears the list before and after each
 * test so results cannot leak between tests. The queue tests check first-in first-out order,
 * tryPop on an empty queue, and order across one producer thread and one consumer thread.
 */
#include "flash/zqFlashMessageQueue.h"
#include "flash/zqFlashSecureDomains.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The list is one per process: every test starts and ends with it empty.
class SecureDomainsTest : public ::testing::Test {
protected:
    SecureDomainsTest() { zqFlashSecureDomains::clear(); }
    ~SecureDomainsTest() override { zqFlashSecureDomains::clear(); }
};

// One addUrl scenario: the URLs added in order with the return expected for each, then one domain
// looked up with its expected known flag and protocol.
struct AddCase {
    const char* name;
    std::vector<std::string> urls;
    // added[i] is the expected return of addUrl(urls[i]), so it must be as long as urls.
    std::vector<bool> added;
    std::string domain;    // looked up afterwards
    bool known;
    std::string protocol;  // stored for domain
};

// The case's name in test listings rather than its bytes.
void PrintTo(const AddCase& c, std::ostream* os)
{
    *os << c.name;
}

class AddUrl : public SecureDomainsTest, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddUrl, SplitsAtTheFirstSeparatorAndKeepsTheFirstProtocol)
{
    const AddCase& c = GetParam();
    for (std::size_t i = 0; i < c.urls.size(); ++i)
        EXPECT_EQ(c.added[i], zqFlashSecureDomains::addUrl(c.urls[i])) << c.urls[i];
    EXPECT_EQ(c.known, zqFlashSecureDomains::isKnownDomain(c.domain));
    EXPECT_EQ(c.protocol, zqFlashSecureDomains::getProtocol(c.domain));
}

INSTANTIATE_TEST_SUITE_P(Cases, AddUrl, ::testing::Values(
    AddCase{"WithoutSeparatorNothingIsStored", {"example.com", "http:/example.com"}, {false, false}, "example.com", false, ""},
    AddCase{"SameDomainTwiceKeepsTheFirstProtocol", {"http://d.com", "https://d.com"}, {true, false}, "d.com", true, "http"},
    AddCase{"SecondSeparatorBelongsToTheDomain", {"http://a://b"}, {true}, "a://b", true, "http"},
    AddCase{"PortPathAndSlashStayInTheDomain", {"https://d.com:8080/x/"}, {true}, "d.com:8080/x/", true, "https"},
    AddCase{"EmptyProtocolIsStored", {"://d.com"}, {true}, "d.com", true, ""},
    AddCase{"EmptyDomainIsStored", {"http://"}, {true}, "", true, "http"},
    AddCase{"NoCaseFolding", {"http://D.com"}, {true}, "d.com", false, ""},
    AddCase{"ParentIsNotKnownForAChild", {"http://d.com"}, {true}, "x.d.com", false, ""}),
    [](const ::testing::TestParamInfo<AddCase>& info) { return std::string(info.param.name); });

// One isSecure query against the fixture's three entries, with its expected answer.
struct SecureCase {
    const char* name;
    std::string domain;
    std::string protocol;
    bool secure;
};

// The case's name in test listings rather than its bytes.
void PrintTo(const SecureCase& c, std::ostream* os)
{
    *os << c.name;
}

// d.com is listed under "http", and x.e.com under "https" beside e.com under "http".
class IsSecure : public SecureDomainsTest, public ::testing::WithParamInterface<SecureCase> {
protected:
    IsSecure()
    {
        zqFlashSecureDomains::addUrl("http://d.com");
        zqFlashSecureDomains::addUrl("http://e.com");
        zqFlashSecureDomains::addUrl("https://x.e.com");
    }
};

// isSecure looks up the exact domain first and, only when it is absent, the domain with its first
// label removed; the protocol must then match exactly. For y.x.d.com that one step gives x.d.com,
// which is not listed, so the answer is false even though d.com is listed. For .d.com the empty
// first label is dropped and d.com matches.
TEST_P(IsSecure, ExactDomainDecidesElseOneParentLabel)
{
    const SecureCase& c = GetParam();
    EXPECT_EQ(c.secure, zqFlashSecureDomains::isSecure(c.domain, c.protocol));
}

// Protocol comparison is case sensitive and an empty protocol matches nothing, as the HTTP and
// empty cases show; a dotless unlisted name has no parent to try.
INSTANTIATE_TEST_SUITE_P(Cases, IsSecure, ::testing::Values(
    SecureCase{"ListedDomainWithItsProtocol", "d.com", "http", true},
    SecureCase{"OneLabelBelow", "x.d.com", "http", true},
    SecureCase{"TwoLabelsBelow", "y.x.d.com", "http", false},
    SecureCase{"OtherProtocol", "d.com", "https", false},
    SecureCase{"OtherProtocolOneLabelBelow", "x.d.com", "https", false},
    SecureCase{"ProtocolInOtherCase", "d.com", "HTTP", false},
    SecureCase{"ExactEntryWinsOverItsParent", "x.e.com", "http", false},
    SecureCase{"ExactEntryWithItsOwnProtocol", "x.e.com", "https", true},
    SecureCase{"UnlistedWithoutDot", "localhost", "http", false},
    SecureCase{"LeadingDotTestsTheRest", ".d.com", "http", true},
    SecureCase{"EmptyProtocolIsNotAnyProtocol", "d.com", "", false}),
    [](const ::testing::TestParamInfo<SecureCase>& info) { return std::string(info.param.name); });

TEST_F(SecureDomainsTest, ClearForgetsEveryDomainAndAcceptsThemAgain)
{
    ASSERT_TRUE(zqFlashSecureDomains::addUrl("http://d.com"));
    // An entry with an empty protocol is cleared like any other.
    ASSERT_TRUE(zqFlashSecureDomains::addUrl("://e.com"));
    zqFlashSecureDomains::clear();

    EXPECT_FALSE(zqFlashSecureDomains::isKnownDomain("d.com"));
    EXPECT_FALSE(zqFlashSecureDomains::isKnownDomain("e.com"));
    EXPECT_FALSE(zqFlashSecureDomains::isSecure("d.com", "http"));
    // A cleared domain is accepted again and takes the new protocol instead of being refused as a
    // duplicate.
    EXPECT_TRUE(zqFlashSecureDomains::addUrl("https://d.com"));
    EXPECT_EQ("https", zqFlashSecureDomains::getProtocol("d.com"));
}

TEST_F(SecureDomainsTest, GetProtocolOfAnEmptyProtocolAndOfAnAbsentDomainIsEmpty)
{
    ASSERT_TRUE(zqFlashSecureDomains::addUrl("://d.com"));
    EXPECT_TRUE(zqFlashSecureDomains::isKnownDomain("d.com"));
    // getProtocol gives an empty string both for an entry stored with no protocol and for an
    // absent domain, so only isKnownDomain tells the two apart.
    EXPECT_EQ("", zqFlashSecureDomains::getProtocol("d.com"));
    EXPECT_EQ("", zqFlashSecureDomains::getProtocol("absent.com"));
    // Only the exact domain: a parent's protocol is not a child's.
    EXPECT_TRUE(zqFlashSecureDomains::addUrl("https://p.com"));
    EXPECT_EQ("", zqFlashSecureDomains::getProtocol("x.p.com"));
}

TEST(FlashMessageQueue, EntriesComeOutInPushOrderWithBothTexts)
{
    zqFlashMessageQueue queue;
    EXPECT_TRUE(queue.isEmpty());
    queue.push({"1", "first"});
    queue.push({"2", ""});
    // A text with an embedded NUL keeps all eight of its bytes through the queue.
    queue.push({"1", std::string("with\0nul", 8)});
    EXPECT_FALSE(queue.isEmpty());

    // Entries come out in push order with both texts intact, including the repeated id "1".
    const std::vector<zqFlashMessageQueue::Entry> expected = {{"1", "first"}, {"2", ""}, {"1", std::string("with\0nul", 8)}};
    for (const auto& want : expected) {
        zqFlashMessageQueue::Entry entry;
        ASSERT_TRUE(queue.tryPop(entry));
        EXPECT_EQ(want, entry);
    }
    EXPECT_TRUE(queue.isEmpty());
}

TEST(FlashMessageQueue, TryPopOnEmptyLeavesItsArgument)
{
    zqFlashMessageQueue queue;
    zqFlashMessageQueue::Entry entry{"kept id", "kept text"};
    // On an empty queue tryPop returns false and leaves the passed entry as it was, both before
    // any push and after the queue has been drained.
    EXPECT_FALSE(queue.tryPop(entry));
    EXPECT_EQ(zqFlashMessageQueue::Entry("kept id", "kept text"), entry);

    queue.push({"a", "b"});
    ASSERT_TRUE(queue.tryPop(entry));
    EXPECT_FALSE(queue.tryPop(entry));
    EXPECT_EQ(zqFlashMessageQueue::Entry("a", "b"), entry);
}

TEST(FlashMessageQueue, OneProducerAndOneConsumerThreadKeepTheOrder)
{
    // Enough entries that the producer and consumer threads interleave many times.
    const int count = 20000;
    zqFlashMessageQueue queue;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i)
            queue.push({std::to_string(i), "text"});
    });
    int next = 0;
    while (next < count) {
        zqFlashMessageQueue::Entry entry;
        // An empty queue is not the end: the consumer yields and polls again until all count
        // entries have arrived.
        if (!queue.tryPop(entry)) {
            std::this_thread::yield();
            continue;
        }
        // Ids arrive as 0, 1, 2 and so on only if pushes and pops keep their order across threads.
        EXPECT_EQ(std::to_string(next), entry.first);
        ++next;
    }
    // The join comes before the final check so that every push has finished.
    producer.join();
    EXPECT_TRUE(queue.isEmpty());
}

} // namespace
