// Installation and removal of the service "horolin" and its event source,
// written against a small interface to the Service Control Manager and the
// registry so that the same steps run on the real manager and on a fake.
// Platform failures carry the system's error text as their message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/service/permissions.h"
#include "internal/service/service.h"

namespace horolin::service {

inline constexpr const char* kDisplayName = "Horolin Time Synchronization";
inline constexpr const char* kDescription = "Synchronizes system clock using NTP (horolin).";
inline constexpr const char* kEventMessageFile = "%SystemRoot%\\System32\\EventCreate.exe";
inline constexpr std::uint32_t kEventTypesSupported = 7;

// One part of a command line, quoted by the Windows convention.
std::string QuoteArg(const std::string& part);
// The parts of a command line as a program's arguments read it (the
// inverse of QuoteArg for each part after the first); the first part, the
// program, ends at the next space or tab outside double quotes.
std::vector<std::string> SplitCommandLine(const std::string& line);
// The value of -config (or --config, either with "=") in a service's
// command line; empty when it has none.
std::string ConfigOfCommandLine(const std::string& line);
// The service's command line: executable, -config and the configuration path.
std::string ServiceCommandLine(const std::string& exePath, const std::string& configPath);

// What the manager does when the service fails (its process ends without
// reporting stopped: a crash, a kill): restart it after each delay in turn,
// and after the last one nothing more until a day without failures has
// reset the count.
struct Recovery {
  std::vector<base::Duration> restartDelays;
  base::Duration resetPeriod = 0;
};
// Three restarts, 10 s, 1 min and 5 min after the failure; the count starts
// again after a day.
Recovery DefaultRecovery();

// An open service; the handle is closed when this is destroyed.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual base::Status SetDescription(const std::string& text) = 0;
  // Whether any failure action is set (an administrator's or ours).
  virtual base::Result<bool> HasRecovery() = 0;
  virtual base::Status SetRecovery(const Recovery& recovery) = 0;
  // Sets the configuration Create gives a new service (own process, auto
  // start, error control "ignore", LocalSystem, no dependencies) with this
  // display name and command line; a running service keeps its program
  // until it is restarted.
  virtual base::Status Reconfigure(const std::string& displayName, const std::string& commandLine) = 0;
  // The command line the service runs now.
  virtual base::Result<std::string> CommandLine() = 0;
  // Sets this display name and command line and leaves everything else (the
  // start type, the account, the error control) as it is.
  virtual base::Status ChangeProgram(const std::string& displayName, const std::string& commandLine) = 0;
  virtual base::Status Stop() = 0;
  // The current state (1 = stopped ... as the manager reports it).
  virtual base::Result<std::uint32_t> QueryState() = 0;
  virtual base::Status Delete() = 0;
};

// A connection to the manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Result<std::unique_ptr<ServiceHandle>> Open(const std::string& name) = 0;
  // Creates an own-process, auto-start service with error control "ignore",
  // running as LocalSystem.
  virtual base::Result<std::unique_ptr<ServiceHandle>> Create(const std::string& name,
                                                              const std::string& displayName,
                                                              const std::string& commandLine) = 0;
};

class ServicePlatform {
 public:
  virtual ~ServicePlatform() = default;
  virtual base::Result<std::string> ExecutablePath() = 0;
  virtual base::Result<std::unique_ptr<ServiceManager>> Connect() = 0;
  // Creates the event source key with its values unless the key exists.
  virtual base::Status RegisterEventSource(const std::string& name) = 0;
  virtual base::Status RemoveEventSource(const std::string& name) = 0;
  // The clock of the pauses while waiting for the service to stop.
  virtual std::shared_ptr<base::Clock> Clock() = 0;
  // The security of files for the permission check, and the account that
  // installs (trusted as an owner); by default nothing is known.
  virtual SecurityReader Security() {
    return [](const std::string&) -> base::Result<std::optional<SecurityInfo>> {
      return std::optional<SecurityInfo>();
    };
  }
  virtual std::string UserSid() { return ""; }
};

// Refuses, before anything is registered, an executable, configuration
// file or output folder that someone other than SYSTEM and Administrators
// may write ("unsafe permissions: ..."). The paths whose security the
// system does not keep go to unchecked, when given. Then registers the
// service, or, when a service of the name exists, gives it the
// registration a new one would get (so that installing over an install, as
// a package upgrade does, needs no uninstall); which of the two it did.
// A new service gets DefaultRecovery; an existing one keeps the failure
// actions it has, and gets ours only when it has none. Failure actions the
// manager will not take or tell leave the install as it is.
// With keep, a service that exists keeps the configuration path of its
// command line (configPath when it names none), its start type and account,
// and gets the new program only; usedConfig, when given, learns the
// configuration path the service runs with.
base::Result<Installed> InstallWith(ServicePlatform& platform, const std::string& configPath,
                                    std::vector<std::string>* unchecked = nullptr, bool keep = false,
                                    std::string* usedConfig = nullptr);
base::Status UninstallWith(ServicePlatform& platform);

// The platform of this build: the real manager on Windows, one that cannot
// connect elsewhere.
std::unique_ptr<ServicePlatform> NewServicePlatform();

}  // namespace horolin::service
