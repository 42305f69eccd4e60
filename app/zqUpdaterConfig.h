#pragma once

// The update-verification state that must survive the end of the process:
// one line "state=N" in updateState.ini of the per-user data directory. No
// state is kept in memory; main thread only.
class zqUpdaterConfig {
public:
    // True with the value read into state; false, state untouched, when the
    // file is missing, holds no top-level "state", or its value is no int.
    static bool readState(int& state);
    // True when the file now holds exactly the line with this state.
    static bool writeState(int state);
};
