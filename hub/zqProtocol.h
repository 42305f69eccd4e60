#pragma once

// Every text of the wire protocol, spelled once. The constants are const
// namespace-scope objects, so each including file holds its own copies; they
// are built before main and never written. Comparisons against them are exact
// and case-sensitive.

#include <cstddef>
#include <string>

// Framing and address.
const std::string kLineDelimiter = "\n";
const std::string kLocalhost = "127.0.0.1";
// The longest line, without its "\n", that either end takes from the other,
// and the most bytes either end lets wait for a peer that does not read them:
// generous for any JSON text of the suite, small enough that one peer cannot
// take the other's memory.
const std::size_t kMaxLineLength = 16 * 1024 * 1024;
const std::size_t kMaxWriteQueueBytes = 64 * 1024 * 1024;

// JSON-RPC members and values.
const std::string kJsonRpc = "jsonrpc";
const std::string kJsonRpcVersion = "2.0";
const std::string kId = "id";
const std::string kMethod = "method";
const std::string kTarget = "target";
const std::string kFrom = "from";
const std::string kParams = "params";
const std::string kResult = "result";
const std::string kError = "error";
const std::string kCode = "code";
const std::string kMessage = "message";

// Target names.
const std::string kZQHubName = "zqhub";
const std::string kZQHub = "#zqhub";
// The name under which the hub's own target is registered and addressed.
const std::string kZQHubTarget = kZQHub;
// The "from" of every response and of every message the hub makes itself.
const std::string kZQHubFrom = kZQHub;
// A client's current-instance target is the client name with this ending.
const std::string kCurrentTargetSuffix = ":current";
const std::string kZQCurrentTarget = "zq" + kCurrentTargetSuffix;
const std::string kUnknownFrom = "#unknown";
const std::string kBroadcastTarget = "broadcast";

// Methods the hub serves.
const std::string kMethodClientsRegister = "clients.register";
const std::string kMethodClientsUnregister = "clients.unregister";
const std::string kMethodClientsSetCurrentInstance = "clients.setCurrentInstance";
const std::string kMethodClientsGetCurrentInstance = "clients.getCurrentInstance";
const std::string kMethodClientsInstancesList = "clients.instancesList";
const std::string kMethodPing = "ping";
const std::string kMethodVersion = "version";
const std::string kMethodQuit = "quit";
const std::string kMethodFlashAddSecureDomains = "flash.addSecureDomains";
const std::string kMethodFlashClearSecureDomains = "flash.clearSecureDomains";
const std::string kMethodOsZQProtocolRegisterUrl = "osZQProtocol.registerUrl";
const std::string kMethodOsZQProtocolUnregisterUrl = "osZQProtocol.unregisterUrl";
const std::string kMethodObserveRegister = "observe.register";
const std::string kMethodObserveUnregister = "observe.unregister";
const std::string kMethodObserveClientsRegister = "observeClients.register";
const std::string kMethodObserveClientsUnregister = "observeClients.unregister";
const std::string kMethodWatchdogRegister = "watchdog.register";
const std::string kMethodWatchdogUnregister = "watchdog.unregister";
const std::string kMethodRunKorvo = "run.korvo";
// The request the start-up sends to the hub to start the main client application.
const std::string kRunZQClientRequest = "run.zqClient";
// The name under which the application launcher serves that request.
const std::string kMethodRunZQClient = "run.zqClient";
const std::string kMethodRestartAllRegistered = "restart.allRegistered";
const std::string kMethodRestartSpecificClient = "restart.specificClient";
const std::string kMethodRestartRunFromAutostart = "restart.runFromAutostart";
const std::string kMethodStorageList = "storage.list";
const std::string kStorageAdd = "storage.add";
const std::string kMethodStorageAdd = "storage.add";
const std::string kMethodStorageGet = "storage.get";
const std::string kMethodStorageRemove = "storage.remove";
const std::string kMethodUpdateOnExit = "update.updateOnExit";
const std::string kMethodUpdateMonitorProlong = "update-monitor.prolong";
const std::string kMethodCrash = "crash";
const std::string kMethodDebugListObservers = "debug.listObservers";
const std::string kMethodDebugHubInfo = "debug.hubInfo";

// Methods the hub or a second instance sends to clients.
const std::string kMethodObserveEvent = "observe.event";
const std::string kMethodObserveClientsEvent = "observeClients.event";
// Tells a client that its current instance changed.
const std::string kMethodObserver = "observer";
const std::string kMethodBringToFront = "bringToFront";
const std::string kMethodClientOnExternalLinkClicked = "client.onExternalLinkClicked";
const std::string kMethodFlashParse = "flash.parse";
// The testable client proves a freshly updated installation with it.
const std::string kMethodSelfTest = "selfTest";

// The key of an instance's registration params in "observeClients.event".
const std::string kObserveClientsInstance = "clientInstance";

// Registration parameters of "clients.register".
const std::string kClientName = "clientName";
const std::string kClientInstance = "clientInstance";
const std::string kClientLabel = "clientLabel";
const std::string kClientInfo = "clientInfo";
const std::string kPid = "pid";
const std::string kTestable = "testable";
const std::string kNonblocking = "nonblocking";

// Parameter and result keys of the methods.
const std::string kSendQuitToCaller = "sendQuitToCaller";
const std::string kKillTimeout = "killTimeout";
const std::string kCrashType = "crashType";
const std::string kArguments = "arguments";
const std::string kUrl = "url";
const std::string kCallbackMethod = "callback_method";
const std::string kWatchdogExecute = "watchdog.execute";
const std::string kTimeout = "timeout";
const std::string kDomainList = "domainList";
const std::string kAddedDomainList = "addedDomainList";
// The text of a Flash message in "flash.parse" and in its answer's "result".
const std::string kFlashMsg = "msg";
const std::string kViewType = "viewType";
const std::string kInstancesList = "instancesList";
const std::string kFilterPrefix = "filter-prefix";
// The storage key whose JSON array lists the profiles started at start-up.
const std::string kAutostart = "autostart";
const std::string kKey = "key";
const std::string kValue = "value";
const std::string kZQLink = "zqLink";
const std::string kEvent = "event";
const std::string kActivateHWND = "activateHWND";
const std::string kVersion = "version";

// Keys of the debug results and of the registry's debug information.
const std::string kDebugClient = "client";
const std::string kDebugObserver = "observer";
const std::string kDebugIncoming = "incoming";
const std::string kDebugOutgoing = "outgoing";
const std::string kDebugTargets = "targets";
const std::string kDebugPort = "port";
const std::string kDebugRegistered = "registered";
const std::string kDebugClients = "clients";

// The client library's registration key; the hub's own code uses kTokenKey
// of hub/zqToken.h.
const std::string kToken = "token";

// Event values.
const std::string kEventTerminated = "terminated";
const std::string kEventChangeCurrentInstance = "zqhub-clients-changeCurrentInstance";

// Executable names.
const std::string kZQAppExecutable = "zqapp";
const std::string kZQDrive = "zqdrive";
// The application launcher locates the sibling application by this one.
const std::string kZQDriveExecutable = "zqdrive";
