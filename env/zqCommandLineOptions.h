#pragma once

#include <string>
#include <vector>

// The process's parsed command line, one instance for the whole process.
// Parsed once by the entry on the main thread; read there afterwards.
class zqCommandLineOptions {
public:
    static zqCommandLineOptions& instance();

    // Records the recognised options and compacts argv in place to the
    // arguments meant for the client application; always succeeds.
    static bool parse(int* argc, char** argv);

    void setZQLink(const std::string& link);

    int mPort;
    bool mQuit;
    bool mNoFlash;
    std::string mZQLink;
    std::string mPsn;
    std::vector<std::string> mAllArguments;
    std::vector<std::string> mRemainingArguments;

private:
    zqCommandLineOptions();
};
