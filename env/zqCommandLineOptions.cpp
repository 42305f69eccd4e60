/*
 * Fills the process's single options instance from the command line: all arguments are recorded,
 * recognised options are stored, and argv is compacted in place so only unrecognised ones follow
 * argv[0].
 */
#include "env/zqCommandLineOptions.h"

#include <cstring>

zqCommandLineOptions::zqCommandLineOptions() : mPort(0), mQuit(false), mNoFlash(false) {}

zqCommandLineOptions& zqCommandLineOptions::instance()
{
    static zqCommandLineOptions options;
    return options;
}

void zqCommandLineOptions::setZQLink(const std::string& link) { mZQLink = link; }

bool zqCommandLineOptions::parse(int* argc, char** argv)
{
    zqCommandLineOptions& options = instance();
    // With no arguments at all, nothing is recorded, not even the program name.
    if (*argc < 1)
        return true;
    for (int i = 0; i < *argc; ++i)
        options.mAllArguments.push_back(argv[i]);

    // argv[0] always stays; for example "app --quit x" ends with argc 2 and argv {app, x}.
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* argument = argv[i];
        // Matches any argument beginning with "-psn"; a later one replaces an earlier one.
        if (std::strncmp(argument, "-psn", 4) == 0) {
            options.mPsn = argument;
        } else if (std::strcmp(argument, "--zqlink") == 0) {
            // The value is taken whatever it looks like, even another option.
            if (++i < *argc)
                options.setZQLink(argv[i]);
        } else if (std::strcmp(argument, "--quit") == 0) {
            options.mQuit = true;
        } else if (std::strcmp(argument, "--noflash") == 0) {
            options.mNoFlash = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    if (kept < *argc)
        argv[kept] = nullptr;
    *argc = kept;

    for (int i = 1; i < kept; ++i)
        options.mRemainingArguments.push_back(argv[i]);
    return true;
}
