#include "app/zqHubStopSignals.h"

#include "hub/zqHub.h"
#include "logging/Logger.h"
#include "methods/zqMethodQuit.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <iterator>

#include <pthread.h>

static logging::Logger sLogger("zqHub.zqHubStopSignals");

namespace {

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

const char* signalName(int signal)
{
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}

bool ignoredNow(int signal)
{
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

void zqHubStopSignals::noteInheritedIgnores() { ignoredAtStart(); }

const std::vector<int>& zqHubStopSignals::ignoredAtStart()
{
    static const std::vector<int> ignored = [] {
        std::vector<int> found;
        for (int signal : kStopSignals) {
            if (ignoredNow(signal))
                found.push_back(signal);
        }
        return found;
    }();
    return ignored;
}

std::shared_ptr<zqHubStopSignals> zqHubStopSignals::create(boost::asio::io_context& ioService,
                                                           std::shared_ptr<zqHub> hub)
{
    return std::shared_ptr<zqHubStopSignals>(new zqHubStopSignals(ioService, std::move(hub)));
}

zqHubStopSignals::zqHubStopSignals(boost::asio::io_context& ioService, std::shared_ptr<zqHub> hub)
    : mSignals(ioService), mHub(std::move(hub)), mQuitting(false)
{
    const std::vector<int>& ignored = ignoredAtStart();
    for (int signal : kStopSignals) {
        if (std::find(ignored.begin(), ignored.end(), signal) != ignored.end()) {
            ZQ_INFO(sLogger, "zqHubStopSignals: " << signalName(signal) << " ignored since the start, left ignored");
            continue;
        }
        mSignals.add(signal);
    }
}

// The wait is taken up again after every signal, so that a further one
// while the clients leave is swallowed rather than ending the process with
// hub.ini left behind.
void zqHubStopSignals::start()
{
    // With every stop signal ignored since the start there is nothing to wait for.
    if (ignoredAtStart().size() == std::size(kStopSignals))
        return;
    const std::shared_ptr<zqHubStopSignals> self = shared_from_this();
    mSignals.async_wait([self](const boost::system::error_code& error, int signal) {
        if (error)
            return;
        self->onSignal(signal);
        self->start();
    });
}

// A later signal does not re-arm the kill timer: the end stays where the
// first one put it.
void zqHubStopSignals::onSignal(int signal)
{
    // Only the loop calls this, and the run holds the hub while it runs.
    const std::shared_ptr<zqHub> hub = mHub.lock();
    if (!hub)
        return;
    if (mQuitting) {
        ZQ_INFO(sLogger, "zqHubStopSignals: " << signalName(signal) << " received, already quitting");
        return;
    }
    mQuitting = true;
    ZQ_INFO(sLogger, "zqHubStopSignals: " << signalName(signal) << " received, quitting with a kill timeout of "
                                          << kKillTimeoutSeconds << " s");
    try {
        zqMethodQuit::quitAll(hub, std::shared_ptr<zqHubParticipant>(), kKillTimeoutSeconds);
    } catch (const std::exception& e) {
        // Nothing may escape the loop, and the process must still end.
        ZQ_ERROR(sLogger, "zqHubStopSignals: quit failed, stopping now: " << e.what());
        hub->shutdownForce();
    }
}

// Giving the signals up puts back their default action, which would end
// the process: they are held back meanwhile, and one that came in the
// meantime is dropped when its action becomes "ignore".
void zqHubStopSignals::ignoreFromNowOn()
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : kStopSignals)
        sigaddset(&stopSignals, signal);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    boost::system::error_code ignored;
    mSignals.clear(ignored);
    for (int signal : kStopSignals)
        std::signal(signal, SIG_IGN);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}
