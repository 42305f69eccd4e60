#pragma once

#include "hub/zqMethod.h"

#include <memory>
#include <string>

// "version": the version of the installed suite.
class zqMethodVersion : public zqMethod, public std::enable_shared_from_this<zqMethodVersion> {
public:
    static std::shared_ptr<zqMethodVersion> create();

    zqMethodTable getMethods() override;
    std::shared_ptr<zqMethodMessage> version(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

private:
    zqMethodVersion() = default;
};

// "App.Version" of the suite's application.ini, or "12.0.0.0" without one;
// read until it first gives a non-empty text, then kept.
std::string getHubVersion();
