#pragma once

#include "hub/zqJson.h"
#include "hub/zqMethod.h"

#include <memory>
#include <string>
#include <vector>

class zqChildProcess;
class zqHub;

// The hub's application launcher: "run.korvo" starts the sibling application
// zqdrive, "run.zqClient" the main client application zqapp, both from the
// hub's executable directory, each with its output read by two stream
// sessions. Every start is recorded, so the restart methods can learn the
// arguments of the running main client applications and the launcher can kill
// the children it started.
class zqMethodRunApp : public zqMethod, public std::enable_shared_from_this<zqMethodRunApp> {
public:
    static std::shared_ptr<zqMethodRunApp> create();

    zqMethodTable getMethods() override;
    // Kills every running child when the hub's shut-down is forced.
    void shutdown(std::shared_ptr<zqHub> hub, bool force) override;

    std::shared_ptr<zqMethodMessage> runKorvo(const std::shared_ptr<zqHub>& hub,
                                              const std::shared_ptr<zqMethodMessage>& message);
    std::shared_ptr<zqMethodMessage> runZQClient(const std::shared_ptr<zqHub>& hub,
                                                 const std::shared_ptr<zqMethodMessage>& message);

    void startKorvo(const std::shared_ptr<zqHub>& hub, const std::string& clientInstance);
    void startZQApp(const std::shared_ptr<zqHub>& hub, const zqJson::Array& arguments);
    std::string getZQAppExecutable();
    static bool fileExists(const std::string& path);
    std::shared_ptr<zqChildProcess> startProcess(const std::shared_ptr<zqHub>& hub,
                                                 const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 bool withLogFile);

    // The "arguments" arrays of the running main client applications in start
    // order; pid 0 asks for all, another pid for that child's only. Raises
    // -32900 when zqapp is missing and -32902 when nothing matches.
    zqJson::Array getRunningZQAppsArguments(int pid);
    // Kill the running started child of that pid, or every running one. A
    // child counts as running until it has been reaped, so no reused process
    // id is ever signalled. Neither raises.
    void shutdownClientByPID(const std::shared_ptr<zqHub>& hub, int pid);
    void shutdown(const std::shared_ptr<zqHub>& hub);

private:
    struct ZQApp {
        std::shared_ptr<zqChildProcess> child;
        zqJson::Array arguments;
    };

    zqMethodRunApp() = default;
    void killRunning(bool all, int pid, const char* terminatingText, const char* ignoringText);

    std::vector<std::shared_ptr<zqChildProcess>> mChildren;
    std::vector<ZQApp> mZQApps;
};
