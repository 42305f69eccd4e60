/*
 * Starts child programs for the hub and keeps track of them. Both run handlers end in
 * startProcess. It refuses to start anything while the hub shuts down, launches the executable,
 * hands the child's output and error pipes to two stream sessions, and records the child;
 * startZQApp also records the request's own argument array. getRunningZQAppsArguments reads that
 * record for the restart methods, and killRunning walks the child list for kill requests and for a
 * forced hub shut-down.
 */
#include "methods/zqMethodRunApp.h"

#include "env/zqChildProcess.h"
#include "env/zqCommandLineOptions.h"
#include "env/zqDirectories.h"
#include "hub/zqHub.h"
#include "hub/zqHubException.h"
#include "hub/zqJsonProperty.h"
#include "hub/zqMethodMessage.h"
#include "hub/zqProcessStreamSession.h"
#include "hub/zqProtocol.h"
#include "logging/Logger.h"

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

static logging::Logger sLogger("zqHub.zqMethodRunApp");

namespace {

// Hands a pipe's read end to its session; a descriptor the loop refuses is closed.
boost::system::error_code giveDescriptor(zqProcessStreamSession& session, int fd)
{
    // On failure the descriptor is closed here, because nothing else holds it; the caller only
    // gets the error code.
    boost::system::error_code failure;
    session.descriptor().assign(fd, failure);
    if (failure)
        ::close(fd);
    return failure;
}

} // namespace

std::shared_ptr<zqMethodRunApp> zqMethodRunApp::create()
{
    return std::shared_ptr<zqMethodRunApp>(new zqMethodRunApp());
}

zqMethodTable zqMethodRunApp::getMethods()
{
    zqMethodTable table;
    table[kMethodRunKorvo] = bindMethodHandler(shared_from_this(), &zqMethodRunApp::runKorvo);
    table[kMethodRunZQClient] = bindMethodHandler(shared_from_this(), &zqMethodRunApp::runZQClient);
    return table;
}

std::shared_ptr<zqMethodMessage> zqMethodRunApp::runKorvo(const std::shared_ptr<zqHub>& hub,
                                                          const std::shared_ptr<zqMethodMessage>& message)
{
    zqJson::Object params = message->getParams();
    std::string clientInstance;
    getProperty(clientInstance, params, kClientInstance);
    startKorvo(hub, clientInstance);
    message->setOutResultTrue();
    return message;
}

std::shared_ptr<zqMethodMessage> zqMethodRunApp::runZQClient(const std::shared_ptr<zqHub>& hub,
                                                             const std::shared_ptr<zqMethodMessage>& message)
{
    zqJson::Object params = message->getParams();
    zqJson::Array arguments;
    // arguments is optional: without it, zqapp starts with only the fixed flags and the hub's
    // remaining command-line arguments.
    auto found = params.find(kArguments);
    if (found != params.end())
        arguments = found->second.getArray();
    startZQApp(hub, arguments);
    message->setOutResultTrue();
    return message;
}

void zqMethodRunApp::startKorvo(const std::shared_ptr<zqHub>& hub, const std::string& clientInstance)
{
    std::string executable = (boost::filesystem::path(zqDirectories::getBinDir()) / kZQDriveExecutable).string();
    if (!fileExists(executable))
        throw zqRunAppExecutableNotFound("Can't locate korvo executable");
    // zqdrive gets the instance name and the hub's own executable path. Its stream sessions are
    // created with the log-file flag set, unlike those of zqapp.
    startProcess(hub, executable, {clientInstance, zqDirectories::getExecutableFile()}, true);
}

void zqMethodRunApp::startZQApp(const std::shared_ptr<zqHub>& hub, const zqJson::Array& arguments)
{
    std::string executable = getZQAppExecutable();
    std::vector<std::string> list;
    for (const zqJson::Value& argument : arguments)
        list.push_back(argument.getStr());
    // The fixed flags follow the request's arguments, and the hub's leftover command-line
    // arguments come last. For example, ["-P","x"] gives -P x -purgecaches -no-remote, followed by
    // those leftovers.
    list.push_back("-purgecaches");
    list.push_back("-no-remote");
    for (const std::string& remaining : zqCommandLineOptions::instance().mRemainingArguments)
        list.push_back(remaining);

    auto child = startProcess(hub, executable, list, false);
    // The request's own array is recorded, not the extended list, so the arguments that
    // getRunningZQAppsArguments reports hold none of the fixed flags.
    mZQApps.push_back(ZQApp{child, arguments});
}

std::string zqMethodRunApp::getZQAppExecutable()
{
    std::string executable = (boost::filesystem::path(zqDirectories::getBinDir()) / kZQAppExecutable).string();
    if (!fileExists(executable))
        throw zqRunAppExecutableNotFound("Can't locate zqapp executable");
    return executable;
}

bool zqMethodRunApp::fileExists(const std::string& path)
{
    // The throwing form: a missing path (or directory on the way) is an
    // answer, any other failure to read the status is an error.
    if (boost::filesystem::status(path).type() != boost::filesystem::file_not_found)
        return true;
    // Reached only for file_not_found; any other type, a directory included, already returned true
    // above.
    ZQ_ERROR(sLogger, "Can't find file " << boost::filesystem::path(path));
    return false;
}

std::shared_ptr<zqChildProcess> zqMethodRunApp::startProcess(const std::shared_ptr<zqHub>& hub,
                                                             const std::string& executable,
                                                             const std::vector<std::string>& arguments,
                                                             bool withLogFile)
{
    if (hub->isShuttingDown())
        throw zqHubShuttingDown("startProcess: Hub is shutting down");

    std::vector<std::string> argv;
    // argv[0] is the executable path itself, followed by the given arguments.
    argv.push_back(executable);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = zqChildProcess::launch(executable, argv);

    std::string name = boost::filesystem::path(executable).filename().string();
    // Only the output session is given the child; the error session, named with "-E", gets none.
    auto output = zqProcessStreamSession::create(hub->getIoService(), hub, name, withLogFile, child->getPid(), child);
    auto error = zqProcessStreamSession::create(hub->getIoService(), hub, name + "-E", withLogFile, child->getPid(),
                                                std::shared_ptr<zqChildProcess>());

    // A child whose streams the loop cannot take would run untracked: it is
    // killed and reaped before the failure is raised.
    boost::system::error_code failure = giveDescriptor(*output, child->takeOutputDescriptor());
    // The error pipe is assigned only when the output pipe was accepted.
    if (!failure)
        failure = giveDescriptor(*error, child->takeErrorDescriptor());
    if (failure) {
        try {
            child->kill();
            child->wait();
        } catch (const std::exception& e) {
            ZQ_ERROR(sLogger, "zqMethodRunApp::startProcess: (ignoring) " << e.what());
        }
        throw boost::system::system_error(failure, "assign");
    }

    output->start();
    error->start();
    ZQ_INFO(sLogger, "zqMethodRunApp::startProcess pid: " << child->getPid());
    // Recorded only once both pipes are taken, so killRunning never sees a child that was already
    // killed here.
    mChildren.push_back(child);
    return child;
}

zqJson::Array zqMethodRunApp::getRunningZQAppsArguments(int pid)
{
    // Called only for its exception: the lookup fails with the missing-executable error before the
    // list is read.
    getZQAppExecutable();
    zqJson::Array result;
    for (const ZQApp& app : mZQApps) {
        try {
            // With pid 0 every running zqapp contributes, in start order; with any other pid only
            // the first running match counts, and the loop stops there.
            if (!app.child->isRunning() || (pid != 0 && app.child->getPid() != pid))
                continue;
            ZQ_INFO(sLogger, "zqMethodRunApp::getRunningZQAppsArguments process: " << app.child->getPid());
            result.push_back(app.arguments);
            if (pid != 0)
                break;
        } catch (const std::exception& e) {
            ZQ_ERROR(sLogger, "zqMethodRunApp::getRunningZQAppsArguments: exception " << e.what());
        }
    }
    // Nothing running, or no match for pid, is an error rather than an empty array.
    if (result.empty())
        throw zqRunAppGetRunningZQAppsArgumentsEmpty("getRunningZQAppsArguments returned empty list");
    return result;
}

void zqMethodRunApp::shutdownClientByPID(const std::shared_ptr<zqHub>& /*hub*/, int pid)
{
    killRunning(false, pid, "zqMethodRunApp::shutdownClientByPID: terminating process, pid: ",
                "zqMethodRunApp::shutdownClientByPID: (ignoring) ");
}

void zqMethodRunApp::shutdown(const std::shared_ptr<zqHub>& /*hub*/)
{
    killRunning(true, 0, "zqMethodRunApp::shutdown: terminating process, pid: ", "zqMethodRunApp::shutdown: (ignoring) ");
}

void zqMethodRunApp::shutdown(std::shared_ptr<zqHub> hub, bool force)
{
    // A graceful shut-down leaves the children running.
    if (force)
        shutdown(hub);
}

void zqMethodRunApp::killRunning(bool all, int pid, const char* terminatingText, const char* ignoringText)
{
    for (const auto& child : mChildren) {
        // With all set, pid is ignored. Children that have already ended are skipped, and a
        // failing kill is logged so the rest are still tried.
        if (!child->isRunning() || (!all && child->getPid() != pid))
            continue;
        ZQ_INFO(sLogger, terminatingText << child->getPid());
        try {
            child->kill();
        } catch (const std::exception& e) {
            ZQ_ERROR(sLogger, ignoringText << e.what());
        }
    }
}
