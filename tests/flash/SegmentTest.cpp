/*
 * Tests the byte layout of a shared flash segment. zqFlashSegment writes one message into a slot
 * and edits a listener list, and zqFlashSlotReader decodes the slot. A segment is kSize bytes: the
 * writer leaves the first eight alone, puts a time stamp and the body size in the next eight, and
 * writes the body from offset 16, which must end before kListenerListOffset, where the list of
 * NUL-terminated strings begins. The helpers build expected bytes by hand, and tests overwrite
 * Buffer bytes to model a peer writing the same memory. The fixture lists secure domains because
 * the body carries a secure flag.
 */
#include "flash/zqFlashAddress.h"
#include "flash/zqFlashSecureDomains.h"
#include "flash/zqFlashSegment.h"
#include "flash/zqFlashSlotReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::size_t kSize = zqFlashSegment::kSize;
// Start of the listener list; the message body area runs from offset 16 up to here, so it holds
// kList - 16 bytes.
const std::size_t kList = zqFlashSegment::kListenerListOffset;

// "02 00 1D" -> the three bytes.
std::string hex(const std::string& text)
{
    std::string bytes;
    // The index steps by one over a space and by two over a hex pair, so every pair must have
    // exactly two digits.
    for (std::size_t i = 0; i < text.size(); i += text[i] == ' ' ? 1 : 2) {
        if (text[i] != ' ')
            bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

// Exactly one segment's bytes on the heap, so that a read or write past its
// end is caught by the address sanitizer.
class Buffer {
public:
    // The value-initializing new leaves every byte zero, so a fresh segment has a free slot and,
    // at kList, the lone NUL of an empty list.
    Buffer() : mBytes(new std::uint8_t[kSize]()) {}
    std::uint8_t* data() { return mBytes.get(); }
    // Copies count bytes starting at offset; the caller keeps offset + count within kSize.
    std::string bytes(std::size_t offset, std::size_t count) const
    {
        return std::string(reinterpret_cast<const char*>(mBytes.get() + offset), count);
    }
    void put(std::size_t offset, const std::string& bytes) { std::memcpy(mBytes.get() + offset, bytes.data(), bytes.size()); }
    void fill(std::size_t offset, std::size_t count, std::uint8_t value) { std::memset(mBytes.get() + offset, value, count); }

private:
    std::unique_ptr<std::uint8_t[]> mBytes;
};

// The length bytes the writer produces for an argument of this many bytes.
std::string amf3(std::size_t length)
{
    return zqFlashSegment::amf3Length(length);
}

// Decodes a whole string of length bytes and fails the current test unless every byte is consumed.
std::size_t readAmf3(const std::string& bytes)
{
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t* position = begin;
    std::size_t length = 0;
    EXPECT_TRUE(zqFlashSegment::readAmf3Length(position, begin + bytes.size(), length));
    EXPECT_EQ(begin + bytes.size(), position) << "every length byte is taken";
    return length;
}

struct Amf3Case {
    std::size_t length;
    std::string bytes;
};

// The case's name in test listings rather than its bytes.
void PrintTo(const Amf3Case& c, std::ostream* os)
{
    *os << "length " << c.length;
}

class Amf3Write : public ::testing::TestWithParam<Amf3Case> {};

// Pins the exact bytes for lengths at and around each boundary in the table, up to 4095.
TEST_P(Amf3Write, LengthBytesFollowThePeersRule)
{
    EXPECT_EQ(hex(GetParam().bytes), amf3(GetParam().length));
}

INSTANTIATE_TEST_SUITE_P(Cases, Amf3Write, ::testing::Values(
    Amf3Case{0, "01"}, Amf3Case{1, "03"}, Amf3Case{63, "7F"}, Amf3Case{64, "81 01"}, Amf3Case{1023, "8F 7F"},
    Amf3Case{1024, "80 01"}, Amf3Case{1087, "80 7F"}, Amf3Case{1088, "91 01"}, Amf3Case{2048, "90 01"},
    Amf3Case{3072, "A0 01"}, Amf3Case{3135, "A0 7F"}, Amf3Case{3136, "B1 01"}, Amf3Case{4095, "BF 7F"}),
    [](const ::testing::TestParamInfo<Amf3Case>& info) { return "Length" + std::to_string(info.param.length); });

// Reading is checked on its own, including B0 01, which reads as 4096, one past the largest length
// in the write table.
TEST(Amf3Read, HighBytesWithoutLowBitsCountSixteenUnitsMore)
{
    EXPECT_EQ(2048u, readAmf3(hex("90 01")));
    EXPECT_EQ(4096u, readAmf3(hex("B0 01")));
    EXPECT_EQ(64u, readAmf3(hex("81 01")));
}

TEST(Amf3Read, EveryWrittenLengthReadsBack)
{
    // A round trip over every length up to kMaxArgumentLength, so reading inverts writing across
    // the whole range.
    for (std::size_t length = 0; length <= zqFlashSegment::kMaxArgumentLength; ++length)
        ASSERT_EQ(length, readAmf3(amf3(length))) << length;
}

TEST(Amf3Read, HighBitBytesUpToTheEndAreUnreadable)
{
    // Every byte has its high bit set, so the length never ends before the data does; on failure
    // neither the position nor the output length changes.
    const std::string bytes(100, '\xFF');
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t* position = begin;
    std::size_t length = 12345;
    EXPECT_FALSE(zqFlashSegment::readAmf3Length(position, begin + bytes.size(), length));
    EXPECT_EQ(begin, position);
    EXPECT_EQ(12345u, length);
}

class FlashSegmentTest : public ::testing::Test {
protected:
    // mSegment works directly on mBuffer's bytes, and members are initialized in declaration
    // order, so mBuffer must stay declared first. plain.com is listed under http and secure.com
    // under https for the flag tests.
    FlashSegmentTest() : mSegment(mBuffer.data())
    {
        zqFlashSecureDomains::clear();
        zqFlashSecureDomains::addUrl("http://plain.com");
        zqFlashSecureDomains::addUrl("https://secure.com");
    }
    ~FlashSegmentTest() override { zqFlashSecureDomains::clear(); }

    Buffer mBuffer;
    zqFlashSegment mSegment;
};

// target, host, the fixed block with its secure flag, method, argument.
std::string expectedBody(const std::string& domain, const std::string& flag, const std::string& method,
                         const std::string& argumentBytes)
{
    // Each string field is a 02 marker and a two-byte big-endian length whose high byte is zero
    // here, so name and host must stay under 256 bytes. The 31-byte block after the host varies
    // only in its flag byte.
    const std::string name = domain + ":zqClient@login@42";
    const std::string host = "login." + domain;
    return hex("02 00") + static_cast<char>(name.size()) + name + hex("02 00") + static_cast<char>(host.size()) + host +
           hex("01 01 01 " + flag + " 00 00 00 00 00 00 00 00 00 00 40 24 00 00 00 00 00 00 00 40 08 00 00 00 00 00 00") +
           hex("02 00") + static_cast<char>(method.size()) + method + argumentBytes;
}

// One message to write and read back: its target domain, method and argument, the expected
// argument bytes and flag, and the protocol the reader should report.
struct WriteCase {
    const char* name;
    std::string domain;
    std::string method;
    std::string argument;
    std::string argumentBytes;  // marker, length and text as written
    std::string flag;
    std::string protocol;       // as the reader decodes the flag
};

// The case's name in test listings rather than its bytes.
void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriteMessage : public FlashSegmentTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteMessage, BodyHeaderAndDecodingAreThePeers)
{
    const WriteCase& c = GetParam();
    // The body's name and host come from this address: the name is expected to read back as
    // fullName(), and the host is "login." followed by the domain.
    const zqFlashAddress target = zqFlashAddress::make(c.domain, "zqClient", "", "42");
    ASSERT_TRUE(mSegment.isSlotFree());

    ASSERT_TRUE(mSegment.writeMessage(target, c.method, c.argument, 0x01020304));

    const std::string body = expectedBody(c.domain, c.flag, c.method, c.argumentBytes);
    EXPECT_EQ(body, mBuffer.bytes(16, body.size()));
    // Bytes 8 to 11 hold the time stamp little-endian, so 0x01020304 is written as 04 03 02 01.
    // Bytes 12 to 15 hold the body size, which is below 256 here, so it is one byte and three
    // zeros.
    EXPECT_EQ(hex("04 03 02 01") + static_cast<char>(body.size()) + hex("00 00 00"), mBuffer.bytes(8, 8));
    EXPECT_EQ(std::string(8, '\0'), mBuffer.bytes(0, 8)) << "the first eight bytes are not the bridge's";
    // One zero byte follows the body.
    EXPECT_EQ('\0', mBuffer.bytes(16 + body.size(), 1)[0]);
    EXPECT_TRUE(mSegment.hasMessage());

    // The reader reads the fields in order: target, then host with its protocol, then method, then
    // argument.
    zqFlashSlotReader reader(mBuffer.data());
    std::string name, host, protocol, method, argument;
    ASSERT_TRUE(reader.hasMessage());
    ASSERT_TRUE(reader.readTarget(name));
    ASSERT_TRUE(reader.readHost(host, protocol));
    ASSERT_TRUE(reader.readMethod(method));
    ASSERT_TRUE(reader.readArgument(argument));
    EXPECT_EQ(target.fullName(), name);
    EXPECT_EQ("login." + c.domain, host);
    EXPECT_EQ(c.protocol, protocol);
    EXPECT_EQ(c.method, method);
    EXPECT_EQ(c.argument, argument);
}

// Only secure.com, itself listed under https, gets flag 01; an unlisted domain and a child of
// secure.com get 00 and read back as http.
INSTANTIATE_TEST_SUITE_P(Cases, WriteMessage, ::testing::Values(
    WriteCase{"Http", "plain.com", "zqMsg", "hi", hex("06 05") + "hi", "00", "http"},
    WriteCase{"Https", "secure.com", "onToken", "abc", hex("06 07") + "abc", "01", "https"},
    WriteCase{"UnlistedDomain", "other.com", "zqMsg", "x", hex("06 03") + "x", "00", "http"},
    // A parent listed under "https" does not make its child's flag secure.
    WriteCase{"ChildOfHttpsDomain", "a.secure.com", "zqMsg", "x", hex("06 03") + "x", "00", "http"},
    WriteCase{"EmptyArgument", "secure.com", "onTokenAccept", "", hex("06 01"), "01", "https"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(FlashSegmentTest, LongArgumentTakesTwoLengthBytes)
{
    // A 2048-byte argument needs two length bytes (90 01 in the write table), so this exercises
    // the multi-byte path in a full round trip.
    const std::string argument(2048, 'a');
    ASSERT_TRUE(mSegment.writeMessage(zqFlashAddress::make("plain.com", "zqClient", "", "1"), "zqMsg", argument, 5));
    zqFlashSlotReader reader(mBuffer.data());
    std::string skipped, protocol, read;
    ASSERT_TRUE(reader.readTarget(skipped) && reader.readHost(skipped, protocol) && reader.readMethod(skipped));
    ASSERT_TRUE(reader.readArgument(read));
    EXPECT_EQ(argument, read);
}

TEST_F(FlashSegmentTest, SounderTimeStampZeroIsWrittenAsOneSoTheSlotDoesNotLookFree)
{
    ASSERT_TRUE(mSegment.writeMessage(zqFlashAddress::make("plain.com", "zqClient", "", "1"), "zqMsg", "x", 0));
    // A zero stamp would leave the first header field zero, so it is stored as 1 instead.
    EXPECT_EQ(hex("01 00 00 00"), mBuffer.bytes(8, 4));
    EXPECT_TRUE(mSegment.hasMessage());
    EXPECT_FALSE(mSegment.isSlotFree());

    // freeSlot zeroes all eight header bytes, and the slot then reads as free again.
    mSegment.freeSlot();
    EXPECT_EQ(std::string(8, '\0'), mBuffer.bytes(8, 8));
    EXPECT_TRUE(mSegment.isSlotFree());
}

TEST_F(FlashSegmentTest, SlotHoldsAMessageOnlyWhenBothHeaderFieldsAreSet)
{
    // With only the first field set there is no message, yet the slot is not free either.
    mBuffer.put(8, hex("01 00 00 00 00 00 00 00"));
    EXPECT_FALSE(mSegment.hasMessage());
    EXPECT_FALSE(mSegment.isSlotFree());
    EXPECT_FALSE(zqFlashSlotReader(mBuffer.data()).hasMessage());
    // First only the second field is set, then both fields with just their top bits set: a message
    // needs both fields nonzero.
    mBuffer.put(8, hex("00 00 00 00 00 00 00 80"));
    EXPECT_FALSE(mSegment.hasMessage());
    mBuffer.put(8, hex("00 00 00 80 00 00 00 80"));
    EXPECT_TRUE(mSegment.hasMessage());
    // slotHeaderBytes returns the eight header bytes exactly as stored.
    EXPECT_EQ(hex("00 00 00 80 00 00 00 80"), mSegment.slotHeaderBytes());
}

TEST_F(FlashSegmentTest, ReaderTakesNeitherMarkersNorSizeIntoAccount)
{
    ASSERT_TRUE(mSegment.writeMessage(zqFlashAddress::make("plain.com", "zqClient", "", "1"), "zqMsg", "text", 9));
    // Markers and the size scrambled: every length is taken from the body.
    mBuffer.put(12, hex("01 00 00 00"));
    mBuffer.put(16, hex("FF"));
    zqFlashSlotReader reader(mBuffer.data());
    std::string name, host, protocol, method, argument;
    ASSERT_TRUE(reader.readTarget(name) && reader.readHost(host, protocol) && reader.readMethod(method) &&
                reader.readArgument(argument));
    EXPECT_EQ("plain.com:zqClient@login@1", name);
    EXPECT_EQ("text", argument);
}

TEST_F(FlashSegmentTest, SecureFlagOtherThanZeroOrOneGivesTheEmptyProtocol)
{
    ASSERT_TRUE(mSegment.writeMessage(zqFlashAddress::make("plain.com", "zqClient", "", "1"), "zqMsg", "x", 9));
    // The flag is the fourth byte of the fixed block: 16 for the body start, then 3 plus the name,
    // then 3 plus the host, then the three block bytes before it.
    const std::size_t flag = 16 + 3 + std::string("plain.com:zqClient@login@1").size() + 3 +
                             std::string("login.plain.com").size() + 3;
    mBuffer.put(flag, hex("02"));
    zqFlashSlotReader reader(mBuffer.data());
    // protocol starts non-empty so the test shows the reader overwrites it with the empty string.
    std::string skipped, protocol = "before";
    ASSERT_TRUE(reader.readTarget(skipped));
    ASSERT_TRUE(reader.readHost(skipped, protocol));
    EXPECT_EQ("", protocol);
}

TEST_F(FlashSegmentTest, SounderReaderDecodesTheCopyTakenWhenItWasMade)
{
    ASSERT_TRUE(mSegment.writeMessage(zqFlashAddress::make("plain.com", "zqClient", "", "1"), "zqMsg", "first", 9));
    zqFlashSlotReader reader(mBuffer.data());
    // The peer overwrites the segment meanwhile.
    mBuffer.fill(0, kList, 0xFF);
    std::string name, host, protocol, method, argument;
    ASSERT_TRUE(reader.hasMessage());
    ASSERT_TRUE(reader.readTarget(name) && reader.readHost(host, protocol) && reader.readMethod(method) &&
                reader.readArgument(argument));
    // The reads still give "first" after the overwrite, so the reader copied the slot when it was
    // constructed.
    EXPECT_EQ("first", argument);
}

TEST_F(FlashSegmentTest, SounderWriterRefusesWhatWouldNotFitAndWritesNothing)
{
    const std::string before = mBuffer.bytes(0, kSize);
    // A body that would pass the listener list by one byte: the name's
    // domain makes up the difference.
    const std::size_t fixedPart = 3 + std::string(":zqClient@login@1").size() + 3 + std::string("login.").size() + 31 +
                                  3 + std::string("zqMsg").size() + 1 + 2 + 4095;
    // fixedPart is the body without its two copies of the domain: markers and length bytes, the
    // rest of the name, "login.", the 31-byte block, the method field, the argument marker, two
    // length bytes and 4095 argument bytes. The domain appears in both name and host, so half the
    // remaining room plus one is a domain that overflows.
    const std::size_t domainSize = ((kList - 16) - fixedPart) / 2 + 1;
    const zqFlashAddress huge = zqFlashAddress::make(std::string(domainSize, 'd'), "zqClient", "", "1");
    EXPECT_FALSE(mSegment.writeMessage(huge, "zqMsg", std::string(4095, 'a'), 9));
    // A 4096-byte argument is refused even with a short target.
    EXPECT_FALSE(mSegment.writeMessage(zqFlashAddress::make("plain.com", "zqClient", "", "1"), "zqMsg",
                                       std::string(4096, 'a'), 9));
    // A refused write leaves the whole segment, header included, as it was.
    EXPECT_EQ(before, mBuffer.bytes(0, kSize));

    const zqFlashAddress fits = zqFlashAddress::make(std::string(domainSize - 1, 'd'), "zqClient", "", "1");
    // One character shorter fits, and the write leaves the list untouched.
    EXPECT_TRUE(mSegment.writeMessage(fits, "zqMsg", std::string(4095, 'a'), 9));
    EXPECT_EQ(before.substr(kList), mBuffer.bytes(kList, kSize - kList)) << "nothing written into the list";
}

// A hand-made body whose fields can be read only up to a point.
struct UnreadableCase {
    const char* name;
    std::string body;          // from offset 16
    int readableFields;        // fields that read before the unreadable one
    bool fillToEnd;            // the rest of the body area set to 0xFF
};

// The case's name in test listings rather than its bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnreadableMessage : public FlashSegmentTest, public ::testing::WithParamInterface<UnreadableCase> {};

// Each case places its field so that it runs past the body area.
TEST_P(UnreadableMessage, SounderFieldRunningPastTheBodyAreaIsReportedUnreadable)
{
    const UnreadableCase& c = GetParam();
    // Both header fields become nonzero so that the reader sees a message.
    mBuffer.fill(8, 8, 0x01);
    mBuffer.put(16, c.body);
    if (c.fillToEnd)
        mBuffer.fill(16 + c.body.size(), kList - 16 - c.body.size(), 0xFF);
    zqFlashSlotReader reader(mBuffer.data());
    ASSERT_TRUE(reader.hasMessage());
    std::string text, protocol;
    // A braced list evaluates its elements left to right, so the four reads run in field order;
    // every read after the first failure is expected to fail too.
    const bool results[] = {reader.readTarget(text), reader.readHost(text, protocol), reader.readMethod(text),
                            reader.readArgument(text)};
    for (int field = 0; field < 4; ++field)
        EXPECT_EQ(field < c.readableFields, results[field]) << "field " << field;
}

// Minimal readable fields: a three-byte name, a one-byte host followed by the 31-byte block with
// flag zero, and a method.
const std::string kName = hex("02 00 03") + "a:b";
const std::string kHost = hex("02 00 01") + "h" + std::string(31, '\0');
const std::string kMethod = hex("02 00 05") + "zqMsg";

// Worked lengths: the name takes 6 bytes and the host header 3, so a 0x9FE8-byte host ends at body
// offset 40945 and fits, but its 31-byte block would end at 40976. The last case has no body at
// all and 0xFF everywhere, so even the target's length is too large.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadableMessage, ::testing::Values(
    UnreadableCase{"TargetLengthPastTheArea", hex("02 FF FF"), 0, false},
    // 40960 bytes of body: a host of 0xA000 bytes after the name does not fit.
    UnreadableCase{"HostLengthPastTheArea", kName + hex("02 A0 00"), 1, false},
    UnreadableCase{"FixedBlockPastTheArea", kName + hex("02 9F E8"), 1, false},
    UnreadableCase{"MethodLengthPastTheArea", kName + kHost + hex("02 FF FF"), 2, false},
    UnreadableCase{"EndlessHighBitLengthBytes", kName + kHost + kMethod + hex("06"), 3, true},
    UnreadableCase{"ArgumentLengthPastTheArea", kName + kHost + kMethod + hex("06 F1 F1 F1 F1 F1 F1 01"), 3, false},
    UnreadableCase{"MarkersAllOverTheArea", "", 0, true}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

TEST_F(FlashSegmentTest, FieldsEndingExactlyAtTheBodyAreaAreReadable)
{
    // A long host brings the last byte of a 4095-byte argument onto the last
    // byte of the body area.
    const std::size_t argument = 4095;
    // Subtracting the name, host header, 31-byte block, method, argument marker, two length bytes
    // and the argument from the body area leaves the host length.
    const std::size_t host = (kList - 16) - kName.size() - 3 - 31 - kMethod.size() - 1 - 2 - argument;
    // The host length exceeds 255, so both of its big-endian bytes are written.
    const std::string body = kName + hex("02") + static_cast<char>(host >> 8) + static_cast<char>(host & 0xFF) +
                             std::string(host, 'h') + std::string(31, '\0') + kMethod + hex("06") + amf3(argument) +
                             std::string(argument, 'z');
    // Confirms the body really ends on the last byte of the area before the reads are checked.
    ASSERT_EQ(kList - 16, body.size());
    mBuffer.fill(8, 8, 0x01);
    mBuffer.put(16, body);
    zqFlashSlotReader reader(mBuffer.data());
    std::string text, protocol;
    ASSERT_TRUE(reader.readTarget(text) && reader.readHost(text, protocol) && reader.readMethod(text));
    ASSERT_TRUE(reader.readArgument(text));
    EXPECT_EQ(std::string(argument, 'z'), text);
}

// Listener list.

TEST_F(FlashSegmentTest, AddingToAnEmptyListWritesTheEntryAndANewEnd)
{
    // The bytes after the empty list's NUL are marked so the test sees exactly how far the add
    // writes.
    mBuffer.fill(kList + 1, 40, 0xEE);
    ASSERT_TRUE(mSegment.addListener("N"));
    // An entry is the name followed by "::4" and "::1", each NUL-terminated. It overwrites the old
    // end NUL and is followed by a new one: 11 bytes for a one-character name.
    EXPECT_EQ(std::string("N\0::4\0::1\0\0", 11) + std::string(30, '\xEE'), mBuffer.bytes(kList, 41));
    std::vector<std::string> strings;
    // readListenerStrings returns the strings flat, without grouping them into entries.
    ASSERT_TRUE(mSegment.readListenerStrings(strings));
    EXPECT_EQ((std::vector<std::string>{"N", "::4", "::1"}), strings);
    EXPECT_EQ(std::string("N\0::4\0::1\0\0", 11), mSegment.listenerListBytes());
}

TEST_F(FlashSegmentTest, RemovingTheFirstOfTwoEntriesMovesTheRestAndKeepsTheStaleTail)
{
    // Two entries of three strings each, A with ::4 and ::1 and Bb with x and y, then the end NUL.
    const std::string list = std::string("A\0::4\0::1\0Bb\0x\0y\0\0", 18);
    mBuffer.fill(kList, 64, 0xEE);
    mBuffer.put(kList, list);

    ASSERT_TRUE(mSegment.removeListener("A"));

    const std::string moved = std::string("Bb\0x\0y\0\0", 8);
    // The second entry and the end NUL move down to the list start, and the bytes they leave
    // behind keep their old contents rather than being cleared.
    EXPECT_EQ(moved + list.substr(moved.size()) + std::string(64 - list.size(), '\xEE'), mBuffer.bytes(kList, 64));
    EXPECT_EQ(moved, mSegment.listenerListBytes());
}

TEST_F(FlashSegmentTest, RemovalMatchesOnlyTheFirstStringOfAnEntry)
{
    // Entries are groups of three strings, so this list holds (A, B, C) and (D, ::4, ::1), and
    // only A and D can be removed by name.
    const std::string list = std::string("A\0B\0C\0D\0::4\0::1\0\0", 17);
    mBuffer.put(kList, list);
    EXPECT_FALSE(mSegment.removeListener("B"));
    EXPECT_FALSE(mSegment.removeListener("C"));
    EXPECT_FALSE(mSegment.removeListener("::4"));
    // The failed removals write nothing.
    EXPECT_EQ(list, mBuffer.bytes(kList, list.size()));

    ASSERT_TRUE(mSegment.removeListener("D"));
    EXPECT_EQ(std::string("A\0B\0C\0\0", 7), mSegment.listenerListBytes());
}

TEST_F(FlashSegmentTest, SounderRemovalOfAnEntryCutShortStopsAtTheListsEnd)
{
    mBuffer.fill(kList, 64, 0xEE);
    // B's entry has one string before the list's end NUL, so removal takes only up to that NUL
    // instead of three strings.
    mBuffer.put(kList, std::string("A\0::4\0::1\0B\0\0", 13));
    ASSERT_TRUE(mSegment.removeListener("B"));
    // The end NUL moves to where B was; the two bytes after it keep their old zeros and nothing
    // past the original 13 bytes changes.
    EXPECT_EQ(std::string("A\0::4\0::1\0\0\0\0", 13) + std::string(51, '\xEE'), mBuffer.bytes(kList, 64));
}

// The peer writes the list without waiting for the semaphore: a removal
// must decide from one consistent view of it and write only inside the list
// it saw, whatever the list holds meanwhile.
TEST_F(FlashSegmentTest, SounderRemovalWhileAnotherWriterSwapsTheListStaysInsideIt)
{
    // The same first entry, ending early in one and far later in the other.
    const std::string shortList = std::string("N\0x\0y\0\0", 7);
    // longList's first entry is N, 200 a's and b, so a removal based on it moves M, c and d from
    // far down the list.
    const std::string longList = std::string("N\0", 2) + std::string(200, 'a') + std::string("\0b\0M\0c\0d\0\0", 10);
    // Everything outside the list is marked so that any stray write shows: 0xAB over the slot and
    // 0xEE past the list.
    mBuffer.fill(0, kList, 0xAB);
    mBuffer.fill(kList, kSize - kList, 0xEE);
    mBuffer.put(kList, longList);

    std::atomic<bool> stop{false};
    // Keeps swapping the list under the removals with no locking, as the peer would.
    std::thread writer([&] {
        while (!stop) {
            mBuffer.put(kList, shortList);
            mBuffer.put(kList, longList);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int removals = 0;
    // Runs for at least 300 ms and at least 1000 rounds, whichever comes later.
    while (std::chrono::steady_clock::now() < deadline || removals < 1000) {
        mSegment.removeListener("N");
        mSegment.removeListener("M");
        ++removals;
    }
    stop = true;
    writer.join();

    EXPECT_EQ(std::string(kList, '\xAB'), mBuffer.bytes(0, kList)) << "the slot is not the list's";
    EXPECT_EQ(std::string(kSize - kList - longList.size(), '\xEE'), mBuffer.bytes(kList + longList.size(), kSize - kList - longList.size()))
        << "nothing is written past the longest list the removal could have seen";

    // After the race the list bytes are a mix of both versions, so the long list is put back to
    // check a plain removal.
    mBuffer.put(kList, longList);
    ASSERT_TRUE(mSegment.removeListener("N"));
    EXPECT_EQ(std::string("M\0c\0d\0\0", 7), mSegment.listenerListBytes());
}

TEST_F(FlashSegmentTest, SounderListWithoutItsEndingNulIsUnreadableAndNotWritten)
{
    // The last entry is complete but the list's end NUL is missing, and 'x' fills everything up to
    // the segment's end.
    mBuffer.put(kList, std::string("A\0::4\0::1\0", 10));
    mBuffer.fill(kList + 10, kSize - kList - 10, 'x');
    const std::string before = mBuffer.bytes(kList, kSize - kList);

    std::vector<std::string> strings;
    EXPECT_FALSE(mSegment.readListenerStrings(strings));
    // The complete strings before the missing end are still returned.
    EXPECT_EQ((std::vector<std::string>{"A", "::4", "::1"}), strings) << "complete strings before the fault";
    EXPECT_FALSE(mSegment.addListener("N"));
    EXPECT_FALSE(mSegment.removeListener("A"));
    EXPECT_EQ(before, mBuffer.bytes(kList, kSize - kList));
    EXPECT_EQ(before, mSegment.listenerListBytes());
}

TEST_F(FlashSegmentTest, SounderEntryThatWouldPassTheSegmentIsNotWritten)
{
    // One long first string leaves room for exactly "N" and its ten bytes.
    const std::size_t free = 11;
    // filler 'f' bytes and their NUL leave the list's end NUL at kSize - 11, so an entry of name
    // size plus 10 bytes fits only for a one-character name.
    const std::size_t filler = kSize - kList - free - 1;
    mBuffer.fill(kList, filler, 'f');
    mBuffer.put(kList + filler, std::string(1, '\0'));
    mBuffer.put(kList + filler + 1, std::string(free, '\0'));

    EXPECT_FALSE(mSegment.addListener("NN"));
    EXPECT_EQ(std::string(free, '\0'), mBuffer.bytes(kSize - free, free));
    ASSERT_TRUE(mSegment.addListener("N"));
    EXPECT_EQ(std::string("N\0::4\0::1\0\0", 11), mBuffer.bytes(kSize - free, free));
    std::vector<std::string> strings;
    EXPECT_TRUE(mSegment.readListenerStrings(strings));
    // The long filler string plus N, ::4 and ::1 make four strings.
    EXPECT_EQ(4u, strings.size());
}

TEST_F(FlashSegmentTest, SounderNamesThatWouldEndTheListEarlyAreRefused)
{
    // An empty name would look like the list's end, and an embedded NUL would split the name in
    // two; both are refused and the list stays a lone NUL.
    EXPECT_FALSE(mSegment.addListener(""));
    EXPECT_FALSE(mSegment.addListener(std::string("a\0b", 3)));
    EXPECT_EQ(std::string(1, '\0'), mSegment.listenerListBytes());
}

TEST_F(FlashSegmentTest, ListBytesOfAnEmptyListAreItsLoneNul)
{
    // Only the bytes up to the first NUL belong to an empty list; the rest is ignored.
    mBuffer.put(kList, std::string("\0garbage", 8));
    EXPECT_EQ(std::string(1, '\0'), mSegment.listenerListBytes());
    // strings starts non-empty to show that the read replaces its contents rather than appending
    // to them.
    std::vector<std::string> strings{"stale"};
    EXPECT_TRUE(mSegment.readListenerStrings(strings));
    EXPECT_TRUE(strings.empty());
}

} // namespace
