#pragma once

// Starts a new copy of the hub executable with the command line that the
// running hub received.
class zqRestart {
public:
    // The new process keeps the hub's standard output and error and is not
    // waited for; a launch that fails in the hub raises the launch's error.
    static void restartZQHubExecutable();
};
