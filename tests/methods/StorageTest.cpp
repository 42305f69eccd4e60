// The "storage." methods over real loopback TCP, with hubStorage.ini in a
// temporary per-user directory.

#include "methods/zqMethodStorage.h"

#include "env/zqDirectories.h"
#include "support/EnvInstallation.h"
#include "support/HubHarness.h"
#include "support/HubLogCapture.h"
#include "support/MethodsTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace zqtest;
namespace fs = boost::filesystem;

namespace {

// The array keeps the given order, so comparing it with list() checks order as well as content.
zqJson::Value keysOf(const std::vector<std::string>& keys)
{
    zqJson::Array array;
    for (const std::string& key : keys)
        array.push_back(zqJson::Value(key));
    return zqJson::Value(array);
}

// A hub that serves the storage of a fresh per-user directory; restart()
// makes a new storage and hub on the same directory, as a new run would.
class StorageTest : public ::testing::Test {
protected:
    StorageTest()
    {
        // init() runs before the user directory is read, so mUser is the fixture's own directory.
        mInstall.init();
        mUser = zqDirectories::getUserDataDir();
        HubLogCapture::instance().clear();
        restart();
    }

    void restart()
    {
        // The client goes before the hub, and the hub before a new storage is made. The new
        // storage then starts from whatever the file holds.
        mClient.reset();
        mHub.reset();
        mStorage = zqMethodStorage::create();
        mHub.reset(new HubHarness({mStorage}));
        mClient = mHub->connectAndRegister("app", "a1");
    }

    zqJson::Value call(const std::string& method, const zqJson::Value& params)
    {
        // One counter serves every request, so an answer's id can be checked against mId.
        return mClient->call(makeRequest(++mId, method, "#zqhub", params));
    }
    zqJson::Value add(const std::string& key, const std::string& value)
    {
        return call("storage.add", zqJson::Object{{"key", key}, {"value", value}});
    }
    zqJson::Value get(const std::string& key) { return call("storage.get", zqJson::Object{{"key", key}}); }
    zqJson::Value remove(const std::string& key) { return call("storage.remove", zqJson::Object{{"key", key}}); }
    zqJson::Value list(const std::string& prefix)
    {
        // Only the "result" member is returned, which an error answer lacks.
        return memberOf(call("storage.list", zqJson::Object{{"filter-prefix", prefix}}), "result");
    }

    fs::path storageFile() const { return mUser / "hubStorage.ini"; }

    EnvInstallation mInstall;
    fs::path mUser;
    std::shared_ptr<zqMethodStorage> mStorage;
    std::unique_ptr<HubHarness> mHub;
    std::unique_ptr<LineClient> mClient;
    int mId = 0;
};

} // namespace

TEST_F(StorageTest, MalformedRequestsAreRefusedInTheOrderTheirMembersAreRead)
{
    struct Case {
        const char* name;
        const char* method;
        const char* params;  // nullptr: no "params" member at all
        const char* message;
    };
    // Each message names the first member that fails, checked as params, then key, then value. {}
    // on add reports the key before the value, and a null key fails on its type even with a value
    // present.
    const Case cases[] = {
        {"list without params", "storage.list", nullptr, "\"params\" property not found"},
        {"list with array params", "storage.list", "[]", "\"params\" is not a json object"},
        {"list without prefix", "storage.list", "{}", "\"filter-prefix\" property not found"},
        {"list with numeric prefix", "storage.list", R"({"filter-prefix":1})", "\"filter-prefix\" property wrong type"},
        {"add without params", "storage.add", nullptr, "\"params\" property not found"},
        {"add with text params", "storage.add", "\"k\"", "\"params\" is not a json object"},
        {"add without either member", "storage.add", "{}", "\"key\" property not found"},
        {"add without key", "storage.add", R"({"value":"v"})", "\"key\" property not found"},
        {"add with null key", "storage.add", R"({"key":null,"value":"v"})", "\"key\" property wrong type"},
        {"add without value", "storage.add", R"({"key":"k"})", "\"value\" property not found"},
        {"add with array value", "storage.add", R"({"key":"k","value":["a"]})", "\"value\" property wrong type"},
        {"add with object value", "storage.add", R"({"key":"k","value":{}})", "\"value\" property wrong type"},
        {"add with numeric value", "storage.add", R"({"key":"k","value":5})", "\"value\" property wrong type"},
        {"get without params", "storage.get", nullptr, "\"params\" property not found"},
        {"get with numeric params", "storage.get", "1", "\"params\" is not a json object"},
        {"get without key", "storage.get", "{}", "\"key\" property not found"},
        {"get with boolean key", "storage.get", R"({"key":true})", "\"key\" property wrong type"},
        {"remove without params", "storage.remove", nullptr, "\"params\" property not found"},
        {"remove without key", "storage.remove", R"({"other":"k"})", "\"key\" property not found"},
        {"remove with array key", "storage.remove", R"({"key":["k"]})", "\"key\" property wrong type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A nullptr case is built with a null value and then has the member erased, so the hub
        // sees no "params".
        zqJson::Value request = makeRequest(++mId, c.method, "#zqhub", c.params ? zqJson::read(c.params) : zqJson::Value());
        if (!c.params)
            request.getObj().erase("params");
        const zqJson::Value answer = mClient->call(request);
        // Every refusal uses -32600 and echoes the request's id.
        EXPECT_EQ(-32600, errorCodeOf(answer));
        EXPECT_EQ(c.message, errorMessageOf(answer));
        EXPECT_EQ(zqJson::Value(mId), memberOf(answer, "id"));
    }
    // No refused request stored a key or created the file.
    EXPECT_EQ(keysOf({}), list(""));
    EXPECT_FALSE(fs::exists(storageFile()));
}

TEST_F(StorageTest, ValuesAreStoredReplacedReadAndRemoved)
{
    EXPECT_EQ(keysOf({}), list(""));
    const zqJson::Value missing = get("k");
    // A missing key is an error with code 10130, not a null result.
    EXPECT_EQ(10130, errorCodeOf(missing));
    EXPECT_EQ("Key not found in storage.", errorMessageOf(missing));

    ASSERT_TRUE(isResultTrue(add("k", "first")));
    // The first add creates the file, and a later add of the same key replaces the single
    // key=value line.
    EXPECT_TRUE(fs::exists(storageFile()));
    EXPECT_EQ(zqJson::Value("first"), memberOf(get("k"), "result"));
    ASSERT_TRUE(isResultTrue(add("k", "second")));
    EXPECT_EQ(zqJson::Value("second"), memberOf(get("k"), "result"));
    EXPECT_EQ("k=second\n", readFile(storageFile()));

    // Structured data is kept as its JSON text.
    ASSERT_TRUE(isResultTrue(add("list", R"(["a",1])")));
    EXPECT_EQ(zqJson::Value(R"(["a",1])"), memberOf(get("list"), "result"));

    const zqJson::Value removed = remove("k");
    // The exact answer text shows its members in sorted order with "result" true.
    EXPECT_EQ(R"({"from":"#zqhub","id":)" + std::to_string(mId) + R"(,"jsonrpc":"2.0","result":true})",
              zqJson::write(removed));
    EXPECT_EQ(10130, errorCodeOf(get("k")));
    // Removing an absent key answers false rather than an error.
    EXPECT_EQ(zqJson::Value(false), memberOf(remove("k"), "result"));
    EXPECT_EQ(keysOf({"list"}), list(""));
}

TEST_F(StorageTest, ListTakesKeysWithThePrefixInByteOrder)
{
    // Keys are listed in byte order. "B" (0x42) comes before "a" (0x61), and "a" before "a b"
    // because a shorter prefix sorts first. " " (0x20) comes before "." (0x2E), and "~" (0x7E)
    // before the key whose first byte is 0xC3.
    for (const char* key : {"b", "ab", "a", "B", "abc", "a.b", "\xc3\xa9t\xc3\xa9", "~", "a b"})
        ASSERT_TRUE(isResultTrue(add(key, "v")));

    struct Case {
        const char* prefix;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"", {"B", "a", "a b", "a.b", "ab", "abc", "b", "~", "\xc3\xa9t\xc3\xa9"}},
        {"a", {"a", "a b", "a.b", "ab", "abc"}},
        {"ab", {"ab", "abc"}},
        {"abc", {"abc"}},
        {"abcd", {}},
        {"A", {}},
        {"\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
        {"zzzzzzzzzzzz", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("prefix \"") + c.prefix + "\"");
        EXPECT_EQ(keysOf(c.keys), list(c.prefix));
    }
}

TEST_F(StorageTest, AnUnchangedValueIsNotWrittenAgain)
{
    ASSERT_TRUE(isResultTrue(add("k", "v")));
    // With the file gone, any write would bring it back.
    fs::remove(storageFile());
    EXPECT_TRUE(isResultTrue(add("k", "v")));
    EXPECT_FALSE(fs::exists(storageFile()));
    // Removing an absent key changes nothing and writes nothing.
    EXPECT_EQ(zqJson::Value(false), memberOf(remove("absent"), "result"));
    EXPECT_FALSE(fs::exists(storageFile()));

    EXPECT_TRUE(isResultTrue(add("k", "w")));
    EXPECT_EQ("k=w\n", readFile(storageFile()));
    EXPECT_TRUE(isResultTrue(remove("k")));
    // Removing the last key leaves an empty file rather than none.
    EXPECT_EQ("", readFile(storageFile()));
}

TEST_F(StorageTest, KeysAndValuesTheFileCannotGiveBackAreRefusedBeforeAnythingChanges_MadeSafe)
{
    ASSERT_TRUE(isResultTrue(add("kept", "1")));
    const std::string fileBefore = readFile(storageFile());
    struct Case {
        const char* name;
        std::string key;
        std::string value;
        const char* message;
    };
    // Keys may not be empty, hold "=", CR or LF, start with ";", "#" or "[", or start or end with
    // whitespace. Values may not hold CR or LF or start or end with a blank. With both bad, the
    // key is reported.
    const Case cases[] = {
        {"empty key", "", "v", "\"key\" property cannot be stored"},
        {"equals sign in key", "a=b", "v", "\"key\" property cannot be stored"},
        {"line feed in key", "a\nb", "v", "\"key\" property cannot be stored"},
        {"carriage return in key", "a\rb", "v", "\"key\" property cannot be stored"},
        {"leading semicolon", ";a", "v", "\"key\" property cannot be stored"},
        {"leading hash", "#a", "v", "\"key\" property cannot be stored"},
        {"leading bracket", "[a", "v", "\"key\" property cannot be stored"},
        {"leading blank in key", " a", "v", "\"key\" property cannot be stored"},
        {"trailing tab in key", "a\t", "v", "\"key\" property cannot be stored"},
        {"bad key and bad value", "", "\n", "\"key\" property cannot be stored"},
        {"line feed in value", "a", "one\ntwo", "\"value\" property cannot be stored"},
        {"carriage return in value", "a", "one\r", "\"value\" property cannot be stored"},
        {"leading blank in value", "a", " spaced", "\"value\" property cannot be stored"},
        {"trailing blank in value", "kept", "1 ", "\"value\" property cannot be stored"},
        {"blanks around value", "a", " spaced ", "\"value\" property cannot be stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zqJson::Value answer = add(c.key, c.value);
        EXPECT_EQ(-32600, errorCodeOf(answer));
        EXPECT_EQ(c.message, errorMessageOf(answer));
        // After each refusal the keys, the kept value and the file's bytes must all be unchanged.
        // The "kept" case shows that a refused replacement leaves the old value.
        EXPECT_EQ(keysOf({"kept"}), list(""));
        EXPECT_EQ(zqJson::Value("1"), memberOf(get("kept"), "result"));
        EXPECT_EQ(fileBefore, readFile(storageFile()));
    }
}

TEST_F(StorageTest, KeysSurviveANewHubOnTheSameDirectory)
{
    // The values show that "=", inner double blanks, an empty string and multi-byte text all
    // survive a reload.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"autostart", R"(["/home/u/Profiles/one","/home/u/two words"])"},
        {"dotted.key", "a=b=c"},
        {"a.b.c", "inner  blanks"},
        {"plain", ""},
        {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"},
    };
    for (const auto& entry : entries)
        ASSERT_TRUE(isResultTrue(add(entry.first, entry.second)));

    restart();

    std::vector<std::string> keys;
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.first);
        EXPECT_EQ(zqJson::Value(entry.second), memberOf(get(entry.first), "result"));
        // getValue reads the reloaded table directly, not through a request.
        EXPECT_EQ(entry.second, mStorage->getValue(entry.first));
    }
    EXPECT_EQ(keysOf({"a.b.c", "autostart", "dotted.key", "plain", "\xc3\xa9t\xc3\xa9"}), list(""));
}

TEST_F(StorageTest, EntriesTheFileCouldNeverWriteBackDoNotBlockSavingTheOthers_MadeSound)
{
    // Sections of a hand edit or of the earlier dotted-key form, whose names
    // no key line can carry.
    writeFile(storageFile(), "keep=1\nother=x\n[a=b]\nc=v\n[]\nd=1\n[;x]\ne=1\n[#x]\nf=1\n");
    HubLogCapture::instance().clear();
    restart();
    for (const char* name : {"\"a=b\"", "\"\"", "\";x\"", "\"#x\""}) {
        EXPECT_TRUE(HubLogCapture::instance().contains(
            logging::LEVEL_WARN,
            std::string("zqXulProperties::tryReadHubStorage: leaving out an entry that the storage file cannot hold: ")
                + name))
            << name << HubLogCapture::instance().dump();
    }
    EXPECT_EQ(keysOf({"keep", "other"}), list(""));
    EXPECT_EQ(10130, errorCodeOf(get("a=b")));

    EXPECT_TRUE(isResultTrue(add("new", "2")));
    // A save rewrites the file from the loaded table in key order, so the left-out sections
    // disappear from it.
    EXPECT_EQ("keep=1\nnew=2\nother=x\n", readFile(storageFile()));
    EXPECT_TRUE(isResultTrue(remove("keep")));
    EXPECT_EQ("new=2\nother=x\n", readFile(storageFile()));
    EXPECT_TRUE(isResultTrue(add("other", "y")));
    EXPECT_EQ("new=2\nother=y\n", readFile(storageFile()));

    HubLogCapture::instance().clear();
    restart();
    EXPECT_EQ(keysOf({"new", "other"}), list(""));
    EXPECT_EQ(zqJson::Value("2"), memberOf(get("new"), "result"));
    EXPECT_EQ(zqJson::Value("y"), memberOf(get("other"), "result"));
    // After the rewrite, a reload finds nothing to leave out.
    EXPECT_EQ(0u, HubLogCapture::instance().count("leaving out")) << HubLogCapture::instance().dump();
}

TEST_F(StorageTest, AFailedSaveIsAnsweredAsAnErrorAndLeavesTheTableAsItWas_Mended)
{
    ASSERT_TRUE(isResultTrue(add("a", "1")));
    // A file where the directory was: no save can succeed, whoever runs the test.
    fs::remove_all(mUser);
    writeFile(mUser, "not a directory");

    struct Case {
        const char* name;
        std::string method;
        zqJson::Object params;
    };
    const Case cases[] = {
        {"a new key", "storage.add", {{"key", "b"}, {"value", "2"}}},
        {"a changed value", "storage.add", {{"key", "a"}, {"value", "changed"}}},
        {"a removal", "storage.remove", {{"key", "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zqJson::Value answer = call(c.method, c.params);
        // A failed save answers -32603 with the file's path. The table keeps "a" at "1", even for
        // the removal.
        EXPECT_EQ(-32603, errorCodeOf(answer));
        EXPECT_EQ("error:can't write the storage file \"" + storageFile().string() + "\"", errorMessageOf(answer));
        EXPECT_EQ(keysOf({"a"}), list(""));
        EXPECT_EQ(zqJson::Value("1"), memberOf(get("a"), "result"));
    }
    // Each of the three failed saves is logged once.
    EXPECT_EQ(3u, HubLogCapture::instance().count("zqMethodStorage::save: can't write the storage file"))
        << HubLogCapture::instance().dump();
    // An unchanged value needs no save, so it is still answered true.
    EXPECT_TRUE(isResultTrue(add("a", "1")));
}

TEST_F(StorageTest, ANotificationStoresAndIsNotAnswered)
{
    // A notification carries no id, so it gets no answer, but it still stores the value.
    ASSERT_TRUE(mClient->sendJson(makeNotification("storage.add", "#zqhub", zqJson::Object{{"key", "k"}, {"value", "v"}})));
    // Lines of one connection are handled in order, so the notification ran
    // before this request, and anything it was answered would come first.
    const zqJson::Value answer = get("k");
    EXPECT_EQ(zqJson::Value("v"), memberOf(answer, "result"));
    EXPECT_EQ("k=v\n", readFile(storageFile()));
    std::string line;
    // A zero wait only looks for a line already received; none may be pending.
    EXPECT_FALSE(mClient->readLine(line, std::chrono::milliseconds(0))) << line;
}
