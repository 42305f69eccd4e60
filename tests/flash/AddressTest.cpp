/*
 * Checks how zqFlashAddress splits a connection name and writes it back, and how addresses are
 * ordered. Parsing is checked against a domain list that the fixture sets up, with one table row
 * per case. A name splits at its first colon into a domain and a local part. The local part splits
 * at its first two '@' characters into a kind, a login and an id. The ordering cases run without
 * the fixture, since make is given every part directly.
 */
#include "flash/zqFlashAddress.h"
#include "flash/zqFlashSecureDomains.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// Before each test the domain list holds only d.com, and after each test it is cleared, so no test
// sees another test's list.
class FlashAddressTest : public ::testing::Test {
protected:
    FlashAddressTest()
    {
        zqFlashSecureDomains::clear();
        // The domain is registered in URL form, yet the cases use the bare "d.com" as a listed
        // domain and reject "e.com" and "x.d.com".
        zqFlashSecureDomains::addUrl("http://d.com");
    }
    ~FlashAddressTest() override { zqFlashSecureDomains::clear(); }
};

// Each field is the value the matching accessor must return; an empty string means parse left that
// part unset.
struct ParseCase {
    const char* name;
    std::string connectionName;
    std::string domain;
    std::string kind;
    std::string login;
    std::string id;
    bool valid;
};

// The case's name in test listings rather than its bytes.
void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

class Parse : public FlashAddressTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Parse, AcceptsOnlyListedDomainsAndTakesTheIdAfterTheSecondAt)
{
    const ParseCase& c = GetParam();
    const zqFlashAddress address = zqFlashAddress::parse(c.connectionName);
    EXPECT_EQ(c.domain, address.domain());
    EXPECT_EQ(c.kind, address.kind());
    EXPECT_EQ(c.login, address.login());
    EXPECT_EQ(c.id, address.id());
    EXPECT_EQ(c.valid, address.isValid());
}

// Once the domain is listed it is kept even when the rest fails. Fewer than two '@', or nothing
// after the second, clears the kind, login and id. An empty kind still fills the login and id but
// is invalid.
INSTANTIATE_TEST_SUITE_P(Cases, Parse, ::testing::Values(
    ParseCase{"ClientName", "d.com:zqClient@someone@42", "d.com", "zqClient", "login", "42", true},
    ParseCase{"EmptyLoginBecomesLogin", "d.com:zqServer@@42", "d.com", "zqServer", "login", "42", true},
    ParseCase{"OtherKindParses", "d.com:zqMsgRequest@x@7", "d.com", "zqMsgRequest", "login", "7", true},
    ParseCase{"ColonAndAtBelongToTheId", "d.com:zqClient@l@4:2@x", "d.com", "zqClient", "login", "4:2@x", true},
    ParseCase{"OnlyOneAt", "d.com:zqClient@42", "d.com", "", "", "", false},
    ParseCase{"NothingAfterSecondAt", "d.com:zqClient@l@", "d.com", "", "", "", false},
    ParseCase{"NothingAfterFirstAt", "d.com:zqClient@", "d.com", "", "", "", false},
    ParseCase{"NoAtAtAll", "d.com:zqClient", "d.com", "", "", "", false},
    ParseCase{"EmptyKindIsInvalid", "d.com:@l@42", "d.com", "", "login", "42", false},
    ParseCase{"EndsRightAfterColon", "d.com:", "", "", "", "", false},
    ParseCase{"NoColon", "d.com", "", "", "", "", false},
    ParseCase{"UnknownDomain", "e.com:zqClient@l@42", "", "", "", "", false},
    ParseCase{"ChildOfListedDomainIsUnknown", "x.d.com:zqClient@l@42", "", "", "", "", false},
    ParseCase{"FirstColonEndsTheDomain", "d.com:8080:zqClient@l@42", "d.com", "8080:zqClient", "login", "42", true},
    ParseCase{"EmptyName", "", "", "", "", "", false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Whatever login is given to make, assign or setLogin, the address reports "login". For example,
// make("d.com", "zqServer", "anyone", "42") gives a host name of "login.d.com".
TEST_F(FlashAddressTest, NamesAreWrittenWithTheLoginLogin)
{
    const zqFlashAddress address = zqFlashAddress::make("d.com", "zqServer", "anyone", "42");
    EXPECT_EQ("login", address.login());
    EXPECT_EQ("zqServer@login@42", address.localName());
    EXPECT_EQ("d.com:zqServer@login@42", address.fullName());
    EXPECT_EQ("login.d.com", address.hostName());

    zqFlashAddress assigned = address;
    assigned.assign("zqClient", "", "7");
    EXPECT_EQ("d.com:zqClient@login@7", assigned.fullName());
    assigned.setLogin("other");
    EXPECT_EQ("login", assigned.login());
    EXPECT_EQ("login", zqFlashAddress().normalized().login());
    EXPECT_EQ("d.com:zqClient@login@7", assigned.normalized().fullName());
}

TEST_F(FlashAddressTest, ParsedNameWritesBackWithLoginLogin)
{
    EXPECT_EQ("d.com:zqClient@login@42", zqFlashAddress::parse("d.com:zqClient@peer@42").fullName());
}

struct OrderCase {
    const char* name;
    zqFlashAddress less;
    zqFlashAddress more;
};

// The case's name in test listings rather than its bytes.
void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

// This suite uses no fixture because the addresses come from make, which does not consult the
// domain list.
class Order : public ::testing::TestWithParam<OrderCase> {};

// Comparison is by domain, then kind, then id. Bytes are compared, not numbers, so id "10" sorts
// before "9" because '1' is below '9'. Bytes above 0x7F sort after 'z', which shows the comparison
// treats bytes as unsigned.
TEST_P(Order, DomainThenKindThenIdByteByByte)
{
    const OrderCase& c = GetParam();
    EXPECT_TRUE(c.less < c.more);
    EXPECT_FALSE(c.more < c.less);
}

INSTANTIATE_TEST_SUITE_P(Cases, Order, ::testing::Values(
    OrderCase{"ShorterDomainPrefixFirst", zqFlashAddress::make("d", "z", "", "9"), zqFlashAddress::make("d.com", "a", "", "1")},
    OrderCase{"DomainBeforeKind", zqFlashAddress::make("a.com", "zqServer", "", "9"), zqFlashAddress::make("b.com", "zqClient", "", "1")},
    OrderCase{"KindBeforeId", zqFlashAddress::make("d.com", "zqClient", "", "9"), zqFlashAddress::make("d.com", "zqServer", "", "1")},
    OrderCase{"IdLast", zqFlashAddress::make("d.com", "zqClient", "", "10"), zqFlashAddress::make("d.com", "zqClient", "", "9")},
    OrderCase{"BytesAboveAsciiSortLast", zqFlashAddress::make("d.com", "zqClient", "", "z"),
              zqFlashAddress::make("d.com", "zqClient", "", "\xC3\xA9")}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

} // namespace
