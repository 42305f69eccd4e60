#pragma once

#include "hub/zqMethod.h"

#include <memory>

// "flash.addSecureDomains" and "flash.clearSecureDomains": the suite's TCP
// clients keep the process-wide list of secure Flash domains with them. The
// list itself is zqFlashSecureDomains; this object holds nothing.
class zqMethodFlashSecureDomains : public zqMethod, public std::enable_shared_from_this<zqMethodFlashSecureDomains> {
public:
    static std::shared_ptr<zqMethodFlashSecureDomains> create();

    zqMethodTable getMethods() override;
    std::shared_ptr<zqMethodMessage> execute(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);
    std::shared_ptr<zqMethodMessage> clear(std::shared_ptr<zqHub> hub, std::shared_ptr<zqMethodMessage> message);

private:
    zqMethodFlashSecureDomains() = default;
};
