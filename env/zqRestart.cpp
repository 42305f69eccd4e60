/*
 * Relaunches the hub's own executable with the arguments the current run received.
 */
#include "env/zqRestart.h"

#include "env/zqChildProcess.h"
#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "logging/Logger.h"

#include <string>
#include <vector>

static logging::Logger sLogger("zqHub.zqRestart");

void zqRestart::restartZQHubExecutable()
{
    std::string executable = zqDirectories::getExecutableFile();
    // The first argument is replaced by the resolved executable path, or added when the recorded
    // list is empty, so the child sees the program it runs.
    std::vector<std::string> arguments = zqCommandLineOptions::instance().mAllArguments;
    if (arguments.empty())
        arguments.push_back(executable);
    else
        arguments.front() = executable;

    auto child = zqChildProcess::launch(executable, arguments, zqChildProcess::Output::Inherit);
    ZQ_INFO(sLogger, "zqRestart::restartZQHubExecutable pid: " << child->getPid());
}
