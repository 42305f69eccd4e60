#pragma once

// What the build lines log and what crash reporting records of this build.
extern const char* const kBuildVersion;
extern const char* const kPlatform;
extern const char* const kBuildType;

// The hub's main routine, called once by the program's entry with whether
// this process holds the single-instance lock; returns the exit status.
int run(bool holdsLock);
